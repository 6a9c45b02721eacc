#include "install/DownLoadWnd.h"

#include "local/LanguageText.h"
#include "local/RunTrace.h"

namespace {

enum { kMsgDownload = 2, kMsgFailure = 3, kMsgProgress = 6, kMsgDownloading = 7, kMsgWaitingForFile = 14,
       kMsgNotVerified = 16 };

constexpr UINT_PTR kProgressTimer = 1;

// Milliseconds of the performance counter. GetTickCount64 may advance in
// steps of 10-16 ms, as coarse as the frame interval it would have to time.
ULONGLONG NowMs() {
    static const LONGLONG s_llFreq = [] {
        LARGE_INTEGER freq;
        return QueryPerformanceFrequency(&freq) && freq.QuadPart > 0 ? freq.QuadPart : 1000;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart / s_llFreq * 1000 + now.QuadPart % s_llFreq * 1000 / s_llFreq);
}

std::string Text(int nId) { return CLanguageText::GetInstance()->GetText(nId); }
std::wstring TextW(int nId) { return CLanguageText::GetInstance()->GetTextW(nId); }

// The name a failure line gives a package: what follows "/update/".
std::string PackageNameOfUrl(const char* pszUrl) {
    std::string strName = pszUrl != nullptr ? pszUrl : "";
    const size_t nPos = strName.find("/update/");
    if (nPos != std::string::npos) strName = strName.substr(nPos + 8);
    return strName;
}

}  // namespace

std::wstring NotVerifiedText(const char* pszUrl) {
    std::wstring strText = TextW(kMsgNotVerified);
    const size_t nAt = strText.find(L"%s");
    // The name is ANSI text from the service's answer, put in as it is.
    if (nAt != std::wstring::npos) strText.replace(nAt, 2, uitext::AnsiToWide(PackageNameOfUrl(pszUrl)));
    return strText;
}

ProgressUpdate ComputeProgressUpdate(const char* pszUrl, double dTotal, double dNow, int nPackageCount,
                                     int nPackageIndex) {
    ProgressUpdate update;
    if (pszUrl != nullptr && dTotal == -1.0 && dNow == -1.0) {
        const std::string strName = PackageNameOfUrl(pszUrl);
        update.bSetText = true;
        // The name is ANSI text from the service's answer, the words around
        // it are catalogue text: each is read in its own code page.
        update.strText =
            TextW(kMsgDownload) + L" " + uitext::AnsiToWide(strName) + L" " + TextW(kMsgFailure);
        return update;
    }
    if (dTotal == 0.0) return update;  // size not announced yet
    CDuiString strText;
    strText.Format(Text(kMsgProgress).c_str(), nPackageCount, nPackageIndex + 1,
                   dNow * (1.0 / 1024) * (1.0 / 1024), dTotal * (1.0 / 1024) * (1.0 / 1024));
    update.bSetText = true;
    update.strText = CatalogueTextToWide(strText.Str());  // catalogue text with numbers
    const double dPercent = dNow / dTotal * 100;
    // Truncated toward zero first, then checked: 100.4 % shows a full bar.
    // The bar takes 0..100 only; anything beyond (a server sending more than
    // it announced) leaves it where it was. The first test keeps the
    // conversion defined (no NaN, nothing outside int).
    if (dPercent > -1.0 && dPercent < 101.0) {
        const int nPercent = static_cast<int>(dPercent);
        if (nPercent >= 0 && nPercent <= 100) {
            update.bSetValue = true;
            update.nValue = nPercent;
        }
    }
    return update;
}

void CDownLoadWnd::InitWindow() {
    m_pProgress = nullptr;
    m_pDownLoadText = nullptr;
    m_pProgress = dynamic_cast<CProgressUI*>(m_pm.FindControl("progress"));
    m_pDownLoadText = m_pm.FindControl("downloadtext");
    if (m_pDownLoadText != nullptr) m_pDownLoadText->SetText(TextW(kMsgDownloading) + L"......");
    m_pm.SetDPI(CDPI::GetMainMonitorDPI());
    if (runtrace::Enabled()) m_pm.SetFrameObserver([this]() { runtrace::Mark('P', m_nShownSeq); });
    CenterWindow();
}

LRESULT CDownLoadWnd::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM /*lParam*/, bool& bHandled) {
    if (uMsg == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_ESCAPE)) return 1;
    if (uMsg == WM_CLOSE) m_bCancelled = true;
    if (uMsg == WM_TIMER && wParam == kProgressTimer) {
        KillTimer(GetHWND(), kProgressTimer);
        ShowPendingProgress();
        bHandled = true;
    }
    return 0;
}

int CDownLoadWnd::OnProgress(const char* pszUrl, double dTotal, double dNow) {
    ProgressUpdate update = ComputeProgressUpdate(pszUrl, dTotal, dNow, m_nPackageCount, m_nPackageIndex);
    if (!update.bSetText && !update.bSetValue) return 0;
    // libcurl often reports the same numbers twice in a row; a repeat
    // changes nothing on the screen and would only wait for a frame.
    if (update.bSetText == m_lastReport.bSetText && update.strText == m_lastReport.strText &&
        update.bSetValue == m_lastReport.bSetValue && update.nValue == m_lastReport.nValue)
        return 0;
    m_lastReport = update;
    update.nSeq = ++m_nReportSeq;
    runtrace::Mark('R', update.nSeq);
    // A failure report (the URL given) is shown even when the next package's
    // reports follow at once.
    const bool bFailure = pszUrl != nullptr;
    // Runs on the download worker: the controls are set on the window's own
    // thread. A window already gone simply drops the task; its coalescer then
    // stays pending and nothing is posted any more.
    if (m_coalescer.Submit(update, m_nPackageIndex, bFailure)) PostUiTask([this]() { ShowPendingProgress(); });
    return 0;
}

void CDownLoadWnd::ShowWaitingForFile() { ShowLine(TextW(kMsgWaitingForFile)); }

void CDownLoadWnd::ShowNotVerified(const char* pszUrl) { ShowLine(NotVerifiedText(pszUrl)); }

void CDownLoadWnd::ShowLine(const std::wstring& strText) {
    ProgressUpdate update;
    update.bSetText = true;
    update.strText = strText;
    m_lastReport = update;
    update.nSeq = ++m_nReportSeq;
    if (m_coalescer.Submit(update, m_nPackageIndex, /*bKeep=*/true)) PostUiTask([this]() { ShowPendingProgress(); });
}

void CDownLoadWnd::ShowPendingProgress() {
    const CProgressCoalescer::Step step = m_coalescer.Take(NowMs());
    if (step.bShow) {
        m_nShownSeq = step.update.nSeq;
        if (step.update.bSetText && m_pDownLoadText != nullptr) m_pDownLoadText->SetText(step.update.strText);
        if (step.update.bSetValue && m_pProgress != nullptr) m_pProgress->SetValue(step.update.nValue);
    }
    // SetTimer on a window that is going fails, and the rest is dropped with it.
    if (step.dwNextMs != 0) SetTimer(GetHWND(), kProgressTimer, step.dwNextMs, nullptr);
}
