#include "service/NetworkWarmUp.h"

#include "service/SystemProxy.h"
#include "service/WindowsRoots.h"

namespace {

constexpr DWORD kEndWaitMs = 3000;

}  // namespace

CNetworkWarmUp::CNetworkWarmUp() { m_hThread = CreateThread(nullptr, 0, &CNetworkWarmUp::WarmUp, nullptr, 0, nullptr); }

CNetworkWarmUp::~CNetworkWarmUp() {
    if (m_hThread == nullptr) return;
    WaitForSingleObject(m_hThread, kEndWaitMs);
    CloseHandle(m_hThread);
}

bool CNetworkWarmUp::Finished() const {
    return m_hThread == nullptr || WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0;
}

DWORD WINAPI CNetworkWarmUp::WarmUp(LPVOID) {
    try {
        // The store first: it takes longest, and the handshake needs it
        // later than the request needs the proxy settings, which it then
        // reads itself when it gets there first.
        OpenWindowsRoots();
        CSystemProxy::ForRun().Settings();
    } catch (...) {
        // out of memory: the request gets them itself
    }
    return 0;
}
