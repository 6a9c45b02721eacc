// Windows built from layouts, on a real (virtual) display: size and pictures
// per DPI, layered style, caption dragging, the modal loop, closing from
// another thread, and the hand-over of work to the window's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/UIlib.h"

using namespace toolkit_test;

namespace {

// A layout window like the updater's: sets its DPI and centres itself once
// built; counts its WM_DESTROY and may post the quit message there.
class CTestWnd : public WindowImplBase {
public:
    CTestWnd(const char* pszSkin, int nDpi, bool bQuitOnDestroy = false)
        : m_strSkin(pszSkin), m_nDpi(nDpi), m_bQuitOnDestroy(bQuitOnDestroy) {}

    // The counters are public so that a test can still read them after the window itself is gone.
    int m_nDestroyCount = 0;
    int m_nInitCount = 0;

protected:
    const char* GetWindowClassName() const override { return "ToolkitTestWnd"; }
    CDuiString GetSkinFile() override { return m_strSkin.c_str(); }
    // The DPI comes first because the window's size follows it; centring earlier would place the
    // window by its old size.
    void InitWindow() override {
        ++m_nInitCount;
        m_pm.SetDPI(m_nDpi);
        CenterWindow();
    }
    // The quit message goes to the thread's queue, not to the window, so it outlives the window.
    // Setting bHandled to FALSE leaves the message to the normal processing that follows.
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) override {
        ++m_nDestroyCount;
        if (m_bQuitOnDestroy) PostQuitMessage(0);
        bHandled = FALSE;
        return 0;
    }

private:
    std::string m_strSkin;
    int m_nDpi;
    bool m_bQuitOnDestroy;
};

// The two colours are far apart in red and green (0xE0 against 0x10, 0x10 against 0xC0), well
// beyond what NearColour tolerates.
const DWORD kRed = 0xFFE01010;
const DWORD kGreen = 0xFF10C020;

// A package whose splash picture and its 150 % variant differ in colour, so
// a frame shows which one was drawn. Kept for the life of the process, as
// the toolkit requires.
void UseColourPackage() {
    // Built once, on the first call. Later calls only point the toolkit back to it, which is
    // needed because other tests switch to the program's own package.
    static const std::vector<char> s_vecZip = MakeZip({
        {"ShowStart.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Window size=\"150,150\" caption=\"0,0,0,150\" bktrans=\"true\">"
         "<VerticalLayout bkimage=\"file='SplashScreen.png'\" /></Window>"},
        {"SplashScreen.png", MakeSolidPng(150, 150, kRed)},
        {"SplashScreen@150.png", MakeSolidPng(225, 225, kGreen)},
    });
    CPaintManagerUI::SetInstance(GetModuleHandleA(nullptr));
    CPaintManagerUI::SetResourceType(UILIB_ZIPRESOURCE);
    CPaintManagerUI::SetResourceZip(s_vecZip.data(), static_cast<unsigned>(s_vecZip.size()), nullptr);
}

// Compares all four bytes, alpha included, and allows each to differ by 3, which leaves room for
// rounding when a picture is scaled. 0xE0 against 0xDD passes, 0xE0 against 0xDC does not.
bool NearColour(DWORD a, DWORD b) {
    for (int nShift = 0; nShift < 32; nShift += 8) {
        int d = static_cast<int>((a >> nShift) & 0xFF) - static_cast<int>((b >> nShift) & 0xFF);
        if (d < -3 || d > 3) return false;
    }
    return true;
}

SIZE WindowSize(HWND hWnd) {
    RECT rc = {};
    GetWindowRect(hWnd, &rc);
    return {rc.right - rc.left, rc.bottom - rc.top};
}

