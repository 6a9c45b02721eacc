// Gets what the run's first request needs and nothing of the run decides,
// while the process builds its window: the Windows root store (opening it
// is the largest part of a first handshake, see WindowsRoots.cpp) and the
// user's proxy settings (reading them loads WinHTTP). The request that
// comes first waits for what is under way and does nothing twice.
#pragma once

#include <windows.h>

class CNetworkWarmUp {
public:
    // Starts the worker. Without one (no thread to be had) every request
    // simply gets what it needs itself, as it would anyway.
    CNetworkWarmUp();
    // Waits a little for the worker; a worker that is still busy then is
    // left to the end of the process.
    ~CNetworkWarmUp();
    CNetworkWarmUp(const CNetworkWarmUp&) = delete;
    CNetworkWarmUp& operator=(const CNetworkWarmUp&) = delete;

    // True once the worker has finished (then nothing it opened is in use
    // by it any more).
    bool Finished() const;

private:
    static DWORD WINAPI WarmUp(LPVOID);
    HANDLE m_hThread = nullptr;
};
