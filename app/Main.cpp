// Process entry of autoupdate.exe: one start, one update run.
#include <windows.h>
#include <objbase.h>

#include <curl/curl.h>

#include "app/LanguageText.h"
#include "app/ShowStartWnd.h"
#include "app/UpdateRun.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/) {
    curl_global_init(CURL_GLOBAL_ALL);
    CoInitialize(nullptr);
    CPaintManagerUI::SetInstance(hInstance);
    SetupSkinPackage();

    // The language is fixed before any worker thread exists; afterwards the
    // catalogue is only read.
    CLanguageText::GetInstance()->m_nLanguage = ChooseLanguage(CPaintManagerUI::GetLangID());

    // The splash object is never freed: if the user closes the splash early,
    // the update run may still be touching it while the process ends, so it
    // must outlive every thread (the process's end reclaims it).
    CShowStartWnd* pSplash = new CShowStartWnd();
    pSplash->CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    // Nobody waits for the run: when it closes the splash the loops end, and
    // returning from here ends the process and any thread left.
    HANDLE hRun = CreateThread(nullptr, 0, UpdateThreadProc, pSplash, 0, nullptr);
    if (hRun != nullptr) CloseHandle(hRun);
    pSplash->ShowModal();
    CPaintManagerUI::MessageLoop();
    CoUninitialize();
    curl_global_cleanup();
    return 0;
}
