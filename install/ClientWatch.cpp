/*
 * Waits on a started process and tells a failed start from other exits by its code, with a scope
 * object that swaps the process-wide error mode.
 */
#include "install/ClientWatch.h"

namespace {

constexpr DWORD kCtrlCExit = 0xC000013Au;  // STATUS_CONTROL_C_EXIT

}  // namespace

bool IsFailedStartCode(DWORD dwExitCode) {
    // The mask keeps the top four bits: 0xC0000005 gives 0xC0000000 and counts as failed, while -1
    // (0xFFFFFFFF) gives 0xF0000000 and does not.
    return (dwExitCode & 0xF0000000u) == 0xC0000000u && dwExitCode != kCtrlCExit;
}

WatchResult WatchProcess(HANDLE hProcess, DWORD dwWatchMs) {
    WatchResult result;
    const ULONGLONG nStart = GetTickCount64();
    const DWORD dwWait = WaitForSingleObject(hProcess, dwWatchMs);
    DWORD dwCode = STILL_ACTIVE;
    // A handle that cannot be waited for tells nothing against the client.
    result.bEnded = dwWait == WAIT_OBJECT_0 && GetExitCodeProcess(hProcess, &dwCode) != FALSE;
    result.dwExitCode = result.bEnded ? dwCode : 0;
    result.dwLivedMs = static_cast<DWORD>(GetTickCount64() - nStart);
    return result;
}

CWatchedStartErrorMode::CWatchedStartErrorMode()
    : m_uPrevious(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX)) {}

CWatchedStartErrorMode::~CWatchedStartErrorMode() { SetErrorMode(m_uPrevious); }
