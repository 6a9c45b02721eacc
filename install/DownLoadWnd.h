// The download progress window: one status line and a bar. It receives the
// HTTP client's reports on the download worker's thread and hands the
// resulting text and value to its own thread; the worker never touches a
// control.
#pragma once

#include <string>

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
    int OnProgress(const char* pszUrl, double dTotal, double dNow) override;

    CProgressUI* m_pProgress = nullptr;
    CControlUI* m_pDownLoadText = nullptr;
    int m_nPackageCount = 0;  // written by the download worker
    int m_nPackageIndex = 0;  // 0-based, written by the download worker

private:
    // Order numbers of the reports for the timing trace: the last one
    // received (download worker) and the newest one shown (window thread).
    unsigned m_nReportSeq = 0;
    unsigned m_nShownSeq = 0;
};

// What one report turns into: the label text (when bSetText) and the bar
// value (when bSetValue). Plain logic, shared by the window and its tests.
// The text is UTF-16, as the label draws it.
struct ProgressUpdate {
    bool bSetText = false;
    std::wstring strText;
    bool bSetValue = false;
    int nValue = 0;
};
ProgressUpdate ComputeProgressUpdate(const char* pszUrl, double dTotal, double dNow, int nPackageCount,
                                     int nPackageIndex);
