// Where layouts and images are read from: the skin package in memory once it
// has been handed over; without one, files below the resource path, but only
// when the resource type is UILIB_FILE. Internal to the toolkit;
// CPaintManagerUI's static calls front it.
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/Unzip.h"

class CUiResources {
public:
    static CUiResources& Instance();

    void SetInstance(HINSTANCE hInst);
    HINSTANCE GetInstance() const;
    void SetResourceDll(HINSTANCE hInst);
    HINSTANCE GetResourceDll() const;
    void SetPath(const std::string& strPath);
    std::string GetPath() const;
    void SetType(int nType);
    int GetType() const;

    // Opens the package from memory (not copied); replaces an earlier one.
    // False when the block is no ZIP archive; then no package is set.
    bool SetZip(const void* pData, unsigned int nSize, const char* pszPassword);
    bool HasZip() const;

    bool Load(const std::string& strName, std::vector<char>& vecData) const;
    bool Exists(const std::string& strName) const;

private:
    CUiResources() = default;
    ~CUiResources();
    CUiResources(const CUiResources&) = delete;
    CUiResources& operator=(const CUiResources&) = delete;

    // Package names compare with '/' for '\\' and ASCII letters folded.
    static std::string NormalizeName(const std::string& strName);
    std::string FilePath(const std::string& strName) const;
    // Without a package: whether files below the resource path count.
    // Called under the lock.
    bool ReadsLooseFiles() const;

    // One lock for everything: the package handle keeps a read position, so
    // two windows on two threads must not read through it at once.
    mutable std::mutex m_mutex;
    HINSTANCE m_hInstance = nullptr;
    HINSTANCE m_hResourceDll = nullptr;
    std::string m_strPath;
    int m_nType = 1;
    HZIP m_hZip = nullptr;
    std::map<std::string, int> m_mapZipItems;  // normalized name -> item index
};
