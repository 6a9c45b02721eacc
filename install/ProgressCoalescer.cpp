#include "install/ProgressCoalescer.h"

#include <utility>

namespace {

// A later report replaces what it sets and leaves the rest: a failure text
// keeps the bar where the package's last report put it.
void Merge(ProgressUpdate& target, const ProgressUpdate& later) {
    if (later.bSetText) {
        target.bSetText = true;
        target.strText = later.strText;
    }
    if (later.bSetValue) {
        target.bSetValue = true;
        target.nValue = later.nValue;
    }
    target.nSeq = later.nSeq;
}

}  // namespace

bool CProgressCoalescer::Submit(const ProgressUpdate& update, int nPackage, bool bKeep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bHasLatest && nPackage != m_nLatestPackage) {
        // The previous package's last report: it is shown before this one.
        m_queKept.push_back(std::move(m_latest));
        m_latest = ProgressUpdate();
        m_bHasLatest = false;
    }
    if (m_bHasLatest) {
        Merge(m_latest, update);
    } else {
        m_latest = update;
        m_bHasLatest = true;
    }
    m_nLatestPackage = nPackage;
    if (bKeep) {
        m_queKept.push_back(std::move(m_latest));
        m_latest = ProgressUpdate();
        m_bHasLatest = false;
    }
    if (m_bTaskPending) return false;
    m_bTaskPending = true;
    return true;
}

CProgressCoalescer::Step CProgressCoalescer::Take(ULONGLONG ullNowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Step step;
    if (m_queKept.empty() && !m_bHasLatest) {
        m_bTaskPending = false;
        return step;
    }
    const ULONGLONG ullSince = ullNowMs - m_ullLastShowMs;
    if (m_bShown && ullNowMs >= m_ullLastShowMs && ullSince < kFrameIntervalMs) {
        // Too soon after the last frame: the task stays pending, so reports
        // arriving meanwhile post nothing.
        step.dwNextMs = static_cast<DWORD>(kFrameIntervalMs - ullSince);
        return step;
    }
    if (!m_queKept.empty()) {  // the oldest kept report first
        step.update = std::move(m_queKept.front());
        m_queKept.pop_front();
    } else {
        step.update = std::move(m_latest);
        m_latest = ProgressUpdate();
        m_bHasLatest = false;
    }
    step.bShow = true;
    m_bShown = true;
    m_ullLastShowMs = ullNowMs;
    if (!m_queKept.empty() || m_bHasLatest)
        step.dwNextMs = kFrameIntervalMs;
    else
        m_bTaskPending = false;
    return step;
}
