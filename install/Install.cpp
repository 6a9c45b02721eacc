#include "install/Install.h"

#include <windows.h>

#include <memory>
#include <new>

#include "BuildConfig.h"
#include "install/WorkNames.h"
#include "toolkit/UIlib.h"

namespace {

using uitext::AsciiLower;

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Closes an archive handle when the scope ends.
struct ZipCloser {
    void operator()(HZIP__* h) const {
        if (h != nullptr) CloseZip(h);
    }
};
using CZipHandle = std::unique_ptr<HZIP__, ZipCloser>;

// Writes one item under its target name. True when it was written, and when
// it was refused because its name would leave the base folder (refusing it is
// the right outcome, not a failure); false when it should have been written
// and was not (file in use, access denied, disk full, damaged data, a device
// name: a file the package meant to deliver is missing).
bool UnzipItemTo(HZIP hZip, int nIndex, const std::string& strStoredName) {
    // Do NOT drop this check: it is the only one (the unzip writes any name
    // it is given), and without it a package could write anywhere the user
    // can, e.g. into the Startup folder, or into a device.
    switch (ClassifyItemName(strStoredName)) {
        case ItemNameKind::kLeavesBaseFolder:
            return true;
        case ItemNameKind::kDeviceName:
        case ItemNameKind::kShortNameAlias:
            return false;
        case ItemNameKind::kWritable:
            break;
    }
    return UnzipItem(hZip, nIndex, GetInstallTargetName(strStoredName).c_str()) == ZR_OK;
}

// Sum of the sizes an archive's items claim once unpacked.
unsigned long long UnpackedSize(HZIP hZip, int nCount) {
    unsigned long long nTotal = 0;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (GetZipItem(hZip, i, &item) == ZR_OK && item.unc_size > 0)
            nTotal += static_cast<unsigned long long>(item.unc_size);
    }
    return nTotal;
}

// Unpacks the archive held in item nIndex of hPackage. kIncomplete when the
// item is damaged (the archive's items are then unknown) or one of its items
// could not be written. An empty item (also a folder item whose name holds
// ".zip") and an intact item that is no archive have nothing to write.
UnpackResult InstallNestedArchive(HZIP hPackage, int nIndex, long nSize, const std::string& strBaseDir,
                                  const RoomCheck& roomFor) {
    if (nSize <= 0) return UnpackResult::kWhole;
    // The size is what the archive claims; a claim the process cannot hold
    // fails the item instead of ending the process.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(nSize)]);
    if (!buf) return UnpackResult::kIncomplete;
    // Only a complete item is opened: the unzip reports an item that ends
    // before its claimed size as damaged, and the rest of the buffer holds
    // whatever the heap left there, which could even be an older archive.
    if (UnzipItem(hPackage, nIndex, buf.get(), static_cast<unsigned int>(nSize)) != ZR_OK)
        return UnpackResult::kIncomplete;
    CZipHandle hNested(OpenZip(buf.get(), static_cast<unsigned int>(nSize), nullptr));
    if (!hNested) return UnpackResult::kWhole;
    SetUnzipBaseDir(hNested.get(), strBaseDir.c_str());
    ZIPENTRY ze = {};
    GetZipItem(hNested.get(), -1, &ze);
    const int nCount = ze.index;
    if (roomFor && !roomFor(UnpackedSize(hNested.get(), nCount))) return UnpackResult::kNoRoom;
    UnpackResult result = UnpackResult::kWhole;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (GetZipItem(hNested.get(), i, &item) != ZR_OK) {
            result = UnpackResult::kIncomplete;
            continue;
        }
        // Nested archives are never opened again.
        if (!UnzipItemTo(hNested.get(), i, item.name)) result = UnpackResult::kIncomplete;
    }
    return result;
}

// Does a component look like an 8.3 alias, a "~" followed by a digit? On
// a volume with short names, Windows resolves such a name to whichever
// long name holds that alias, so an item "AUTOUP~1\journal" could reach
// the updater's work folder and "CLIENT~1.DLL" another installed file than
// the one it reads as. The names are refused rather than compared as long
// paths: whether an alias exists, and what it names, depends on each
// user's volume and on the order files were created, so only refusing
// gives every machine the same answer, and the release tool can tell the
// vendor before any user meets it.
bool IsShortNameAlias(const std::wstring& wstrComponent) {
    for (size_t i = 0; i + 1 < wstrComponent.size(); ++i)
        if (wstrComponent[i] == L'~' && wstrComponent[i + 1] >= L'0' && wstrComponent[i + 1] <= L'9') return true;
    return false;
}

}  // namespace