// Dispatches what is queued for this thread.
void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Taking WM_QUIT out of the queue would hide it from the caller, so it is posted again
        // with its exit code. The loop must then stop, or it would fetch the same message for
        // ever.
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// WM_NCHITTEST carries screen coordinates, hence the conversion. Sent to a window of the calling
// thread, it runs the window procedure at once, so no pumping is needed.
LRESULT HitTest(HWND hWnd, POINT ptClient) {
    ClientToScreen(hWnd, &ptClient);
    return SendMessageA(hWnd, WM_NCHITTEST, 0, MAKELPARAM(ptClient.x, ptClient.y));
}

POINT Centre(const RECT& rc) { return {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}; }

}  // namespace

TEST(ToolkitWindow, SplashSizeAndPictureFollowTheDpi) {
    UseColourPackage();
    struct Case {
        int nDpi;
        DWORD dwColour;
    };
    // 144 DPI (150 %) has its own picture; 216 DPI (225 %) has none and gets
    // the plain one, scaled.
    for (const Case& c : {Case{96, kRed}, Case{144, kGreen}, Case{216, kRed}}) {
        CTestWnd wnd("ShowStart.xml", c.nDpi);
        ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
        SIZE sz = WindowSize(wnd.GetHWND());
        // MulDiv rounds to the nearest whole number: 96 DPI gives 150, 144 gives 225, and 216
        // gives 337.5, rounded to 338.
        int nWant = MulDiv(150, c.nDpi, 96);
        EXPECT_EQ(sz.cx, nWant) << c.nDpi;
        EXPECT_EQ(sz.cy, nWant) << c.nDpi;
        if (c.nDpi == 144) {
            EXPECT_EQ(sz.cx, 225);
        }
        DWORD dwPixel = 0;
        // The middle and two points three pixels in from opposite corners. A picture left at its
        // own 150 pixels in a larger window would miss the last point.
        for (POINT pt : {POINT{nWant / 2, nWant / 2}, POINT{3, 3}, POINT{nWant - 4, nWant - 4}}) {
            ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(pt.x, pt.y, &dwPixel));
            EXPECT_TRUE(NearColour(dwPixel, c.dwColour))
                << c.nDpi << " dpi at " << pt.x << "," << pt.y << ": " << std::hex << dwPixel;
        }
        EXPECT_EQ(wnd.m_nInitCount, 1);
        // The window is destroyed before the object that handles its messages goes out of scope.
        DestroyWindow(wnd.GetHWND());
    }
}

TEST(ToolkitWindow, LayeredToolWindowWithoutFrame) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("ShowStart.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    LONG_PTR nStyle = GetWindowLongPtrA(hWnd, GWL_STYLE);
    LONG_PTR nExStyle = GetWindowLongPtrA(hWnd, GWL_EXSTYLE);
    EXPECT_TRUE(nExStyle & WS_EX_LAYERED);
    EXPECT_TRUE(nExStyle & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(nStyle & WS_POPUP);
    // WS_POPUPWINDOW asks for WS_BORDER, which is one of the bits in WS_CAPTION. The test
    // therefore also demands that the border requested at creation has been taken away.
    EXPECT_EQ(nStyle & (WS_CAPTION | WS_THICKFRAME), 0);
    RECT rcClient;
    GetClientRect(hWnd, &rcClient);
    SIZE sz = WindowSize(hWnd);
    // A client rectangle always starts at 0,0, so its right and bottom are its width and height.
    EXPECT_EQ(rcClient.right, sz.cx) << "window and client area coincide";
    EXPECT_EQ(rcClient.bottom, sz.cy);
    char szClass[64] = {};
    GetClassNameA(hWnd, szClass, sizeof(szClass));
    EXPECT_STREQ(szClass, "ToolkitTestWnd");
    EXPECT_FALSE(IsWindowVisible(hWnd)) << "created hidden";

    // The real logo: see-through outside the circle, opaque in it.
    DWORD dwPixel = 0;
    ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(2, 2, &dwPixel));
    // Alpha is the top byte of the pixel: 0 is fully transparent, 0xFF fully opaque.
    EXPECT_EQ(dwPixel >> 24, 0u) << "corner";
    ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(75, 75, &dwPixel));
    EXPECT_EQ(dwPixel >> 24, 0xFFu) << "centre";
    DestroyWindow(hWnd);
}

