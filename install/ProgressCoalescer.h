// Merges the download worker's progress reports into what the window shows.
//
// libcurl reports far more often than a screen can show (every few
// kilobytes); painting each report would cost the download its speed. The
// worker hands every report in (Submit) and posts one task to the window
// only when none is pending; the window takes the newest state (Take) at most
// once per kFrameIntervalMs. Two kinds of report are never merged away: the
// last report of a package (kept when the next package's first report
// arrives) and a failure text; they are shown one after the other, in order.
// Plain logic behind one lock; the clock is the caller's, so it is testable
// without a window.
#pragma once

#include <windows.h>

#include <deque>
#include <mutex>

#include <string>

// What one report turns into: the label text (when bSetText) and the bar
// value (when bSetValue). The text is UTF-16, as the label draws it.
struct ProgressUpdate {
    bool bSetText = false;
    std::wstring strText;
    bool bSetValue = false;
    int nValue = 0;
    unsigned nSeq = 0;  // order number of the newest report in it (timing trace)
};

class CProgressCoalescer {
public:
    static constexpr DWORD kFrameIntervalMs = 33;

    // What the window does now: show `update` (when bShow), then come back
    // after dwNextMs (0: nothing left; the next Submit asks for a new task).
    struct Step {
        bool bShow = false;
        ProgressUpdate update;
        DWORD dwNextMs = 0;
    };

    // Worker thread. nPackage: index of the package the report belongs to;
    // bKeep: a report shown as it is even when more follow at once (a failure
    // text). True when the caller must post a task that calls Take: none is
    // pending.
    bool Submit(const ProgressUpdate& update, int nPackage, bool bKeep);
    // Window thread, from the posted task and again after each dwNextMs.
    // ullNowMs: a steady millisecond clock.
    Step Take(ULONGLONG ullNowMs);

private:
    std::mutex m_mutex;
    std::deque<ProgressUpdate> m_queKept;  // shown in order, each one frame
    ProgressUpdate m_latest;               // the newest reports, merged
    bool m_bHasLatest = false;
    int m_nLatestPackage = 0;
    bool m_bTaskPending = false;  // a task or a timer will call Take
    bool m_bShown = false;        // ullLastShowMs is valid
    ULONGLONG m_ullLastShowMs = 0;
};
