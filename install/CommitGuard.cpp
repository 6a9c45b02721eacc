/*
 * Counts running commits under one mutex and lets the exit path wait until none is left. TryEnter
 * tests the closed flag and raises the count under one lock, so CloseForExit either waits for a
 * commit or keeps it from starting. Count changes are posted to the shutdown window, if set, which
 * then reads the state itself.
 */
#include "install/CommitGuard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "local/LanguageText.h"

namespace commitguard {
namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
int g_nActive = 0;
bool g_bClosed = false;
std::atomic<HWND> g_hShutdownWnd{nullptr};

void Notify() {
    const HWND hWnd = g_hShutdownWnd.load();
    if (hWnd != nullptr) PostMessageA(hWnd, kMsgCommitChanged, 0, 0);
}

}  // namespace

void SetShutdownWindow(HWND hWnd) { g_hShutdownWnd = hWnd; }

void UpdateShutdownBlock(HWND hWnd) {
    enum { kMsgInstalling = 15 };
    if (Active())
        ShutdownBlockReasonCreate(hWnd, CLanguageText::GetInstance()->GetTextW(kMsgInstalling).c_str());
    else
        ShutdownBlockReasonDestroy(hWnd);
}

bool TryEnter() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_bClosed) return false;
        ++g_nActive;
    }
    Notify();
    return true;
}

void Leave() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_nActive;
    }
    g_idle.notify_all();
    Notify();
}

bool Active() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nActive > 0;
}

void CloseForExit() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_bClosed = true;
    // The wait releases the mutex so that Leave can lower the count; the flag, set first, keeps
    // new commits from prolonging it.
    g_idle.wait(lock, [] { return g_nActive == 0; });
}

void ReopenForTests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bClosed = false;
}

}  // namespace commitguard
