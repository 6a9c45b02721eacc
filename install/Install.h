// Unpacking a downloaded package over the client installation.
#pragma once

#include <string>

// Writes every item of the ZIP archive strArchive below strBaseDir, in
// archive order. An item whose name contains ".zip" is itself an archive and
// is unpacked in its place (one level deep). The updater's own executable at
// the archive root lands as autoupdatecpy.exe. Items that fail, and items
// whose names would leave strBaseDir, are skipped. False only when the
// package archive cannot be opened.
bool InstallPackage(const std::string& strArchive, const std::string& strBaseDir);

// The name an item is written under (relative to the base folder).
std::string GetInstallTargetName(const std::string& strStoredName);

// Does an item name stay below the base folder? False for absolute names
// ("/x", "\x", "C:x"), for names with a ".." component and for names with a
// component that Win32 takes for a device (CON, NUL, COM1, "aux.txt", ...).
bool IsSafeItemName(const std::string& strName);
