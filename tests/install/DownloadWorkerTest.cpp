// The download worker's start and end, without any transfer: the checks of
// the window, and the close it always posts. And the window under a burst of
// reports from another thread: what it finally paints.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/AutoUpdate.h"
#include "install/DownLoadWnd.h"
#include "install/Download.h"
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

// The worker reports much faster than frames are painted. Whatever is merged
// away, the last report of a finished package, a failure text and the very
// last report reach the screen, and the label and the bar end on the last.
TEST(DownloadWindow, BurstOfReportsPaintsEveryPackageEndAndTheFailure) {
    ASSERT_TRUE(toolkit_test::UseSkinPackageFromResources());
    CDownLoadWnd wnd;
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    ASSERT_NE(wnd.m_pDownLoadText, nullptr);
    ASSERT_NE(wnd.m_pProgress, nullptr);
    std::vector<std::wstring> vecPainted;  // the label text of every frame
    wnd.m_pm.SetFrameObserver([&]() { vecPainted.push_back(wnd.m_pDownLoadText->GetTextW()); });

    const double kTotal = 8.0 * 1024 * 1024;
    const int kReports = 3000;
    const char* kFailedUrl = "https://localhost:1/update/second_1.zip";
    // Package 1 completes, package 2 fails half-way, package 3 completes.
    wnd.m_nPackageCount = 3;
    std::thread worker([&]() {
        for (int nPackage = 0; nPackage < 3; ++nPackage) {
            wnd.m_nPackageIndex = nPackage;
            const int nLast = nPackage == 1 ? kReports / 2 : kReports;
            for (int i = 0; i <= nLast; ++i) wnd.OnProgress(nullptr, kTotal, kTotal * i / kReports);
            if (nPackage == 1) wnd.OnProgress(kFailedUrl, -1.0, -1.0);
        }
    });
    const std::wstring strFirstEnd = ComputeProgressUpdate(nullptr, kTotal, kTotal, 3, 0).strText;
    const std::wstring strFailure = ComputeProgressUpdate(kFailedUrl, -1.0, -1.0, 3, 1).strText;
    const std::wstring strLastEnd = ComputeProgressUpdate(nullptr, kTotal, kTotal, 3, 2).strText;

    const ULONGLONG end = GetTickCount64() + 20000;
    MSG msg;
    bool bDone = false;
    while (!bDone && GetTickCount64() < end) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        bDone = !vecPainted.empty() && vecPainted.back() == strLastEnd;
        if (!bDone) Sleep(5);
    }
    worker.join();
    EXPECT_TRUE(bDone) << "the last report never reached the screen";
    EXPECT_EQ(wnd.m_pDownLoadText->GetTextW(), strLastEnd);
    EXPECT_EQ(wnd.m_pProgress->GetValue(), 100);
    // In order: the first package's end, the failure, the last package's end.
    size_t nNext = 0;
    const std::wstring vecMust[] = {strFirstEnd, strFailure, strLastEnd};
    for (const std::wstring& str : vecPainted) {
        if (nNext < 3 && str == vecMust[nNext]) ++nNext;
    }
    EXPECT_EQ(nNext, 3u) << "first text never painted: #" << nNext;
    wnd.m_pm.SetFrameObserver(nullptr);
    DestroyWindow(hWnd);
}
