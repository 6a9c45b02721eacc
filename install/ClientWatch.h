// Watching the client's first start after an upgrade.
//
// A release whose client cannot start (a missing DLL, a bad build, a crash
// in its start-up) must not strand the trader who accepted it. So after an
// upgrade the updater keeps the started client's process handle and waits,
// without any window, for at most the watch's time. A client that ends
// within it with a code Windows gives a crashed or unloadable process failed
// its first start; one still running, or one that ended with a code of its
// own (the user closed it, it handed over to another process), passed.
#pragma once

#include <windows.h>

// Is dwExitCode what Windows gives a process that crashed or could not be
// loaded: the NTSTATUS error range 0xC0000000-0xCFFFFFFF (access violation,
// DLL or entry point not found, bad image, failed DLL initialisation, stack
// overflow, heap corruption, fail-fast, ...), except 0xC000013A (ended by
// Ctrl+C)? A code a program chooses itself (0, 1, -1 ...) is not.
bool IsFailedStartCode(DWORD dwExitCode);

struct WatchResult {
    bool bEnded = false;      // the process ended within the watch
    DWORD dwExitCode = 0;     // its code, when it ended
    DWORD dwLivedMs = 0;      // from the start of the watch to its end or the watch's end
    bool Failed() const { return bEnded && IsFailedStartCode(dwExitCode); }
};

// Waits up to dwWatchMs for hProcess (SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION access) to end.
WatchResult WatchProcess(HANDLE hProcess, DWORD dwWatchMs);

// The error mode a watched client is started with: the loader's
// hard-error box (a missing DLL) and Windows Error Reporting's crash dialog
// would keep a failed process alive until someone answered them, beyond
// the watch, so the process ends at once with its code instead. The child
// inherits the mode at creation; this restores the updater's own mode when
// it goes.
class CWatchedStartErrorMode {
public:
    CWatchedStartErrorMode();
    ~CWatchedStartErrorMode();
    CWatchedStartErrorMode(const CWatchedStartErrorMode&) = delete;
    CWatchedStartErrorMode& operator=(const CWatchedStartErrorMode&) = delete;

private:
    UINT m_uPrevious;
};
