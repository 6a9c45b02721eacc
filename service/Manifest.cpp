#include "service/Manifest.h"

#include <windows.h>

#include <new>

#include "toolkit/UIString.h"

namespace {

constexpr DWORD kSectionNamesBuffer = 512;
constexpr DWORD kMd5Buffer = 256;
// The whole list is read only to learn whether the last name of the first
// read was cut; a manifest this large is no manifest of ours.
constexpr DWORD kSectionNamesLimit = 1u << 20;

// The names of a list "name\0name\0\0" in a zeroed buffer of nSize bytes,
// for which the profile call answered n. The walk includes position n: a
// list that was cut is answered with nSize - 2 while its last name ends with
// a NUL at nSize - 2, and that name is still to be seen (and judged).
std::vector<std::string> SplitSectionNames(const char* pszNames, DWORD n, DWORD nSize) {
    std::vector<std::string> vecNames;
    if (n == 0) return vecNames;
    std::string strCurrent;
    for (DWORD i = 0; i <= n && i < nSize; ++i) {
        if (pszNames[i] != '\0') {
            strCurrent += pszNames[i];
            continue;
        }
        vecNames.push_back(strCurrent);
        strCurrent.clear();
        if (i + 1 >= nSize || pszNames[i + 1] == '\0') break;
    }
    return vecNames;
}

// Every section name of the file, or false when the list is larger than
// kSectionNamesLimit (or memory runs out).
bool ReadAllSectionNames(const std::string& strPath, std::vector<std::string>& vecNames) {
    for (DWORD nSize = kSectionNamesBuffer * 4; nSize <= kSectionNamesLimit; nSize *= 2) {
        std::vector<char> vecBuf(nSize, '\0');
        const DWORD n = GetPrivateProfileSectionNamesA(vecBuf.data(), nSize, strPath.c_str());
        if (n < nSize - 2) {
            vecNames = SplitSectionNames(vecBuf.data(), n, nSize);
            return true;
        }
    }
    return false;
}

}  // namespace

void ReadManifest(const std::string& strPath, std::vector<ManifestEntry>& vecEntries) {
    char szNames[kSectionNamesBuffer] = {};
    const DWORD n = GetPrivateProfileSectionNamesA(szNames, kSectionNamesBuffer, strPath.c_str());
    std::vector<std::string> vecNames = SplitSectionNames(szNames, n, kSectionNamesBuffer);
    // The profile call answers size - 2 both for a list it had to cut and
    // for a complete list of 510 or 511 bytes, and a cut list looks the
    // same as a complete one of 511 bytes. A cut name may be a prefix of
    // another section's name and must not stand for it, so when the answer
    // is ambiguous the last name is kept only if the whole list has the same
    // name at that place; otherwise it is dropped (its package is merely
    // offered again).
    if (n >= kSectionNamesBuffer - 2 && !vecNames.empty()) {
        std::vector<std::string> vecAll;
        try {
            if (!ReadAllSectionNames(strPath, vecAll)) vecAll.clear();
        } catch (const std::bad_alloc&) {
            vecAll.clear();
        }
        const size_t nLast = vecNames.size() - 1;
        if (vecAll.size() <= nLast || vecAll[nLast] != vecNames[nLast]) vecNames.pop_back();
    }
    for (const std::string& strName : vecNames) {
        char szMd5[kMd5Buffer] = {};
        GetPrivateProfileStringA(strName.c_str(), "MD5", "", szMd5, kMd5Buffer, strPath.c_str());
        ManifestEntry entry;
        entry.strName = strName;
        entry.strName = uitext::AsciiLower(entry.strName);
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

bool WriteManifestEntry(const std::string& strPath, const std::string& strName,
                        const std::string& strMd5) {
    return WritePrivateProfileStringA(strName.c_str(), "MD5", strMd5.c_str(), strPath.c_str()) != FALSE;
}

bool RemoveManifestEntry(const std::string& strPath, const std::string& strName) {
    return WritePrivateProfileStringA(strName.c_str(), nullptr, nullptr, strPath.c_str()) != FALSE;
}

bool IsPackageInstalled(const std::vector<ManifestEntry>& vecEntries, const std::string& strFileName) {
    for (const ManifestEntry& entry : vecEntries) {
        if (strFileName.find(entry.strName) == std::string::npos) continue;
        return strFileName.find(entry.strMd5) != std::string::npos;
    }
    return false;
}
