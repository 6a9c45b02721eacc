/*
 * Composes the updater's per-user paths at construction, then turns the client path into the name
 * of a mutex whose prior existence reveals a second updater.
 */
#include "app/AutoUpdate.h"

#include <shlobj.h>
#include <shlwapi.h>

#include "BuildConfig.h"
#include "local/Settings.h"

std::string MakeMutexName(const std::string& strClientExe) {
    std::string strName;
    strName.reserve(strClientExe.size());
    for (char ch : strClientExe) {
        // Windows reads a backslash in an object name as a namespace separator, so the raw path
        // would make CreateMutexA fail; C:\a\b.exe becomes C:ab.exe.
        if (ch != '\\') strName += ch;
    }
    return strName;
}

CAutoUpdate::CAutoUpdate() { InitPaths(); }

CAutoUpdate::~CAutoUpdate() { m_hMutex.Reset(); }

void CAutoUpdate::InitPaths() {
    m_strAppDir = GetModuleDir();

    char szAppData[MAX_PATH + 1] = {};
    SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szAppData);
    m_strDataDir = std::string(szAppData) + "\\" + build::kProductName + "_" + build::kClientId;
    if (!PathIsDirectoryA(m_strDataDir.c_str())) CreateDirectoryA(m_strDataDir.c_str(), nullptr);

    m_strClientExe = m_strDataDir + "\\" + build::kProductName + ".exe";
    m_strDataFile = m_strDataDir + "\\" + "vmrk" + ".data";
}

bool CAutoUpdate::CheckSingleInstance() {
    const std::string strName = MakeMutexName(m_strClientExe);
    // Ownership is not requested, because the name's existence alone is the signal.
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, strName.c_str());
    // Read before Reset, since later system calls may overwrite the thread's last error.
    const DWORD dwError = GetLastError();
    m_hMutex.Reset(hMutex);
    // A mutex that cannot be created at all lets the run go on unprotected.
    return dwError != ERROR_ALREADY_EXISTS;
}
