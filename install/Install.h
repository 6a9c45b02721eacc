// Unpacking a downloaded package over the client installation.
#pragma once

#include <functional>
#include <string>

enum class UnpackResult {
    kWhole,       // every item that should be written was written
    kIncomplete,  // an item is missing
    kNotArchive,  // the file is no ZIP archive
    kNoRoom,      // the room check refused; items after it were not written
};
// Given the bytes an archive's items claim unpacked, before they are
// written (the package's, then each nested archive's): false stops the
// unpacking with kNoRoom.
using RoomCheck = std::function<bool(unsigned long long nBytes)>;
// Writes every item of the ZIP archive strArchive below strBaseDir, in
// archive order (InstallPackageTransaction stages a package with it). An
// item whose name contains ".zip" is itself an archive and is unpacked in
// its place (one level deep). The updater's own executable at the archive
// root lands as autoupdatecpy.exe. Items whose names would leave strBaseDir
// are refused and do not count against the package: no vendor ships a file
// into the client folder under such a name, so nothing meant is lost. An
// item named like a device ("aux.txt", "x/CON") is refused too, but it does
// count against the package: it stands for a file inside the client folder
// that Windows cannot hold, and recording the package as installed would
// hide that the file is missing. So does a name with a component shaped
// like an 8.3 alias (ItemNameKind::kShortNameAlias). Every item is tried
// even after one has failed; the outcome tells whether the package is
// whole (kWhole) or an item that should have been written was not
// (kIncomplete: file in use, access denied, disk full, a damaged or
// cut-short item, a nested archive that is damaged, a device name).
// roomFor, when given, is asked before anything is written.
// Item names are decoded once, from the archive's own encoding: UTF-8 for
// an item with the UTF-8 flag, else the package code page
// (build::kPackageCodePage), and written with the wide file calls, so they
// land alike on every ANSI code page. A name not valid in its encoding
// counts against the package. pFailure, when given, receives the first
// item that kept the package from being whole and why (kNotArchive: the
// archive's own file name).
struct UnpackFailure {
    std::string strItem;    // UTF-8; never empty once the unpacking was not whole
    std::string strReason;  // in the support log's words
};
UnpackResult UnpackArchive(const std::string& strArchive, const std::string& strBaseDir,
                           const RoomCheck& roomFor, UnpackFailure* pFailure = nullptr);

// The name an item is written under (relative to the base folder).
std::string GetInstallTargetName(const std::string& strStoredName);
std::wstring GetInstallTargetName(const std::wstring& wstrStoredName);

// How the installation judges an item name (split into characters, not
// bytes; the ANSI overloads convert through the ANSI code page first).
enum class ItemNameKind {
    kWritable,          // written below the base folder
    kLeavesBaseFolder,  // empty, absolute ("/x", "\x", "C:x") or with a ".." component
    kDeviceName,        // a component Win32 takes for a device (install/DeviceNames.txt)
    kShortNameAlias,    // a component shaped like an 8.3 alias ("CLIENT~1.DLL", "AUTOUP~1"):
                        // where short names are on, it can name another file or folder than
                        // it reads, the updater's own work folder included
};
ItemNameKind ClassifyItemName(const std::wstring& wstrName);
ItemNameKind ClassifyItemName(const std::string& strName);

// Does an item name stay below the base folder and name a file there?
// True only for ItemNameKind::kWritable.
bool IsSafeItemName(const std::wstring& wstrName);
bool IsSafeItemName(const std::string& strName);
