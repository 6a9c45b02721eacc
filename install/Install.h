// Unpacking a downloaded package over the client installation.
#pragma once

#include <string>

// Writes every item of the ZIP archive strArchive below strBaseDir, in
// archive order. An item whose name contains ".zip" is itself an archive and
// is unpacked in its place (one level deep). The updater's own executable at
// the archive root lands as autoupdatecpy.exe. Items whose names would leave
// strBaseDir are refused and do not count against the package.
// True only when the package was installed whole: false when the archive
// cannot be opened, and false when any item that should have been written
// was not (file in use, access denied, disk full, a damaged or cut-short
// item, a nested archive that is damaged). The other items are still
// written; the caller leaves such a package unrecorded, so the next run
// installs it again.
bool InstallPackage(const std::string& strArchive, const std::string& strBaseDir);

// The name an item is written under (relative to the base folder).
std::string GetInstallTargetName(const std::string& strStoredName);

// Does an item name stay below the base folder? False for absolute names
// ("/x", "\x", "C:x"), for names with a ".." component and for names with a
// component that Win32 takes for a device (CON, NUL, COM1, "aux.txt", ...).
// The name is in the ANSI code page and is split into characters, not bytes.
bool IsSafeItemName(const std::string& strName);
