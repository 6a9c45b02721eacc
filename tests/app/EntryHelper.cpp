// Child program of the entry tests: the updater's entry work with a stand-in
// for the update run, to see how the process ends.
//   entry_helper.exe MODE MARKER_FILE
//   no-thread  the run cannot be started
//   quick      the run closes the splash and ends a little later
//   stuck      the run closes the splash (as a user would) and then stays
//              busy, like a run inside a slow query
//   committing the splash is asked to close while the run puts packages in
//              place, longer than the entry waits for a run; the run then
//              closes the splash itself and ends
// An exit handler writes MARKER_FILE when the CRT's exit handlers run:
// "run-ended" or "run-going", the state of the run at that moment.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Entry.h"
#include "app/ShowStartWnd.h"
#include "install/CommitGuard.h"

namespace {

std::string g_strMarker;
std::atomic<bool> g_bRunGoing{false};
DWORD g_dwBusyMs = 0;

void WriteMarker() {
    FILE* pFile = std::fopen(g_strMarker.c_str(), "wb");
    if (!pFile) return;
    std::fputs(g_bRunGoing ? "run-going" : "run-ended", pFile);
    std::fclose(pFile);
}

DWORD WINAPI StandInRun(LPVOID pParam) {
    auto* pSplash = static_cast<CShowStartWnd*>(pParam);
    Sleep(300);  // the splash is up
    pSplash->PostMessageA(WM_CLOSE);
    Sleep(g_dwBusyMs);
    g_bRunGoing = false;
    return 0;
}

DWORD WINAPI CommittingRun(LPVOID pParam) {
    auto* pSplash = static_cast<CShowStartWnd*>(pParam);
    Sleep(300);
    {
        commitguard::CScope commit;
        pSplash->PostMessageA(WM_CLOSE);  // a logoff, another program
        Sleep(4500);
    }
    pSplash->PostMessageA(WM_CLOSE);  // the run's own last step
    Sleep(200);
    g_bRunGoing = false;
    return 0;
}

HANDLE StartCommitting(CShowStartWnd* pSplash) {
    g_bRunGoing = true;
    HANDLE hThread = CreateThread(nullptr, 0, CommittingRun, pSplash, 0, nullptr);
    if (!hThread) g_bRunGoing = false;
    return hThread;
}

HANDLE StartStandIn(CShowStartWnd* pSplash) {
    g_bRunGoing = true;
    HANDLE hThread = CreateThread(nullptr, 0, StandInRun, pSplash, 0, nullptr);
    if (!hThread) g_bRunGoing = false;
    return hThread;
}

HANDLE StartNothing(CShowStartWnd*) { return nullptr; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    g_strMarker = argv[2];
    std::atexit(WriteMarker);
    RunStarter pfnStart = nullptr;
    if (strcmp(argv[1], "no-thread") == 0) {
        pfnStart = StartNothing;
    } else if (strcmp(argv[1], "quick") == 0) {
        // Longer than the normal clean-up takes here (about 2 s under Wine),
        // shorter than the entry's wait for the run.
        g_dwBusyMs = 2500;
        pfnStart = StartStandIn;
    } else if (strcmp(argv[1], "stuck") == 0) {
        g_dwBusyMs = 120000;
        pfnStart = StartStandIn;
    } else if (strcmp(argv[1], "committing") == 0) {
        pfnStart = StartCommitting;
    } else {
        return 2;
    }
    return UpdaterMain(GetModuleHandleA(nullptr), pfnStart);
}
