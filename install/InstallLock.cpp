#include "install/InstallLock.h"

#include "install/Transaction.h"
#include "local/DurableFile.h"

CInstallLock CInstallLock::Acquire(const std::string& strDataDir, DWORD dwWaitMs,
                                   const std::function<void()>& onWaiting, const std::atomic<bool>* pCancel) {
    CInstallLock lock;
    const std::string strWork = GetWorkFolder(strDataDir);
    CreateDirectoryA(strWork.c_str(), nullptr);
    const std::string strPath = strWork + "\\" + kInstallLockName;
    CBackoff backoff(dwWaitMs, pCancel, onWaiting);
    for (;;) {
        // No sharing: a second open fails while this handle lives. Deleted
        // when the handle closes, so the folder holds no lock of a run that
        // has ended.
        lock.m_hFile.Reset(CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (lock.m_hFile.IsValid()) {
            lock.m_state = State::kHeld;
            return lock;
        }
        const DWORD dwError = GetLastError();
        // Held: a sharing violation. A lock file being released (deleted
        // while a scanner still has it open) answers "access denied" until
        // the last handle goes, and cannot even be looked at: that counts as
        // held too, and is waited for. Anything else (no work folder can be
        // made, the path is not there) is no lock at all.
        const bool bHeld = dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION ||
                           dwError == ERROR_ACCESS_DENIED;
        if (!bHeld) {
            lock.m_state = State::kUnavailable;
            lock.m_dwError = dwError;
            return lock;
        }
        if (!backoff.Pause()) {
            lock.m_state = State::kBusy;
            return lock;
        }
    }
}

void CInstallLock::Release() {
    m_hFile.Reset();
    m_state = State::kUnavailable;
}
