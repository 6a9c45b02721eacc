#include "local/ClientDetection.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <vector>

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "toolkit/Scoped.h"

std::string GetFileProductVersion(const char* pszPath) {
    std::string strVersion = kNoClientVersion;
    const DWORD dwSize = GetFileVersionInfoSizeA(pszPath, nullptr);
    if (dwSize == 0) return strVersion;
    std::vector<char> buf;
    try {
        buf.assign(static_cast<size_t>(dwSize) + 1, '\0');
    } catch (const std::bad_alloc&) {
        return strVersion;
    }
    if (!GetFileVersionInfoA(pszPath, 0, dwSize, buf.data())) return strVersion;
    // Only the Chinese (PRC) Unicode table counts: clients are built with it.
    void* pValue = nullptr;
    UINT nLen = 0;
    if (VerQueryValueA(buf.data(), "\\StringFileInfo\\080404b0\\ProductVersion", &pValue, &nLen) &&
        pValue != nullptr) {
        // The value lies inside buf; never read past it even if unterminated.
        const char* psz = static_cast<const char*>(pValue);
        const char* pEnd = buf.data() + buf.size();
        if (psz >= buf.data() && psz < pEnd) strVersion.assign(psz, strnlen(psz, pEnd - psz));
    }
    return strVersion;
}

namespace {

// Full path of a process's main executable; empty when it cannot be read.
// The module list is what toolhelp gives, but a 32-bit process cannot read
// the module list of a 64-bit one (the client may be built for either), so a
// failure falls back to the image name the kernel keeps for every process,
// which needs only the limited query right.
std::string ProcessImagePath(DWORD dwProcessId) {
    char szPath[MAX_PATH + 1] = {};
    {
        CAutoHandle hProcess(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwProcessId));
        if (hProcess.IsValid() && K32GetModuleFileNameExA(hProcess.Get(), nullptr, szPath, MAX_PATH) != 0) {
            return szPath;
        }
    }
    CAutoHandle hProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId));
    if (!hProcess.IsValid()) return std::string();
    DWORD dwSize = MAX_PATH;
    if (!QueryFullProcessImageNameA(hProcess.Get(), 0, szPath, &dwSize)) return std::string();
    return std::string(szPath, dwSize);
}

}  // namespace

bool IsProcessRunningFrom(const char* pszImageName, const std::string& strExePath) {
    CAutoHandle hSnapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!hSnapshot.IsValid()) return false;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    if (!Process32First(hSnapshot.Get(), &entry)) return false;
    do {
        if (std::strcmp(pszImageName, entry.szExeFile) != 0) continue;
        const std::string strPath = ProcessImagePath(entry.th32ProcessID);
        if (!strPath.empty() && strExePath == strPath) return true;
    } while (Process32Next(hSnapshot.Get(), &entry));
    return false;
}

bool CAutoUpdate::IsClientRunning() {
    const std::string strImage = std::string(build::kProductName) + ".exe";
    return IsProcessRunning(strImage.c_str());
}

bool CAutoUpdate::IsProcessRunning(const char* pszImageName) {
    return IsProcessRunningFrom(pszImageName, m_strClientExe);
}
