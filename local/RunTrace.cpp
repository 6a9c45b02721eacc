/*
 * Appends timestamped event lines to a file chosen through an environment variable. The first call
 * of Enabled or Mark builds the one shared CTrace, which settles the path, clock and file for
 * good; later calls only test the file pointer and write.
 */
#include "local/RunTrace.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace runtrace {
namespace {

using PreciseTimeFn = void(WINAPI*)(LPFILETIME);

class CTrace {
public:
    CTrace() {
        char szName[MAX_PATH] = {};
        const DWORD n = GetEnvironmentVariableA("KESTROVA_RUN_TRACE", szName, MAX_PATH);
        // A result of MAX_PATH or more is the size needed, not a copied length, so an overlong
        // value leaves tracing off.
        if (n == 0 || n >= MAX_PATH) return;
        std::string strPath = szName;
        if (strPath.find_first_of("\\/:") == std::string::npos) {
            char szTemp[MAX_PATH] = {};
            const DWORD nTemp = GetTempPathA(MAX_PATH, szTemp);
            if (nTemp == 0 || nTemp >= MAX_PATH) return;
            // GetTempPathA ends its result with a backslash, so none is added.
            strPath = szTemp + strPath;
        }
        // Windows 8 and later have the precise clock; Windows 7 the tick-based one.
        HMODULE hKernel = GetModuleHandleA("kernel32.dll");
        if (hKernel != nullptr)
            m_pfnNow = reinterpret_cast<PreciseTimeFn>(
                reinterpret_cast<void*>(GetProcAddress(hKernel, "GetSystemTimePreciseAsFileTime")));
        if (m_pfnNow == nullptr) m_pfnNow = &GetSystemTimeAsFileTime;
        m_pFile = std::fopen(strPath.c_str(), "ab");
    }
    ~CTrace() {
        if (m_pFile != nullptr) std::fclose(m_pFile);
    }
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    bool Enabled() const { return m_pFile != nullptr; }
    void Write(char chKind, unsigned nNumber) {
        if (m_pFile == nullptr) return;
        FILETIME ft;
        m_pfnNow(&ft);
        // 100 ns units since 1601 to microseconds since 1970.
        const unsigned long long ull = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // For example, 116444736010000000 becomes 1000000, one second after the start of 1970.
        const unsigned long long ullUs = (ull - 116444736000000000ull) / 10;
        // The time was taken before this lock, so waiting does not distort it, but lines from two
        // threads may land slightly out of time order.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fprintf(m_pFile, "%c %llu %u\n", chKind, ullUs, nNumber);
        // Everything but the many reports is flushed at once, so the file is
        // whole however the process ends.
        if (chKind != 'R') std::fflush(m_pFile);
    }

private:
    // Null means tracing is off. Only the constructor sets it, so Enabled reads it without the
    // lock.
    std::FILE* m_pFile = nullptr;
    PreciseTimeFn m_pfnNow = nullptr;
    std::mutex m_mutex;
};

CTrace& Trace() {
    static CTrace s_trace;
    return s_trace;
}

}  // namespace

bool Enabled() { return Trace().Enabled(); }
void Mark(char chKind, unsigned nNumber) { Trace().Write(chKind, nNumber); }

}  // namespace runtrace