TEST(ToolkitWindow, CentredInTheWorkArea) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    RECT rc;
    GetWindowRect(hWnd, &rc);
    MONITORINFO mi = {};
    // GetMonitorInfoA fails unless the size of the structure is filled in first.
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST), &mi));
    // Compares the left margin with the right one. They may differ by 1 because an odd remainder
    // cannot be halved: 699 free pixels split into 349 and 350.
    EXPECT_LE(abs((rc.left - mi.rcWork.left) - (mi.rcWork.right - rc.right)), 1);
    EXPECT_LE(abs((rc.top - mi.rcWork.top) - (mi.rcWork.bottom - rc.bottom)), 1);
    DestroyWindow(hWnd);
}

TEST(ToolkitWindow, CaptionHitTestSparesTheProgressBar) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    // The control positions are read anew for each DPI, so the test points move along with the
    // scaled layout.
    for (int nDpi : {96, 144}) {
        CTestWnd wnd("DownLoad.xml", nDpi);
        HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
        ASSERT_NE(hWnd, nullptr);
        CControlUI* pLabel = wnd.m_pm.FindControl("downloadtext");
        CControlUI* pBar = wnd.m_pm.FindControl("progress");
        ASSERT_TRUE(pLabel && pBar);
        // HTCAPTION makes Windows drag the window from that point, which is how a window without a
        // title bar can be moved.
        EXPECT_EQ(HitTest(hWnd, {40, 40}), HTCAPTION) << nDpi << " background";
        EXPECT_EQ(HitTest(hWnd, Centre(pLabel->GetPos())), HTCAPTION) << nDpi << " label";
        // The bar must answer HTCLIENT, so a press on it does not start a drag.
        EXPECT_EQ(HitTest(hWnd, Centre(pBar->GetPos())), HTCLIENT) << nDpi << " progress bar";
        DestroyWindow(hWnd);
    }
}

TEST(ToolkitWindow, CloseFromAnotherThreadEndsShowModal) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    std::atomic<bool> bPosted{false};
    // The worker only posts the message, since a window can be destroyed only by the thread that
    // created it. The wait is limited to 2000 * 5 ms, about ten seconds; after that it posts
    // anyway, so the test does not hang in ShowModal waiting for a close that never comes.
    std::thread worker([&] {
        // Wait until the modal loop shows the window, then close it as the
        // download worker does.
        for (int i = 0; i < 2000 && !IsWindowVisible(hWnd); ++i) Sleep(5);
        bPosted = wnd.PostMessageA(WM_CLOSE, 0, 0);
    });
    UINT nRet = wnd.ShowModal();
    // Joined before the result is read and before the locals that the worker captured by reference
    // go away.
    worker.join();
    EXPECT_TRUE(bPosted);
    EXPECT_EQ(nRet, 0u);
    EXPECT_FALSE(IsWindow(hWnd));
    // The object must forget its handle, because Windows may give the same value to another window
    // later.
    EXPECT_EQ(wnd.GetHWND(), nullptr);
    EXPECT_EQ(wnd.m_nDestroyCount, 1);
    EXPECT_FALSE(wnd.PostMessageA(WM_CLOSE)) << "nothing to post to any more";
}

TEST(ToolkitWindow, DestroyPostsExactlyOneQuit) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("ShowStart.xml", 96, /*bQuitOnDestroy=*/true);
    ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
    // Closed before the modal loop has begun: the code given here must still come out of
    // ShowModal.
    wnd.Close(IDCANCEL);
    EXPECT_EQ(wnd.ShowModal(), static_cast<UINT>(IDCANCEL));
    EXPECT_EQ(wnd.m_nDestroyCount, 1);
    // The modal loop leaves the quit message to the outer loop.
    int nQuits = 0;
    MSG msg;
    // Besides counting, this empties the queue, so that no quit message is left to end the loop of
    // a later test.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) ++nQuits;
        else DispatchMessageA(&msg);
    }
    EXPECT_EQ(nQuits, 1);
}

