// A second updater process for the data-folder lock's test.
//   install_lock_helper hold DATA_DIR FLAG   takes the lock (no wait), writes
//                                            FLAG, holds the lock until FLAG
//                                            is deleted; exit 0, 1 when busy
//   install_lock_helper take DATA_DIR MS     takes the lock waiting up to MS;
//                                            exit 0 held, 1 busy, 2 unavailable
#include <windows.h>

#include <cstdlib>
#include <string>

#include "install/InstallLock.h"

int main(int argc, char** argv) {
    if (argc != 4) return 3;
    const std::string strMode = argv[1];
    if (strMode == "hold") {
        CInstallLock lock = CInstallLock::Acquire(argv[2], 0, nullptr, nullptr);
        if (!lock.Held()) return 1;
        HANDLE h = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 3;
        CloseHandle(h);
        while (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) Sleep(50);
        return 0;
    }
    if (strMode == "take") {
        const CInstallLock lock =
            CInstallLock::Acquire(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)), nullptr, nullptr);
        switch (lock.GetState()) {
            case CInstallLock::State::kHeld: return 0;
            case CInstallLock::State::kBusy: return 1;
            case CInstallLock::State::kUnavailable: return 2;
        }
    }
    return 3;
}
