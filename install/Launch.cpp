/*
 * Starts the client process with a single encrypted argument and leaves the outcome in the
 * CAutoUpdate object. BuildLaunchPlainText joins the updater folder, the client id and two hosts,
 * and BuildLaunchCommandLine encrypts that text with a LaunchKey built for the call. LaunchClient
 * passes the result to CreateProcessA, then keeps the process handle for a watched start or closes
 * it.
 */
#include "install/Launch.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "install/Aes.h"
#include "install/ClientWatch.h"
#include "local/RunTrace.h"

namespace {

// Assembles the launch key on the stack from its four build-time words.
struct LaunchKey {
    unsigned char bytes[16];
    LaunchKey() {
        for (int w = 0; w < 4; ++w) {
            const unsigned int word = build::kLaunchKeyWords[w];
            // Lowest byte first: the word 0x04030201 fills bytes 01 02 03 04.
            for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
        }
    }
    // SecureZeroMemory, because a plain memset just before the object dies could be optimised
    // away.
    ~LaunchKey() { SecureZeroMemory(bytes, sizeof(bytes)); }
};

}  // namespace

std::string GetHostFromUrl(const std::string& strUrl) {
    std::string strHost = strUrl;
    const size_t nScheme = strHost.find("https") != std::string::npos ? 8 : 7;
    strHost.erase(0, nScheme < strHost.size() ? nScheme : strHost.size());
    const size_t nSlash = strHost.rfind('/');
    if (nSlash != std::string::npos) strHost.erase(nSlash);
    return strHost;
}

std::string BuildLaunchPlainText(const std::string& strAppDir) {
    return strAppDir + "|" + build::kClientId + "|" + GetHostFromUrl(build::kApiBaseUrl) + "|" +
           GetHostFromUrl(build::kWebHost);
}

std::string BuildLaunchCommandLine(const std::string& strAppDir) {
    LaunchKey key;
    std::unique_ptr<AES> pAes(new AES(key.bytes));
    return " " + pAes->EncryptToHex(BuildLaunchPlainText(strAppDir));
}

// Returns true after a failed start too: the outcome is in m_dwLaunchError, which stays
// ERROR_SUCCESS only when the client was started.
bool CAutoUpdate::LaunchClient(bool bWatch) {
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const std::string strCommand = BuildLaunchCommandLine(m_strAppDir);
    // CreateProcessA may write into the command line: hand it a private copy.
    std::vector<char> cmdLine(strCommand.begin(), strCommand.end());
    cmdLine.push_back('\0');
    m_dwLaunchError = ERROR_SUCCESS;
    m_hClientProcess.Reset();
    std::unique_ptr<CWatchedStartErrorMode> pErrorMode;
    if (bWatch) pErrorMode.reset(new CWatchedStartErrorMode());  // the child takes it at creation
    const BOOL bStarted = CreateProcessA(m_strClientExe.c_str(), cmdLine.data(), nullptr, nullptr, FALSE,
                                         NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi);
    // Read before pErrorMode is reset, since its destructor could change the last error.
    if (!bStarted) m_dwLaunchError = GetLastError();
    pErrorMode.reset();
    if (!bStarted) {
        if (m_dwLaunchError == ERROR_SUCCESS) m_dwLaunchError = ERROR_GEN_FAILURE;
        return true;
    }
    runtrace::Mark('L', 0);
    CloseHandle(pi.hThread);
    // Unwatched, the client is never waited for: only our handle to it goes.
    if (bWatch)
        m_hClientProcess.Reset(pi.hProcess);
    else
        CloseHandle(pi.hProcess);
    return true;
}