TEST(ToolkitWindow, QuitDuringModalLoopIsPassedOn) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("ShowStart.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    // Posted before the loop starts. The 7 is an arbitrary code that must reach the outer loop
    // unchanged.
    PostQuitMessage(7);
    wnd.ShowModal();
    EXPECT_TRUE(IsWindow(hWnd)) << "the loop ended on the quit message, not by destruction";
    MSG msg;
    // GetMessageA returns 0 only for WM_QUIT. It also removes the message, so the next test begins
    // without it.
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0) << "WM_QUIT is still there";
    EXPECT_EQ(msg.wParam, 7u);
    DestroyWindow(hWnd);
}

TEST(ToolkitWindow, UiTasksRunOnTheWindowThreadInOrder) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
    auto* pBar = static_cast<CProgressUI*>(wnd.m_pm.FindControl("progress"));
    CControlUI* pLabel = wnd.m_pm.FindControl("downloadtext");
    ASSERT_TRUE(pBar && pLabel);
    const DWORD dwUiThread = GetCurrentThreadId();
    std::vector<int> vecOrder;     // touched only on the window's thread
    std::atomic<int> nWrongThread{0};
    std::thread worker([&] {
        for (int i = 1; i <= 50; ++i) {
            // The number is captured by value because the loop moves on before the task runs. The
            // rest is captured by reference, which works because these locals outlive both the
            // worker and the modal loop.
            wnd.PostUiTask([&, i] {
                if (GetCurrentThreadId() != dwUiThread) ++nWrongThread;
                vecOrder.push_back(i);
                pBar->SetValue(i * 2);
                CDuiString str;
                str.Format("step %d", i);
                pLabel->SetText(str);
            });
        }
        // Queued behind the 50 tasks on the same route, so if the order holds, all of them have
        // run before the window closes.
        wnd.PostUiTask([&] { wnd.Close(); });
    });
    wnd.ShowModal();
    worker.join();
    EXPECT_EQ(nWrongThread.load(), 0);
    ASSERT_EQ(vecOrder.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(vecOrder[i], i + 1);
    // The last task set 50 * 2. The controls are read after the window has closed, so the test
    // counts on them living as long as wnd.
    EXPECT_EQ(pBar->GetValue(), 100);
    EXPECT_EQ(pLabel->GetText(), "step 50");
}

TEST(ToolkitWindow, QueuedTasksAreFreedWhenTheWindowGoes) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("ShowStart.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    // Clears the messages left from creation, so that what follows concerns only the task posted
    // here.
    Pump();
    bool bRan = false;
    // The shared value is a marker inside the task: once the test drops its own reference, the
    // weak pointer expires exactly when the last copy of the task is destroyed.
    auto pQueued = std::make_shared<int>(1);
    std::weak_ptr<int> wpQueued = pQueued;
    wnd.PostUiTask([pQueued, &bRan] { bRan = true; });
    pQueued.reset();
    EXPECT_FALSE(wpQueued.expired()) << "held by the queue until its turn";
    // No message is pumped between posting and destroying, so the task never gets its turn and
    // must be freed unrun.
    DestroyWindow(hWnd);
    EXPECT_TRUE(wpQueued.expired()) << "dropped with the window";

    auto pLate = std::make_shared<int>(2);
    std::weak_ptr<int> wpLate = pLate;
    wnd.PostUiTask([pLate, &bRan] { bRan = true; });
    pLate.reset();
    EXPECT_TRUE(wpLate.expired()) << "posting to a destroyed window frees the task";
    // Gives a task that was wrongly kept one more chance to run, so that the check of bRan means
    // something.
    Pump();
    EXPECT_FALSE(bRan);
}

