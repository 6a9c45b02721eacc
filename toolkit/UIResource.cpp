#include "toolkit/UIResource.h"

#include "toolkit/Scoped.h"
#include "toolkit/UIManager.h"

CUiResources& CUiResources::Instance() {
    // Never destroyed: windows on other threads may still read while the
    // process ends.
    static CUiResources* s_pInstance = new CUiResources;
    return *s_pInstance;
}

CUiResources::~CUiResources() {
    if (m_hZip) CloseZip(m_hZip);
}

void CUiResources::SetInstance(HINSTANCE hInst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hInstance = hInst;
}

HINSTANCE CUiResources::GetInstance() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hInstance ? m_hInstance : GetModuleHandleA(nullptr);
}

void CUiResources::SetResourceDll(HINSTANCE hInst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hResourceDll = hInst;
}

HINSTANCE CUiResources::GetResourceDll() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hResourceDll) return m_hResourceDll;
    }
    return GetInstance();
}

void CUiResources::SetPath(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPath = strPath;
}

std::string CUiResources::GetPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strPath;
}

void CUiResources::SetType(int nType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nType = nType;
}

int CUiResources::GetType() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nType;
}

std::string CUiResources::NormalizeName(const std::string& strName) {
    std::string str = strName;
    for (char& c : str) {
        if (c == '\\') c = '/';
        c = uitext::AsciiLower(c);
    }
    while (str.size() > 2 && str[0] == '.' && str[1] == '/') str.erase(0, 2);
    return str;
}

bool CUiResources::SetZip(const void* pData, unsigned int nSize, const char* pszPassword) {
    // minizip only reads through the handle; the block itself stays untouched.
    HZIP hZip = pData && nSize ? OpenZip(const_cast<void*>(pData), nSize, pszPassword) : nullptr;
    std::map<std::string, int> mapItems;
    if (hZip) {
        ZIPENTRY ze;
        GetZipItem(hZip, -1, &ze);
        int nCount = ze.index;
        for (int i = 0; i < nCount; ++i) {
            if (GetZipItem(hZip, i, &ze) != ZR_OK || (ze.attr & FILE_ATTRIBUTE_DIRECTORY)) continue;
            mapItems.emplace(NormalizeName(ze.name), i);  // the first of equal names wins
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hZip) CloseZip(m_hZip);
    m_hZip = hZip;
    m_mapZipItems.swap(mapItems);
    return hZip != nullptr;
}

bool CUiResources::HasZip() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hZip != nullptr;
}

bool CUiResources::ReadsLooseFiles() const {
    // A program that hands over a package must never take its layouts from
    // files lying beside it: without the package it gets nothing (and the
    // layout-failure box), not whatever someone planted in its folder.
    return m_nType == UILIB_FILE;
}

std::string CUiResources::FilePath(const std::string& strName) const {
    std::string strFile = strName;
    for (char& c : strFile)
        if (c == '/') c = '\\';
    bool bAbsolute = (strFile.size() > 1 && strFile[1] == ':') || (!strFile.empty() && strFile[0] == '\\');
    return bAbsolute ? strFile : m_strPath + strFile;
}

bool CUiResources::Load(const std::string& strName, std::vector<char>& vecData) const {
    if (strName.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hZip) {
        auto it = m_mapZipItems.find(NormalizeName(strName));
        if (it == m_mapZipItems.end()) return false;
        ZIPENTRY ze;
        if (GetZipItem(m_hZip, it->second, &ze) != ZR_OK || ze.unc_size < 0) return false;
        // The package is our own artwork, but its claimed size is still only
        // a size hint: UnzipItem stops at the buffer's end.
        vecData.assign(static_cast<size_t>(ze.unc_size), '\0');
        if (vecData.empty()) return true;
        return UnzipItem(m_hZip, it->second, vecData.data(),
                         static_cast<unsigned int>(vecData.size())) == ZR_OK;
    }
    if (!ReadsLooseFiles()) return false;
    CAutoHandle hFile(CreateFileA(FilePath(strName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile.IsValid()) return false;
    LARGE_INTEGER liSize;
    // Layouts and images are small; anything past 64 MB is no skin file.
    if (!GetFileSizeEx(hFile.Get(), &liSize) || liSize.QuadPart > (64 << 20)) return false;
    vecData.assign(static_cast<size_t>(liSize.QuadPart), '\0');
    DWORD dwRead = 0;
    if (!vecData.empty() &&
        (!ReadFile(hFile.Get(), vecData.data(), static_cast<DWORD>(vecData.size()), &dwRead, nullptr) ||
         dwRead != vecData.size()))
        return false;
    return true;
}

bool CUiResources::Exists(const std::string& strName) const {
    if (strName.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hZip) return m_mapZipItems.count(NormalizeName(strName)) != 0;
    if (!ReadsLooseFiles()) return false;
    DWORD dwAttr = GetFileAttributesA(FilePath(strName).c_str());
    return dwAttr != INVALID_FILE_ATTRIBUTES && !(dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}
