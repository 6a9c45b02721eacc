// One updater at a time per data folder.
//
// The single-instance mutex is per session, but the data folder may not
// be: a roaming or redirected AppData, or two remote-desktop sessions of
// one user, share it. A second updater that recovered or installed while
// the first one commits would roll back a journal under its feet. So the
// run holds an exclusive lock file in its work folder from the recovery to
// the end of its last commit. The file goes with the handle, a kill
// included (Windows closes the handles of a process that ends), so a lock
// is never left behind.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "toolkit/Scoped.h"

class CInstallLock {
public:
    enum class State {
        kHeld,         // this process holds it
        kBusy,         // another updater (or a lock file still being released, or a folder that
                       // denies access) held it for the whole wait
        kUnavailable,  // no lock file can be made (no work folder): nothing may be recovered or installed
    };

    CInstallLock() = default;
    CInstallLock(CInstallLock&&) = default;
    CInstallLock& operator=(CInstallLock&&) = default;

    // Takes the lock of strDataDir, waiting up to dwWaitMs while another
    // updater holds it (onWaiting is called once when the wait begins;
    // pCancel ends it early).
    static CInstallLock Acquire(const std::string& strDataDir, DWORD dwWaitMs, const std::function<void()>& onWaiting,
                                const std::atomic<bool>* pCancel);

    State GetState() const { return m_state; }
    bool Held() const { return m_state == State::kHeld; }
    // Why the lock was unavailable (the Win32 error), for the support log.
    DWORD GetError() const { return m_dwError; }
    // Lets the next updater in.
    void Release();

private:
    State m_state = State::kUnavailable;
    CAutoHandle m_hFile;
    DWORD m_dwError = ERROR_SUCCESS;
};

// The lock file's name inside the work folder.
constexpr const char* kInstallLockName = "install.lock";