namespace {

// The flags are atomic because the watcher and the window's thread both touch them. pWnd is not,
// so it has to be set before the thread starts.
struct CHandleWatch {
    CWindowWnd* pWnd;
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bDestroying{false};  // set just before DestroyWindow
    std::atomic<bool> bSawNull{false};
    std::atomic<bool> bNullTooEarly{false};
};

// Waits for the window's handle to read null, as a worker does that checks
// whether its window still exists. Nothing in the loop but the read itself
// tells the compiler that the handle may change.
DWORD WINAPI WatchHandle(LPVOID pParam) {
    auto* pWatch = static_cast<CHandleWatch*>(pParam);
    pWatch->bStarted = true;
    while (pWatch->pWnd->GetHWND() != nullptr) {
    }
    // bDestroying is raised before DestroyWindow is called, so reading null while it is still
    // false means that the handle vanished from a live window.
    pWatch->bNullTooEarly = !pWatch->bDestroying;
    pWatch->bSawNull = true;
    return 0;
}

}  // namespace

// Workers read the handle (PostMessageA, ShowWindow, IsWindow) while the
// window's thread clears it at destruction: a worker must see it go.
TEST(ToolkitWindow, OtherThreadsSeeTheHandleCleared) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("ShowStart.xml", 96);
    HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    ASSERT_NE(hWnd, nullptr);
    CHandleWatch watch;
    watch.pWnd = &wnd;
    HANDLE hWatcher = CreateThread(nullptr, 0, WatchHandle, &watch, 0, nullptr);
    ASSERT_NE(hWatcher, nullptr);
    while (!watch.bStarted) Sleep(1);
    // Gives the watcher time to read the handle many times while it is valid, so the change
    // happens in the middle of its loop.
    Sleep(100);  // the watcher is in its loop
    // Must precede DestroyWindow; the other way round, the watcher could see null first and report
    // it as too early.
    watch.bDestroying = true;
    DestroyWindow(hWnd);
    // The watcher uses watch and wnd from this function's stack, so it has to be over, one way or
    // the other, before the function returns.
    const bool bEnded = WaitForSingleObject(hWatcher, 5000) == WAIT_OBJECT_0;
    if (!bEnded) TerminateThread(hWatcher, 1);  // it would spin for ever
    CloseHandle(hWatcher);
    EXPECT_TRUE(bEnded && watch.bSawNull) << "the worker never saw the window go";
    EXPECT_FALSE(watch.bNullTooEarly) << "the worker took a live window for gone";
    EXPECT_FALSE(wnd.PostMessageA(WM_NULL)) << "no post to a destroyed window";
}

TEST(ToolkitWindow, SetTextAndValueRedrawTheLayeredWindow) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
    // Draws what is outstanding from creation, so the frame counter read below starts from a
    // settled state.
    Pump();
    auto* pBar = static_cast<CProgressUI*>(wnd.m_pm.FindControl("progress"));
    ASSERT_NE(pBar, nullptr);
    RECT rcBar = pBar->GetPos();
    // A point a quarter of the way along the bar: outside the filled part at the start, inside it
    // at 60 percent.
    POINT pt = {rcBar.left + (rcBar.right - rcBar.left) / 4, (rcBar.top + rcBar.bottom) / 2};
    DWORD dwBefore = 0, dwAfter = 0;
    ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(pt.x, pt.y, &dwBefore));
    int nFrames = wnd.m_pm.GetFrameCount();
    pBar->SetValue(50);
    pBar->SetValue(60);  // both changes land in one frame
    Pump();
    EXPECT_EQ(wnd.m_pm.GetFrameCount(), nFrames + 1);
    ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(pt.x, pt.y, &dwAfter));
    EXPECT_NE(dwBefore, dwAfter) << "the filled part covers the first quarter";
    DestroyWindow(wnd.GetHWND());
}

