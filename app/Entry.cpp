#include "app/Entry.h"

#include <objbase.h>

#include <curl/curl.h>

#include "app/ShowStartWnd.h"
#include "app/UpdateRun.h"
#include "install/CommitGuard.h"
#include "local/LanguageText.h"
#include "local/RunTrace.h"
#include "toolkit/Scoped.h"
#include "service/NetworkWarmUp.h"
#include "service/WindowsRoots.h"

HANDLE StartUpdateRun(CShowStartWnd* pSplash) {
    return CreateThread(nullptr, 0, UpdateThreadProc, pSplash, 0, nullptr);
}

int UpdaterMain(HINSTANCE hInstance, RunStarter pfnStartRun) {
    runtrace::Mark('B', 0);
    curl_global_init(CURL_GLOBAL_ALL);
    CoInitialize(nullptr);
    CPaintManagerUI::SetInstance(hInstance);
    SetupSkinPackage();

    // The language is fixed before any worker thread exists; afterwards the
    // catalogue is only read.
    CLanguageText::GetInstance()->m_nLanguage = ChooseLanguage(CPaintManagerUI::GetLangID());

    // The first worker: the first request's slow preparations go on while
    // the splash is built.
    CNetworkWarmUp warmUp;

    // The splash object is never freed: when the process ends without waiting
    // for the run (below), the run may still hold it.
    CShowStartWnd* pSplash = new CShowStartWnd();
    pSplash->CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    runtrace::Mark('B', 1);
    CAutoHandle hRun(pfnStartRun(pSplash));
    // Without a run nobody would ever close the splash: close it now, so the
    // loops below end and the process ends with 0.
    if (!hRun.IsValid()) pSplash->Close();
    pSplash->ShowModal();
    CPaintManagerUI::MessageLoop();

    // The splash is gone: the run has closed it as its last step, or the user
    // has closed it while the run may still be inside libcurl or a TLS
    // handshake. The library clean-up below and the CRT's exit handlers
    // (OpenSSL's among them) must never run beside it, so they run only once
    // the run has ended. A run still busy after the wait (a slow query, an
    // unanswered question) is not waited for: the process ends here, with
    // exit code 0 and without any clean-up. The run starts nothing once its
    // splash is closed (UpdateThreadProc), so nothing is lost.
    // The one exception is a commit of packages under way: it is waited for,
    // however long it takes, and none starts after it (CommitGuard.h).
    // A run that watches the client it started (an upgrade) closed the
    // splash itself and is waited for to its end: the watch, and a rollback
    // with its message, are bounded by their own waits.
    if (hRun.IsValid() && WaitForSingleObject(hRun.Get(), RunWatchesClient() ? INFINITE : kRunEndWaitMs) != WAIT_OBJECT_0) {
        commitguard::CloseForExit();
        TerminateProcess(GetCurrentProcess(), 0);  // ending its own process does not return
        ExitProcess(0);
    }
    CoUninitialize();
    curl_global_cleanup();
    if (warmUp.Finished()) CloseWindowsRoots();
    return 0;
}
