#include "app/UpdateRun.h"

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "app/LanguageText.h"
#include "app/ShowStartWnd.h"
#include "install/DownLoadWnd.h"
#include "local/ClientDetection.h"
#include "local/Scoped.h"

HHOOK g_hHook = nullptr;

namespace {

// Message ids of the catalogue used by the run.
enum {
    kMsgClientRunning = 4,
    kMsgAnotherInstance = 5,
    kMsgQuestion = 8,
    kMsgNew = 9,
    kMsgExit = 10,
    kMsgTimeout = 11,
    kMsgDataError = 12,
};

std::string Text(int nId) { return CLanguageText::GetInstance()->GetText(nId); }

int ShowBox(const std::string& strText, UINT uType) {
    return MessageBoxA(nullptr, strText.c_str(), build::kProductName, uType);
}

void CloseSplash(CShowStartWnd* pSplash) {
    if (pSplash != nullptr) pSplash->PostMessageA(WM_CLOSE, 0, 0);
}

// Asks the upgrade question with the Cancel button relabelled "Exit".
bool AskUpgrade(const CAutoUpdate& update) {
    const std::string strQuestion = BuildUpgradeQuestion(update.GetCurVersion(), update.GetLastVersion());
    // A hook for this thread only: the box runs its loop on this thread.
    g_hHook = SetWindowsHookExA(WH_CBT, CBTHookProc, nullptr, GetCurrentThreadId());
    const int nAnswer = ShowBox(strQuestion, MB_OKCANCEL | MB_ICONQUESTION);
    if (g_hHook != nullptr) UnhookWindowsHookEx(g_hHook);
    g_hHook = nullptr;
    return nAnswer == IDOK;
}

// Downloads and installs on a worker while this thread runs the progress
// window's modal loop. Returns only after the worker has finished: if the
// user closes the window early, the worker still uses the window object,
// the parameter record and the context, so none of them may go before it.
void RunDownload(CAutoUpdate& update) {
    CDownLoadWnd wnd;
    wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    DownloadThreadParam param = {&update, &wnd};
    CAutoHandle hWorker(CreateThread(nullptr, 0, DownloadThreadProc, &param, 0, nullptr));
    if (!hWorker.IsValid()) {
        wnd.Close();  // without a worker nobody would ever close the window
    }
    wnd.ShowModal();
    if (hWorker.IsValid()) WaitForSingleObject(hWorker.Get(), INFINITE);
}

}  // namespace

std::string BuildUpgradeQuestion(const std::string& strCurVersion, const std::string& strLastVersion) {
    std::string strLast = strLastVersion;
    if (strCurVersion == strLastVersion) strLast += "(" + Text(kMsgNew) + ")";
    CDuiString strQuestion;
    strQuestion.Format(Text(kMsgQuestion).c_str(), strCurVersion.c_str(), strLast.c_str());
    return strQuestion.GetData();
}

LRESULT CALLBACK CBTHookProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_ACTIVATE) {
        HWND hBox = reinterpret_cast<HWND>(wParam);
        SetDlgItemTextA(hBox, IDCANCEL, Text(kMsgExit).c_str());
        return 0;
    }
    return CallNextHookEx(g_hHook, nCode, wParam, lParam);
}

DWORD WINAPI UpdateThreadProc(LPVOID lpParam) {
    CShowStartWnd* pSplash = static_cast<CShowStartWnd*>(lpParam);
    try {
        CAutoUpdate update;
        if (!update.CheckSingleInstance()) {
            ShowBox(Text(kMsgAnotherInstance), MB_OK | MB_ICONWARNING);
            CloseSplash(pSplash);
            return 0;
        }
        if (pSplash != nullptr) pSplash->ShowWindow(true, true);

        int nError = 0;
        if (update.QueryUpdate(&nError)) {
            if (update.IsClientRunning()) {
                ShowBox(Text(kMsgClientRunning), MB_OK | MB_ICONWARNING);
                CloseSplash(pSplash);
                return 0;
            }
            // No client yet (no readable version): a first installation asks nothing.
            if (update.GetCurVersion() != kNoClientVersion && !update.m_updateInfo.m_vecSections.empty() &&
                !AskUpgrade(update)) {
                CloseSplash(pSplash);
                return 0;
            }
            if (pSplash != nullptr) pSplash->ShowWindow(false, false);
            RunDownload(update);
        } else if (nError == CAutoUpdate::kQueryRequestFailed) {
            ShowBox(Text(kMsgTimeout), MB_OK | MB_ICONWARNING);
        } else if (nError == CAutoUpdate::kQueryAnswerUnusable) {
            ShowBox(Text(kMsgDataError), MB_OK | MB_ICONWARNING);
        }

        if (update.m_updateInfo.m_nState == CAutoUpdate::kStateNoticeOnly) {
            ShowBox(update.GetAskTip(), MB_OK | MB_ICONINFORMATION);
        } else {
            update.LaunchClient();
        }
    } catch (...) {
        // Nothing may unwind out of a thread; the run simply ends (out of memory).
    }
    CloseSplash(pSplash);
    return 0;
}