// The status line is white text on a dark background: some of its pixels
// must come out light, whether or not the layout's font is installed.
// Frames start from the window's picture as drawn once: a frame after
// changes that were undone is the first frame pixel for pixel, and a new
// picture is drawn anew, not taken from what was kept.
TEST(ToolkitWindow, FramesAreWholeOnTheKeptPictureAndFollowANewOne) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
    Pump();
    RECT rc;
    ASSERT_TRUE(GetClientRect(wnd.GetHWND(), &rc));
    // Copies the whole client area row by row. A pixel that cannot be read counts as 0, so the
    // snapshots have equal length and can be compared directly.
    auto frame = [&wnd, &rc]() {
        std::vector<DWORD> vec;
        for (int y = 0; y < rc.bottom; ++y)
            for (int x = 0; x < rc.right; ++x) {
                DWORD dw = 0;
                wnd.m_pm.GetRenderedPixel(x, y, &dw);
                vec.push_back(dw);
            }
        return vec;
    };
    const std::vector<DWORD> first = frame();
    auto* pBar = static_cast<CProgressUI*>(wnd.m_pm.FindControl("progress"));
    CControlUI* pText = wnd.m_pm.FindControl("downloadtext");
    ASSERT_NE(pBar, nullptr);
    ASSERT_NE(pText, nullptr);
    // Taken from the control and not written out here, so that putting it back restores exactly
    // what the first frame showed.
    const std::wstring strText = pText->GetTextW();
    pBar->SetValue(100);
    // A long run of wide letters covers as much of the label as possible, so leftovers from it
    // would be easy to find.
    pText->SetText(L"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    Pump();
    // Without this, a toolkit that never redrew anything would pass the comparison that follows.
    EXPECT_NE(frame(), first);
    pBar->SetValue(0);
    pText->SetText(strText);
    Pump();
    EXPECT_EQ(frame(), first) << "nothing of the changed frame may stay behind";

    CControlUI* pRoot = wnd.m_pm.FindControl("background");
    ASSERT_NE(pRoot, nullptr);
    // The window's picture is replaced by a plain colour. If the kept picture were used again, the
    // pixel below would show the old background instead of pure green.
    pRoot->SetBkImage("");
    pRoot->SetBkColor(0xFF00FF00);
    Pump();
    DWORD dw = 0;
    ASSERT_TRUE(wnd.m_pm.GetRenderedPixel(3, 3, &dw));
    EXPECT_EQ(dw, 0xFF00FF00u);
    DestroyWindow(wnd.GetHWND());
}

TEST(ToolkitWindow, LabelTextIsDrawn) {
    ASSERT_TRUE(UseSkinPackageFromResources());
    CTestWnd wnd("DownLoad.xml", 96);
    ASSERT_NE(wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW), nullptr);
    CControlUI* pLabel = wnd.m_pm.FindControl("downloadtext");
    ASSERT_NE(pLabel, nullptr);
    // Pumps first, so the text set just before is drawn by the time the label's area is counted.
    auto countLight = [&] {
        Pump();
        const RECT rc = pLabel->GetPos();
        int nLight = 0;
        for (int y = rc.top; y < rc.bottom; ++y)
            for (int x = rc.left; x < rc.right; ++x) {
                DWORD dw = 0;
                // All three colour channels must exceed 200, so a bright but coloured pixel does
                // not count as white text.
                if (wnd.m_pm.GetRenderedPixel(x, y, &dw) && ((dw >> 16) & 0xFF) > 200 &&
                    ((dw >> 8) & 0xFF) > 200 && (dw & 0xFF) > 200)
                    ++nLight;
            }
        return nLight;
    };
    pLabel->SetText("");
    // The empty label gives the baseline: with no light pixels in the background, those counted
    // next must come from the letters.
    EXPECT_EQ(countLight(), 0);
    pLabel->SetText("Downloading......");
    EXPECT_GT(countLight(), 20);
    DestroyWindow(wnd.GetHWND());
}
