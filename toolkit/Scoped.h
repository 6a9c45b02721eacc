// Non-copyable owners for Win32 handles and library resources. Every handle
// the updater opens is held by one of these, so no path forgets to close it.
#pragma once

#include <windows.h>

#include <utility>

// A kernel handle. Both null and INVALID_HANDLE_VALUE mean "none", because
// Win32 uses either as the failure value depending on the call.
class CAutoHandle {
public:
    CAutoHandle() = default;
    explicit CAutoHandle(HANDLE h) : m_h(h) {}
    ~CAutoHandle() { Reset(); }
    CAutoHandle(const CAutoHandle&) = delete;
    CAutoHandle& operator=(const CAutoHandle&) = delete;
    CAutoHandle(CAutoHandle&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
    CAutoHandle& operator=(CAutoHandle&& o) noexcept {
        if (this != &o) Reset(std::exchange(o.m_h, nullptr));
        return *this;
    }

    static bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    bool IsValid() const { return IsValidHandle(m_h); }
    HANDLE Get() const { return m_h; }
    HANDLE Release() { return std::exchange(m_h, nullptr); }
    void Reset(HANDLE h = nullptr) {
        if (IsValidHandle(m_h)) CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// Runs a callable when the scope ends (for calls without a handle type, such
// as UnhookWindowsHookEx or freeing a C buffer).
template <typename F>
class CScopeExit {
public:
    explicit CScopeExit(F f) : m_f(std::move(f)) {}
    ~CScopeExit() {
        if (m_bActive) m_f();
    }
    CScopeExit(const CScopeExit&) = delete;
    CScopeExit& operator=(const CScopeExit&) = delete;
    void Dismiss() { m_bActive = false; }

private:
    F m_f;
    bool m_bActive = true;
};
template <typename F>
CScopeExit<F> MakeScopeExit(F f) {
    return CScopeExit<F>(std::move(f));
}
