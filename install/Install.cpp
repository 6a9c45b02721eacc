#include "install/Install.h"

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "BuildConfig.h"
#include "install/WorkNames.h"
#include "toolkit/UIlib.h"

namespace {

bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](wchar_t ch) { return ch >= L'A' && ch <= L'Z' ? static_cast<wchar_t>(ch - L'A' + L'a') : ch; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Closes an archive handle when the scope ends.
struct ZipCloser {
    void operator()(HZIP__* h) const {
        if (h != nullptr) CloseZip(h);
    }
};
using CZipHandle = std::unique_ptr<HZIP__, ZipCloser>;

std::string Utf8(const std::wstring& wstr) { return uitext::WideToUtf8(wstr); }

// Keeps the first reason an unpacking was not whole (every item is still
// tried after it).
class CFailures {
public:
    CFailures(UnpackFailure* pOut, std::string strWithin) : m_pOut(pOut), m_strWithin(std::move(strWithin)) {}
    // False, for `return Note(...)` at a failure.
    bool Note(const std::string& strItem, const char* pszReason) {
        if (m_pOut == nullptr || !m_pOut->strItem.empty()) return false;
        m_pOut->strItem = strItem;
        m_pOut->strReason = pszReason;
        if (!m_strWithin.empty()) m_pOut->strReason += " (in " + m_strWithin + ")";
        return false;
    }

private:
    UnpackFailure* m_pOut;
    std::string m_strWithin;  // the nested archive the items are in
};

const char* WriteProblem(ZRESULT zr) {
    switch (zr) {
        case ZR_CORRUPT: return "damaged item data";
        case ZR_PASSWORD: return "an encrypted item";
        default: return "could not be written (a name Windows cannot hold, the file in use, or the disk)";
    }
}

// Describes item nIndex; false (noted) when its record is damaged or its
// name is not valid in its encoding or too long.
bool ReadItem(HZIP hZip, int nIndex, ZIPENTRY& item, CFailures& failures) {
    const ZRESULT zr = GetZipItem(hZip, nIndex, &item);
    if (zr == ZR_OK) return true;
    const std::string strName = Utf8(item.wname);
    if (zr == ZR_NAME) return failures.Note(strName, "a name not valid in its encoding");
    if (zr == ZR_ARGS && !strName.empty()) return failures.Note(strName, "a name longer than Windows allows");
    return failures.Note("item " + std::to_string(nIndex + 1), "a damaged item record");
}

// Writes one item under its target name. True when it was written, and when
// it was refused because its name would leave the base folder (refusing it is
// the right outcome, not a failure); false when it should have been written
// and was not (file in use, access denied, disk full, damaged data, a device
// name: a file the package meant to deliver is missing).
bool UnzipItemTo(HZIP hZip, int nIndex, const std::wstring& wstrStoredName, CFailures& failures) {
    // Do NOT drop this check: it is the only one (the unzip writes any name
    // it is given), and without it a package could write anywhere the user
    // can, e.g. into the Startup folder, or into a device.
    switch (ClassifyItemName(wstrStoredName)) {
        case ItemNameKind::kLeavesBaseFolder:
            return true;
        case ItemNameKind::kDeviceName:
            return failures.Note(Utf8(wstrStoredName), "a name Windows takes for a device");
        case ItemNameKind::kShortNameAlias:
            return failures.Note(Utf8(wstrStoredName), "a name shaped like an 8.3 short name");
        case ItemNameKind::kWritable:
            break;
    }
    const ZRESULT zr = UnzipItem(hZip, nIndex, GetInstallTargetName(wstrStoredName).c_str());
    return zr == ZR_OK || failures.Note(Utf8(wstrStoredName), WriteProblem(zr));
}

// Sum of the sizes an archive's items claim once unpacked.
unsigned long long UnpackedSize(HZIP hZip, int nCount) {
    unsigned long long nTotal = 0;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        const ZRESULT zr = GetZipItem(hZip, i, &item);
        if ((zr == ZR_OK || zr == ZR_NAME) && item.unc_size > 0)
            nTotal += static_cast<unsigned long long>(item.unc_size);
    }
    return nTotal;
}

// Opens an archive for the installation: names without the UTF-8 flag are
// in the package code page, targets below strBaseDir.
void PrepareArchive(HZIP hZip, const std::string& strBaseDir) {
    SetUnzipNameCodePage(hZip, build::kPackageCodePage);
    SetUnzipBaseDir(hZip, strBaseDir.c_str());
}

