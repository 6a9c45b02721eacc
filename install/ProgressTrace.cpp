/*
 * Stamps progress events with the performance counter and appends them as text lines to a file
 * held by one shared object, which the first call builds.
 */
#include "install/ProgressTrace.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace progresstrace {
namespace {

class CTrace {
public:
    CTrace() {
        char szName[MAX_PATH] = {};
        const DWORD n = GetEnvironmentVariableA("KESTROVA_PROGRESS_TRACE", szName, MAX_PATH);
        // Zero means unset or empty, and MAX_PATH or more means the value did not fit; either way
        // m_pFile stays null, which is the off state.
        if (n == 0 || n >= MAX_PATH) return;
        std::string strPath = szName;
        if (strPath.find_first_of("\\/:") == std::string::npos) {
            char szTemp[MAX_PATH] = {};
            const DWORD nTemp = GetTempPathA(MAX_PATH, szTemp);
            if (nTemp == 0 || nTemp >= MAX_PATH) return;
            // GetTempPathA ends its result with a backslash, so the bare name can follow directly.
            strPath = szTemp + strPath;
        }
        m_pFile = std::fopen(strPath.c_str(), "ab");
        LARGE_INTEGER freq;
        QueryPerformanceFrequency(&freq);
        // Microseconds per tick: a frequency of 10,000,000 gives 0.1.
        m_dPerTick = 1e6 / static_cast<double>(freq.QuadPart);
    }
    ~CTrace() {
        if (m_pFile != nullptr) std::fclose(m_pFile);
    }
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    bool Enabled() const { return m_pFile != nullptr; }
    void Write(char chKind, unsigned nSeq, bool bFlush) {
        if (m_pFile == nullptr) return;
        LARGE_INTEGER now;
        // Read before the lock, so waiting for another thread does not inflate the time; lines may
        // therefore land slightly out of time order.
        QueryPerformanceCounter(&now);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fprintf(m_pFile, "%c %.0f %u\n", chKind, static_cast<double>(now.QuadPart) * m_dPerTick, nSeq);
        // Frames are few; flushing with them keeps the file whole however
        // the process ends.
        if (bFlush) std::fflush(m_pFile);
    }

private:
    std::FILE* m_pFile = nullptr;
    double m_dPerTick = 0;
    std::mutex m_mutex;
};

CTrace& Trace() {
    static CTrace s_trace;
    return s_trace;
}

}  // namespace

bool Enabled() { return Trace().Enabled(); }
void Report(unsigned nSeq) { Trace().Write('R', nSeq, false); }
void Paint(unsigned nSeq) { Trace().Write('P', nSeq, true); }

}  // namespace progresstrace
