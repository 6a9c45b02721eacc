// Small helpers shared by the test programs.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <iterator>
#include <string>

// A fresh folder under %TEMP%, removed with everything in it at the end.
class CTempDir {
public:
    CTempDir() {
        char szTemp[MAX_PATH + 1] = {};
        GetTempPathA(MAX_PATH, szTemp);
        // CreateDirectoryA fails on a name that exists, so the loop counts up until it has made a
        // folder of its own. The process id keeps test programs running at the same time apart.
        for (unsigned n = GetTickCount();; ++n) {
            m_strPath = std::string(szTemp) + "kestrova-test-" + std::to_string(GetCurrentProcessId()) +
                        "-" + std::to_string(n);
            if (CreateDirectoryA(m_strPath.c_str(), nullptr)) break;
        }
    }
    ~CTempDir() { RemoveTree(m_strPath); }
    // A copy would delete the same folder a second time, perhaps while the other still uses it.
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    // Only joins the path; nothing is created.
    std::string operator/(const std::string& strName) const { return m_strPath + "\\" + strName; }

    static void RemoveTree(const std::string& strPath) {
        std::string strFrom = strPath;
        strFrom.push_back('\0');  // SHFileOperation wants a double-NUL list
        SHFILEOPSTRUCTA op = {};
        op.wFunc = FO_DELETE;
        op.pFrom = strFrom.c_str();
        // No dialog may appear, as it would hold up an unattended test run.
        op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
        SHFileOperationA(&op);
    }

private:
    std::string m_strPath;
};

// Replaces an existing file; binary mode keeps "\n" from becoming "\r\n".
inline void WriteFileBytes(const std::string& strPath, const std::string& strBytes) {
    std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
    f.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

// A file that cannot be opened reads as empty, which is how ReadRequests finds no requests after
// ClearRequests.
inline std::string ReadFileBytes(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// True for a folder as well.
inline bool FileExists(const std::string& strPath) {
    return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}