// Unpacks the archive held in item nIndex of hPackage. kIncomplete when the
// item is damaged (the archive's items are then unknown) or one of its items
// could not be written. An empty item (also a folder item whose name holds
// ".zip") and an intact item that is no archive have nothing to write.
UnpackResult InstallNestedArchive(HZIP hPackage, int nIndex, const ZIPENTRY& nested, const std::string& strBaseDir,
                                  const RoomCheck& roomFor, UnpackFailure* pFailure) {
    const long nSize = nested.unc_size;
    const std::string strNested = Utf8(nested.wname);
    CFailures outer(pFailure, std::string());
    if (nSize <= 0) return UnpackResult::kWhole;
    // The size is what the archive claims; a claim the process cannot hold
    // fails the item instead of ending the process.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(nSize)]);
    if (!buf) {
        outer.Note(strNested, "a nested archive too large to unpack");
        return UnpackResult::kIncomplete;
    }
    // Only a complete item is opened: the unzip reports an item that ends
    // before its claimed size as damaged, and the rest of the buffer holds
    // whatever the heap left there, which could even be an older archive.
    const ZRESULT zr = UnzipItem(hPackage, nIndex, buf.get(), static_cast<unsigned int>(nSize));
    if (zr != ZR_OK) {
        outer.Note(strNested, zr == ZR_PASSWORD ? "an encrypted item" : "a damaged nested archive");
        return UnpackResult::kIncomplete;
    }
    CZipHandle hNested(OpenZip(buf.get(), static_cast<unsigned int>(nSize), nullptr));
    if (!hNested) return UnpackResult::kWhole;
    PrepareArchive(hNested.get(), strBaseDir);
    ZIPENTRY ze = {};
    GetZipItem(hNested.get(), -1, &ze);
    const int nCount = ze.index;
    if (roomFor && !roomFor(UnpackedSize(hNested.get(), nCount))) {
        outer.Note(strNested, "the disk has not room for it");
        return UnpackResult::kNoRoom;
    }
    CFailures failures(pFailure, strNested);
    UnpackResult result = UnpackResult::kWhole;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        // Nested archives are never opened again.
        if (!ReadItem(hNested.get(), i, item, failures) || !UnzipItemTo(hNested.get(), i, item.wname, failures))
            result = UnpackResult::kIncomplete;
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
    return ClassifyItemName(uitext::AnsiToWide(strName));
}

ItemNameKind ClassifyItemName(const std::wstring& wstrName) {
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

bool IsSafeItemName(const std::wstring& wstrName) {
    return ClassifyItemName(wstrName) == ItemNameKind::kWritable;
}

std::string GetInstallTargetName(const std::string& strStoredName) {
    return uitext::WideToAnsi(GetInstallTargetName(uitext::AnsiToWide(strStoredName)));
}

std::wstring GetInstallTargetName(const std::wstring& wstrStoredName) {
    if (EqualsIgnoringAsciiCase(wstrStoredName, L"autoupdate.exe")) return L"autoupdatecpy.exe";
    // Packages carry the client under its original name; a build for another
    // product name installs it under that build's name.
    const std::wstring wstrClientExe = uitext::AnsiToWide(std::string(build::kProductName) + ".exe");
    const std::wstring wstrPackageExe = uitext::AnsiToWide(build::kPackageClientExe);
    if (EqualsIgnoringAsciiCase(wstrStoredName, wstrPackageExe) && wstrClientExe != wstrPackageExe)
        return wstrClientExe;
    return wstrStoredName;
}

UnpackResult UnpackArchive(const std::string& strArchive, const std::string& strBaseDir,
                           const RoomCheck& roomFor, UnpackFailure* pFailure) {
    // A refusal about the archive as a whole names the archive.
    const std::string strArchiveName = uitext::AnsiToUtf8(strArchive.substr(strArchive.find_last_of("\\/") + 1));
    CFailures failures(pFailure, std::string());
    CZipHandle hZip(OpenZip(strArchive.c_str(), nullptr));
    if (!hZip) {
        failures.Note(strArchiveName, "not a ZIP archive");
        return UnpackResult::kNotArchive;
    }
    PrepareArchive(hZip.get(), strBaseDir);
    ZIPENTRY ze = {};
    GetZipItem(hZip.get(), -1, &ze);
    const int nCount = ze.index;
    if (roomFor && !roomFor(UnpackedSize(hZip.get(), nCount))) {
        failures.Note(strArchiveName, "the disk has not room for it");
        return UnpackResult::kNoRoom;
    }
    // Every item is tried even after one has failed: the caller learns
    // whether the package is whole, and with a room check that failed it
    // learns that first.
    UnpackResult result = UnpackResult::kWhole;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (!ReadItem(hZip.get(), i, item, failures)) {
            result = UnpackResult::kIncomplete;
            continue;
        }
        const std::wstring wstrName = item.wname;
        if (wstrName.find(L".zip") != std::wstring::npos) {
            const UnpackResult nested = InstallNestedArchive(hZip.get(), i, item, strBaseDir, roomFor, pFailure);
            if (nested == UnpackResult::kNoRoom) return nested;
            if (nested != UnpackResult::kWhole) result = UnpackResult::kIncomplete;
        } else if (!UnzipItemTo(hZip.get(), i, wstrName, failures)) {
            result = UnpackResult::kIncomplete;
        }
    }
    return result;
}
