/*
 * Stores one archive per package name in a subfolder of the work folder and answers questions
 * about MD5s. BasePathFor turns a name into a path, and RemoveUnusedBases reverses that by cutting
 * the suffix and looking the rest up with RecordedMd5, so the naming scheme must change in both
 * together. No state is held between calls; the folder and the caller's list of installed packages
 * are the only inputs.
 */
#include "install/PackageBase.h"

#include <windows.h>

#include <vector>

#include "install/WorkNames.h"
#include "local/Digest.h"
#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

namespace {

constexpr const char* kBaseFolder = "base";
constexpr const char* kBaseSuffix = ".zip";

}  // namespace

std::string BasePathFor(const std::string& strWorkDir, const std::string& strName) {
    // Names differing only in ASCII case share one file: "Tool" and "TOOL" both give tool.zip.
    const std::string strFile = uitext::AsciiLower(strName) + kBaseSuffix;
    if (!IsWorkFileName(strFile)) return "";
    return strWorkDir + "\\" + kBaseFolder + "\\" + strFile;
}

bool KeepAsBase(const std::string& strPackage, const std::string& strWorkDir, const std::string& strName) {
    const std::string strBase = BasePathFor(strWorkDir, strName);
    if (strBase.empty()) return false;
    // The result is ignored because the folder usually exists already; if it cannot be made, the
    // move below fails.
    CreateDirectoryA((strWorkDir + "\\" + kBaseFolder).c_str(), nullptr);
    if (MoveFileExA(strPackage.c_str(), strBase.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // The old copy is no longer the installed package: never leave it to
    // pass for one (its MD5 check would catch it, at the cost of a read).
    DeleteFileA(strBase.c_str());
    return false;
}

bool FileHasMd5(const std::string& strPath, const std::string& strMd5) {
    CAutoHandle h(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.IsValid()) return false;
    CDigestStream md5(CDigestStream::Kind::kMd5);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        DWORD dwRead = 0;
        // A read error ends in false, so a partial digest is never compared.
        if (!ReadFile(h.Get(), buf.data(), static_cast<DWORD>(buf.size()), &dwRead, nullptr)) return false;
        if (dwRead == 0) break;
        md5.Update(buf.data(), dwRead);
    }
    // Only strMd5 is lowered, so this relies on FinishHex returning lower-case digits.
    return md5.FinishHex() == uitext::AsciiLower(strMd5);
}

std::string RecordedMd5(const std::vector<ManifestEntry>& vecInstalled, const std::string& strName) {
    const std::string strLower = uitext::AsciiLower(strName);
    for (const ManifestEntry& entry : vecInstalled)
        if (uitext::AsciiLower(entry.strName) == strLower) return entry.strMd5;
    // An entry with an empty MD5 looks the same as no entry, so RemoveUnusedBases deletes its copy
    // too.
    return "";
}

void RemoveUnusedBases(const std::string& strWorkDir, const std::vector<ManifestEntry>& vecInstalled) {
    const std::string strFolder = strWorkDir + "\\" + kBaseFolder;
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((strFolder + "\\*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return;
    // Paths are collected first and deleted after FindClose, so the folder does not change while
    // it is being listed.
    std::vector<std::string> vecGone;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::string strFile = uitext::AsciiLower(fd.cFileName);
        const size_t nSuffix = std::string(kBaseSuffix).size();
        // The strict size test rejects a bare ".zip", which would leave an empty name; "tool.zip"
        // (8 > 4) yields "tool".
        const bool bOurs = strFile.size() > nSuffix && strFile.compare(strFile.size() - nSuffix, nSuffix, kBaseSuffix) == 0;
        // Anything else in the folder is no copy of ours either (a move
        // that a kill cut short leaves no other names, but a hand might).
        if (!bOurs || RecordedMd5(vecInstalled, strFile.substr(0, strFile.size() - nSuffix)).empty())
            vecGone.push_back(strFolder + "\\" + fd.cFileName);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    for (const std::string& strPath : vecGone) DeleteFileA(strPath.c_str());
}
