// How the process ends around its update run, on a child program with a
// stand-in run: the splash closes and the process ends with 0 when no run
// can be started, and the library clean-up and the CRT's exit handlers
// never run while the run is still going (a run inside libcurl or a TLS
// handshake would race them): the process waits a bounded time for the
// run and, when it is still busy, ends without them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "toolkit/Scoped.h"

namespace {

std::string ProgramFolder() {
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    return str.substr(0, str.find_last_of("\\/") + 1);
}

// The marker file's content; "" when it does not exist.
std::string ReadMarker(const std::string& strPath) {
    CAutoHandle hFile(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile.IsValid()) return std::string();
    char szBuf[64] = {};
    DWORD dwRead = 0;
    ReadFile(hFile.Get(), szBuf, sizeof(szBuf) - 1, &dwRead, nullptr);
    return std::string(szBuf, dwRead);
}

}  // namespace

TEST(ProcessEnd, NeverCleansUpUnderARunningRun) {
    struct Case {
        const char* pszMode;
        const char* pszMarker;  // what the exit handlers saw; "" = they did not run
    } cases[] = {
        // No run: the splash closes at once and the process ends normally.
        {"no-thread", "run-ended"},
        // The run ends within the wait: the normal clean-up follows it.
        {"quick", "run-ended"},
        // The run is still busy: the process ends without any clean-up.
        {"stuck", ""},
        // A close request while packages are put in place is not obeyed:
        // the run finishes, closes the splash itself, and cleans up.
        {"committing", "run-ended"},
    };
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMode);
        const std::string strMarker =
            std::string(szTemp) + "kestrova-entry-" + std::to_string(GetCurrentProcessId()) + ".txt";
        DeleteFileA(strMarker.c_str());
        std::string strCmd = "\"" + ProgramFolder() + "app_entry_helper.exe\" " + c.pszMode +
                             " \"" + strMarker + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << strCmd;
        CAutoHandle hProcess(pi.hProcess);
        CAutoHandle hThread(pi.hThread);
        if (WaitForSingleObject(hProcess.Get(), 60000) != WAIT_OBJECT_0) {
            TerminateProcess(hProcess.Get(), 99);
            WaitForSingleObject(hProcess.Get(), 5000);
            DeleteFileA(strMarker.c_str());
            ADD_FAILURE() << "the process did not end";
            continue;
        }
        DWORD dwExit = 99;
        GetExitCodeProcess(hProcess.Get(), &dwExit);
        EXPECT_EQ(dwExit, 0u);
        EXPECT_EQ(ReadMarker(strMarker), c.pszMarker);
        DeleteFileA(strMarker.c_str());
    }
}
