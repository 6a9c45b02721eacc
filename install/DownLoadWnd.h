// The download progress window: one status line and a bar. It receives the
// HTTP client's reports on the download worker's thread and hands the
// resulting text and value to its own thread; the worker never touches a
// control.
#pragma once

#include <atomic>
#include <string>

#include "install/ProgressCoalescer.h"
#include "service/HttpClient.h"
#include "toolkit/UIlib.h"

class CDownLoadWnd : public WindowImplBase, public CHttpClientCallback {
public:
    const char* GetWindowClassName() const override { return "DownLoadWnd"; }
    ~CDownLoadWnd() override = default;
    void InitWindow() override;
    CDuiString GetSkinFile() override { return "DownLoad.xml"; }
    // Enter and Escape are swallowed (answered 1) but the message still goes
    // on to the toolkit: neither key closes the window.
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;
    // Download worker: merges the report into the pending state and posts a
    // task to the window only when none is pending (see CProgressCoalescer).
    int OnProgress(const char* pszUrl, double dTotal, double dNow) override;
    // Download worker: the label says that the install waits for a file
    // another program holds; the next report replaces it.
    void ShowWaitingForFile();
    // Download worker: the label says that the package of pszUrl could not
    // be verified against the vendor's signature (NotVerifiedText); shown
    // like a failure, until the next package's reports replace it.
    void ShowNotVerified(const char* pszUrl);
    // Set once the window is asked to close (by the user, or by the worker
    // at its end): a download under way stops within a second; a commit
    // under way finishes first.
    bool IsCancelled() const { return m_bCancelled; }
    const std::atomic<bool>* CancelFlag() const { return &m_bCancelled; }

    CProgressUI* m_pProgress = nullptr;
    CControlUI* m_pDownLoadText = nullptr;
    int m_nPackageCount = 0;  // written by the download worker
    int m_nPackageIndex = 0;  // 0-based, written by the download worker

private:
    // Window thread: shows what the coalescer hands out now and arms the
    // timer for what it holds back.
    void ShowPendingProgress();
    // Download worker: a line of its own, kept on screen like a failure
    // until the next report replaces it.
    void ShowLine(const std::wstring& strText);

    std::atomic<bool> m_bCancelled{false};
    CProgressCoalescer m_coalescer;
    ProgressUpdate m_lastReport;  // the last report handed in (download worker)
    // Order numbers of the reports for the timing trace: the last one
    // received (download worker) and the newest one shown (window thread).
    unsigned m_nReportSeq = 0;
    unsigned m_nShownSeq = 0;
};

// What one report turns into (ProgressUpdate, see ProgressCoalescer.h).
// Plain logic, shared by the window and its tests.
// "Package <file> could not be verified" in the catalogue's language; the
// file is what follows "/update/" in the URL (the whole URL without it), as
// in the failure text.
std::wstring NotVerifiedText(const char* pszUrl);
ProgressUpdate ComputeProgressUpdate(const char* pszUrl, double dTotal, double dNow, int nPackageCount,
                                     int nPackageIndex);