ItemNameKind ClassifyItemName(const std::string& strName) {
    // Walked in UTF-16: in the ANSI code page of a Chinese system the second
    // byte of a character may be 0x5C, which is no separator.
    const std::wstring wstrName = uitext::AnsiToWide(strName);
    if (wstrName.empty()) return ItemNameKind::kLeavesBaseFolder;
    if (wstrName[0] == L'/' || wstrName[0] == L'\\') return ItemNameKind::kLeavesBaseFolder;
    // "C:x" and "name:stream" alike (the unzip refuses every colon too).
    if (wstrName.find(L':') != std::wstring::npos) return ItemNameKind::kLeavesBaseFolder;
    // A name that leaves the folder counts as leaving even when another of
    // its components names a device: nothing of it was meant for this folder.
    bool bDevice = false, bAlias = false;
    size_t nStart = 0;
    while (nStart <= wstrName.size()) {
        size_t nEnd = wstrName.find_first_of(L"/\\", nStart);
        if (nEnd == std::wstring::npos) nEnd = wstrName.size();
        const std::wstring wstrPart = wstrName.substr(nStart, nEnd - nStart);
        // "..", and "... " or ".. " once Win32 trims the name; "." stays put.
        if (!wstrPart.empty() && wstrPart != L"." &&
            wstrPart.find_first_not_of(L". ") == std::wstring::npos)
            return ItemNameKind::kLeavesBaseFolder;
        if (IsDeviceName(wstrPart)) bDevice = true;
        if (IsShortNameAlias(wstrPart)) bAlias = true;
        nStart = nEnd + 1;
    }
    if (bDevice) return ItemNameKind::kDeviceName;
    return bAlias ? ItemNameKind::kShortNameAlias : ItemNameKind::kWritable;
}

bool IsSafeItemName(const std::string& strName) {
    return ClassifyItemName(strName) == ItemNameKind::kWritable;
}

std::string GetInstallTargetName(const std::string& strStoredName) {
    if (EqualsIgnoringAsciiCase(strStoredName, "autoupdate.exe")) return "autoupdatecpy.exe";
    // Packages carry the client under its original name; a build for another
    // product name installs it under that build's name.
    const std::string strClientExe = std::string(build::kProductName) + ".exe";
    if (EqualsIgnoringAsciiCase(strStoredName, build::kPackageClientExe) &&
        strClientExe != build::kPackageClientExe)
        return strClientExe;
    return strStoredName;
}

UnpackResult UnpackArchive(const std::string& strArchive, const std::string& strBaseDir,
                           const RoomCheck& roomFor) {
    CZipHandle hZip(OpenZip(strArchive.c_str(), nullptr));
    if (!hZip) return UnpackResult::kNotArchive;
    SetUnzipBaseDir(hZip.get(), strBaseDir.c_str());
    ZIPENTRY ze = {};
    GetZipItem(hZip.get(), -1, &ze);
    const int nCount = ze.index;
    if (roomFor && !roomFor(UnpackedSize(hZip.get(), nCount))) return UnpackResult::kNoRoom;
    // Every item is tried even after one has failed: the caller learns
    // whether the package is whole, and with a room check that failed it
    // learns that first.
    UnpackResult result = UnpackResult::kWhole;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (GetZipItem(hZip.get(), i, &item) != ZR_OK) {
            result = UnpackResult::kIncomplete;
            continue;
        }
        const std::string strName = item.name;
        if (strName.find(".zip") != std::string::npos) {
            const UnpackResult nested = InstallNestedArchive(hZip.get(), i, item.unc_size, strBaseDir, roomFor);
            if (nested == UnpackResult::kNoRoom) return nested;
            if (nested != UnpackResult::kWhole) result = UnpackResult::kIncomplete;
        } else if (!UnzipItemTo(hZip.get(), i, strName)) {
            result = UnpackResult::kIncomplete;
        }
    }
    return result;
}
