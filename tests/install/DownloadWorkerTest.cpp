// The download worker's start and end, without any transfer: the checks of
// the window, and the close it always posts.
#include <gtest/gtest.h>

#include "app/AutoUpdate.h"
#include "app/UpdateRun.h"
#include "install/DownLoadWnd.h"
#include "tests/toolkit/ToolkitTestSupport.h"

namespace {

// Dispatches this thread's messages until the window is gone or time is up.
bool PumpUntilDestroyed(HWND hWnd, DWORD dwMs) {
    const ULONGLONG end = GetTickCount64() + dwMs;
    MSG msg;
    while (IsWindow(hWnd) && GetTickCount64() < end) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(10);
    }
    return !IsWindow(hWnd);
}

}  // namespace

TEST(DownloadWorker, EmptyListClosesTheWindowAtOnce) {
    ASSERT_TRUE(toolkit_test::UseSkinPackageFromResources());
    CDownLoadWnd wnd;
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    CAutoUpdate update;
    update.m_updateInfo.m_vecSections.clear();
    DownloadThreadParam param = {&update, &wnd};
    EXPECT_EQ(DownloadThreadProc(&param), 0u);  // run on this thread: nothing to fetch
    EXPECT_EQ(wnd.m_nPackageCount, 0);
    EXPECT_TRUE(PumpUntilDestroyed(hWnd, 5000)) << "the worker posts WM_CLOSE";
    // The window is gone now: a worker started late downloads nothing.
    update.m_updateInfo.m_vecSections.push_back("https://localhost:1/update/a_1.zip");
    EXPECT_FALSE(update.DownloadPackages(&wnd));
    EXPECT_FALSE(update.DownloadPackages(nullptr));
    EXPECT_EQ(wnd.m_nPackageCount, 0);
}

TEST(DownloadWorker, IncompleteParameterDoesNothing) {
    CAutoUpdate update;
    DownloadThreadParam missingWindow = {&update, nullptr};
    DownloadThreadParam missingContext = {nullptr, nullptr};
    EXPECT_EQ(DownloadThreadProc(nullptr), 0u);
    EXPECT_EQ(DownloadThreadProc(&missingWindow), 0u);
    EXPECT_EQ(DownloadThreadProc(&missingContext), 0u);
}
