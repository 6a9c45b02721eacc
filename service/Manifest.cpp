#include "service/Manifest.h"

#include <windows.h>

namespace {

constexpr DWORD kSectionNamesBuffer = 512;
constexpr DWORD kMd5Buffer = 256;

}  // namespace

void ReadManifest(const std::string& strPath, std::vector<ManifestEntry>& vecEntries) {
    char szNames[kSectionNamesBuffer] = {};
    const DWORD n = GetPrivateProfileSectionNamesA(szNames, kSectionNamesBuffer, strPath.c_str());
    // The list is "name\0name\0\0"; when it was cut the profile call still
    // ends it with two zero bytes inside the buffer.
    std::vector<std::string> vecNames;
    std::string strCurrent;
    for (DWORD i = 0; i < n && i < kSectionNamesBuffer; ++i) {
        if (szNames[i] != '\0') {
            strCurrent += szNames[i];
            continue;
        }
        vecNames.push_back(strCurrent);
        strCurrent.clear();
        if (i + 1 >= kSectionNamesBuffer || szNames[i + 1] == '\0') break;
    }
    // A list that filled the buffer was cut, and the profile call cuts its
    // last name short: that name may be a prefix of another section's, so
    // it is dropped (its package is merely offered again).
    if (n >= kSectionNamesBuffer - 2 && !vecNames.empty()) vecNames.pop_back();
    for (const std::string& strName : vecNames) {
        char szMd5[kMd5Buffer] = {};
        GetPrivateProfileStringA(strName.c_str(), "MD5", "", szMd5, kMd5Buffer, strPath.c_str());
        ManifestEntry entry;
        entry.strName = strName;
        for (char& ch : entry.strName) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        entry.strMd5 = szMd5;
        vecEntries.push_back(entry);
    }
}

bool SplitPackageFileName(const std::string& strFileName, std::string& strName, std::string& strMd5) {
    const size_t u = strFileName.find('_');
    const size_t z = strFileName.find(".zip");
    if (u == std::string::npos || z == std::string::npos) return false;
    strName = strFileName.substr(0, u);
    strMd5 = z > u ? strFileName.substr(u + 1, z - u - 1) : strFileName.substr(u + 1);
    return true;
}

void WriteManifestEntry(const std::string& strPath, const std::string& strName,
                        const std::string& strMd5) {
    WritePrivateProfileStringA(strName.c_str(), "MD5", strMd5.c_str(), strPath.c_str());
}

bool IsPackageInstalled(const std::vector<ManifestEntry>& vecEntries, const std::string& strFileName) {
    for (const ManifestEntry& entry : vecEntries) {
        if (strFileName.find(entry.strName) == std::string::npos) continue;
        return strFileName.find(entry.strMd5) != std::string::npos;
    }
    return false;
}
