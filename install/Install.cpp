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
    return true;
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
