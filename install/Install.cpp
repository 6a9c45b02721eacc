#include "install/Install.h"

#include <windows.h>

#include <memory>
#include <new>

#include "BuildConfig.h"
#include "toolkit/UIlib.h"

namespace {

char AsciiLower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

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

void UnzipItemTo(HZIP hZip, int nIndex, const std::string& strStoredName) {
    // Do NOT drop this check: a package could otherwise write anywhere the
    // user can, e.g. into the Startup folder.
    if (!IsSafeItemName(strStoredName)) return;
    UnzipItem(hZip, nIndex, GetInstallTargetName(strStoredName).c_str());
}

void InstallNestedArchive(HZIP hPackage, int nIndex, long nSize, const std::string& strBaseDir) {
    if (nSize <= 0) return;
    // The size is what the archive claims; a claim the process cannot hold
    // skips the item instead of ending the process.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(nSize)]);
    if (!buf) return;
    UnzipItem(hPackage, nIndex, buf.get(), static_cast<unsigned int>(nSize));
    CZipHandle hNested(OpenZip(buf.get(), static_cast<unsigned int>(nSize), nullptr));
    if (!hNested) return;
    SetUnzipBaseDir(hNested.get(), strBaseDir.c_str());
    ZIPENTRY ze = {};
    GetZipItem(hNested.get(), -1, &ze);
    const int nCount = ze.index;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (GetZipItem(hNested.get(), i, &item) != ZR_OK) continue;
        UnzipItemTo(hNested.get(), i, item.name);  // nested archives are never opened again
    }
}

// Is one component of an item name a DOS device name? Win32 opens the device
// for such a name wherever it stands in a path ("x\\nul.txt" is the null
// device), so an item named so would be written to a device, not a file.
bool IsDeviceName(const std::wstring& wstrComponent) {
    std::wstring wstrBase = wstrComponent.substr(0, wstrComponent.find(L'.'));
    while (!wstrBase.empty() && wstrBase.back() == L' ') wstrBase.pop_back();
    for (wchar_t& ch : wstrBase)
        if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
    for (const wchar_t* pszDevice : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (wstrBase == pszDevice) return true;
    if (wstrBase.size() == 4 && (wstrBase.compare(0, 3, L"COM") == 0 || wstrBase.compare(0, 3, L"LPT") == 0)) {
        const wchar_t chDigit = wstrBase[3];
        // Superscript one, two and three count as digits here too.
        return (chDigit >= L'0' && chDigit <= L'9') || chDigit == 0x00B9 || chDigit == 0x00B2 ||
               chDigit == 0x00B3;
    }
    return false;
}

bool HasDeviceComponent(const std::string& strName) {
    const int n = MultiByteToWideChar(CP_ACP, 0, strName.data(), static_cast<int>(strName.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wstrName(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, strName.data(), static_cast<int>(strName.size()), &wstrName[0], n);
    size_t nStart = 0;
    while (nStart <= wstrName.size()) {
        size_t nEnd = wstrName.find_first_of(L"/\\", nStart);
        if (nEnd == std::wstring::npos) nEnd = wstrName.size();
        if (IsDeviceName(wstrName.substr(nStart, nEnd - nStart))) return true;
        nStart = nEnd + 1;
    }
    return false;
}

}  // namespace

bool IsSafeItemName(const std::string& strName) {
    if (strName.empty()) return false;
    if (strName[0] == '/' || strName[0] == '\\') return false;
    if (strName.size() >= 2 && strName[1] == ':') return false;
    size_t nStart = 0;
    while (nStart <= strName.size()) {
        size_t nEnd = strName.find_first_of("/\\", nStart);
        if (nEnd == std::string::npos) nEnd = strName.size();
        if (strName.compare(nStart, nEnd - nStart, "..") == 0) return false;
        nStart = nEnd + 1;
    }
    return !HasDeviceComponent(strName);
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

bool InstallPackage(const std::string& strArchive, const std::string& strBaseDir) {
    CZipHandle hZip(OpenZip(strArchive.c_str(), nullptr));
    if (!hZip) return false;
    SetUnzipBaseDir(hZip.get(), strBaseDir.c_str());
    ZIPENTRY ze = {};
    GetZipItem(hZip.get(), -1, &ze);
    const int nCount = ze.index;
    for (int i = 0; i < nCount; ++i) {
        ZIPENTRY item = {};
        if (GetZipItem(hZip.get(), i, &item) != ZR_OK) continue;
        const std::string strName = item.name;
        if (strName.find(".zip") != std::string::npos) {
            InstallNestedArchive(hZip.get(), i, item.unc_size, strBaseDir);
        } else {
            UnzipItemTo(hZip.get(), i, strName);
        }
    }
    return true;
}
