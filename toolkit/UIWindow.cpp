/*
 * Ties a C++ object to a Win32 window, routes its messages, and provides a base for windows drawn
 * from a layout file. CreateDuiWindow passes the object to WndProc, which stores it in the
 * window's user data at WM_NCCREATE and hands messages to HandleMessage until WM_NCDESTROY cuts
 * the link. Other threads submit work through PostUiTask; its queue is guarded by m_taskMutex and
 * emptied on the window's thread. WindowImplBase loads the layout before the window exists,
 * attaches the paint manager at WM_CREATE and offers it the messages its own handlers leave over.
 */
#include "toolkit/UIWindow.h"

#include <string>
#include <utility>

#include "toolkit/UIString.h"

// Worker threads read the handle without a lock; on both targets that must
// be a plain load, never a hidden lock.
static_assert(std::atomic<HWND>::is_always_lock_free, "window handles are read lock-free");

namespace {

// Posted when PostUiTask queues into an empty queue.
UINT TaskMessage() {
    // A registered message number cannot collide with the WM_USER or WM_APP numbers a window may
    // use for itself.
    static const UINT s_uMsg = RegisterWindowMessageA("KestrovaToolkit.UiTask");
    return s_uMsg;
}

// The window cannot exist without its layout, and the caller has no way to
// go on without its window: tell the user and end, as the toolkit always has.
[[noreturn]] void FailLayout(const CDuiString& strFile) {
    std::wstring strText = L"\u52A0\u8F7D\u8D44\u6E90\u6587\u4EF6\u5931\u8D25\uFF1A";  // 加载资源文件失败：
    strText += uitext::AnsiToWide(strFile.Str());
    MessageBoxW(nullptr, strText.c_str(), L"Duilib", MB_ICONERROR);
    ExitProcess(1);
}

}  // namespace

int CDPI::GetMainMonitorDPI() {
    HDC hdc = GetDC(nullptr);
    // 96 DPI is Windows' 100 % scale, used here when the screen gives no answer.
    if (!hdc) return 96;
    int nDPI = GetDeviceCaps(hdc, LOGPIXELSX);
    ReleaseDC(nullptr, hdc);
    return nDPI > 0 ? nDPI : 96;
}

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
    HWND hWnd = m_hWnd;
    if (hWnd && IsWindow(hWnd)) {
        // The object is going: later messages must not reach it.
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        DropUiTasks();
        // Only the thread that created a window can destroy it; from another thread the window
        // stays behind and gets default handling. As the link is already cut, neither
        // HandleMessage nor OnFinalMessage runs for this DestroyWindow.
        if (GetWindowThreadProcessId(hWnd, nullptr) == GetCurrentThreadId()) DestroyWindow(hWnd);
    }
}

UINT CWindowWnd::GetClassStyle() const { return CS_DBLCLKS; }

bool CWindowWnd::OnPreCreate(DWORD&, DWORD&, SIZE&) { return true; }

bool CWindowWnd::RegisterWindowClass() {
    HINSTANCE hInst = CPaintManagerUI::GetInstance();
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    // A class name is registered once per module, so the style given by the first window of that
    // name holds for the later ones.
    if (GetClassInfoExA(hInst, GetWindowClassName(), &wc)) return true;
    wc.cbSize = sizeof(wc);
    wc.style = GetClassStyle();
    wc.lpfnWndProc = &CWindowWnd::WndProc;
    wc.hInstance = hInst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = GetWindowClassName();
    return RegisterClassExA(&wc) != 0;
}

HWND CWindowWnd::CreateDuiWindow(HWND hwndParent, const char* pstrWindowName, DWORD dwStyle,
                                 DWORD dwExStyle) {
    // One window at a time per object; WM_NCDESTROY clears the handle, after which a new one can
    // be created.
    if (m_hWnd) return nullptr;
    if (!RegisterWindowClass()) return nullptr;
    SIZE szWindow = {CW_USEDEFAULT, CW_USEDEFAULT};
    if (!OnPreCreate(dwStyle, dwExStyle, szWindow)) return nullptr;
    // WM_NCCREATE and WM_CREATE arrive in WndProc before this call returns, so m_hWnd is set and
    // OnCreate has run by then. `this` travels as lpCreateParams.
    return CreateWindowExA(dwExStyle, GetWindowClassName(), pstrWindowName ? pstrWindowName : "",
                           dwStyle, 0, 0, szWindow.cx, szWindow.cy, hwndParent, nullptr,
                           CPaintManagerUI::GetInstance(), this);
}

// Runs a nested message loop until the window is gone and returns the wParam of the last WM_CLOSE
// that reached CWindowWnd::HandleMessage, so Close(2) normally yields 2. The result is read after
// the window's end: OnFinalMessage must not delete an object shown this way.
UINT CWindowWnd::ShowModal() {
    HWND hWnd = m_hWnd;
    if (!hWnd) return 0;
    HWND hOwner = GetWindow(hWnd, GW_OWNER);
    ::ShowWindow(hWnd, SW_SHOWNORMAL);
    if (hOwner) EnableWindow(hOwner, FALSE);
    MSG msg;
    // Tests the saved handle, because m_hWnd is null once the window is destroyed.
    while (IsWindow(hWnd)) {
        BOOL bRet = GetMessageA(&msg, nullptr, 0, 0);
        if (bRet == 0) {
            // GetMessageA has taken the WM_QUIT that was meant for the thread's outer loop, so it
            // is posted again.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (bRet == -1) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (hOwner) {
        EnableWindow(hOwner, TRUE);
        SetFocus(hOwner);
    }
    return m_nModalResult;
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    HWND hWnd = m_hWnd;  // read once: another thread may clear it meanwhile
    if (!hWnd) return;
    ::ShowWindow(hWnd, bShow ? (bTakeFocus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

void CWindowWnd::CenterWindow() {
    if (!m_hWnd) return;
    RECT rcWnd;
    if (!GetWindowRect(m_hWnd, &rcWnd)) return;
    int cx = rcWnd.right - rcWnd.left;
    int cy = rcWnd.bottom - rcWnd.top;
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    RECT rcArea;
    if (GetMonitorInfoA(MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &mi))
        rcArea = mi.rcWork;
    else
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcArea, 0);
    RECT rcCenter = rcArea;
    HWND hOwner = GetWindow(m_hWnd, GW_OWNER);
    if (hOwner && IsWindowVisible(hOwner) && !IsIconic(hOwner)) GetWindowRect(hOwner, &rcCenter);
    // An owner from 100 to 900 and a window 300 wide give x = 100 + (800 - 300) / 2 = 350.
    int x = rcCenter.left + ((rcCenter.right - rcCenter.left) - cx) / 2;
    int y = rcCenter.top + ((rcCenter.bottom - rcCenter.top) - cy) / 2;
    if (x + cx > rcArea.right) x = rcArea.right - cx;
    if (y + cy > rcArea.bottom) y = rcArea.bottom - cy;
    // Left and top are corrected last, so a window larger than the work area keeps its top left
    // corner in view and runs over at the right or bottom.
    if (x < rcArea.left) x = rcArea.left;
    if (y < rcArea.top) y = rcArea.top;
    SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool CWindowWnd::PostMessageA(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    HWND hWnd = m_hWnd;
    return hWnd && ::PostMessageA(hWnd, uMsg, wParam, lParam) != FALSE;
}

LRESULT CWindowWnd::SendMessageA(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    HWND hWnd = m_hWnd;
    return hWnd ? ::SendMessageA(hWnd, uMsg, wParam, lParam) : 0;
}

// Posted, not sent: the call returns before the window closes. nRet becomes the modal result.
void CWindowWnd::Close(UINT nRet) { PostMessageA(WM_CLOSE, nRet, 0); }

void CWindowWnd::PostUiTask(std::function<void()> task) {
    if (!task) return;
    std::deque<std::function<void()>> queDropped;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // The handle is null before WM_NCCREATE and after DropUiTasks; a task posted then is
        // discarded.
        if (!m_hTaskWnd) return;
        bool bWasEmpty = m_queTasks.empty();
        m_queTasks.push_back(std::move(task));
        // One message carries every task queued until it is handled.
        if (bWasEmpty && !::PostMessageA(m_hTaskWnd, TaskMessage(), 0, 0)) queDropped.swap(m_queTasks);
    }
    // queDropped frees its tasks here, outside the lock: their captures may
    // run arbitrary destructors.
}

void CWindowWnd::RunUiTasks(HWND hWnd) {
    std::deque<std::function<void()>> queTasks;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // Taking the whole queue lets the tasks run without the lock. A task may call PostUiTask
        // itself, which finds an empty queue and posts a message for the next round.
        queTasks.swap(m_queTasks);
    }
    for (auto& task : queTasks) {
        // A task may destroy the window (and with it this object): check the
        // handle, not a member, and drop the rest.
        if (!IsWindow(hWnd)) break;
        try {
            task();
        } catch (...) {
        }
    }
}

void CWindowWnd::DropUiTasks() {
    std::deque<std::function<void()>> queDropped;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // Clearing the handle under the same lock keeps PostUiTask from adding a task after the
        // drop. The dropped tasks are freed once the lock is released.
        m_hTaskWnd = nullptr;
        queDropped.swap(m_queTasks);
    }
}

LRESULT CWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_CLOSE) m_nModalResult = static_cast<UINT>(wParam);
    return DefWindowProcA(m_hWnd, uMsg, wParam, lParam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

LRESULT CALLBACK CWindowWnd::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* pThis = nullptr;
    // Messages that come earlier, such as WM_GETMINMAXINFO, find no object yet and get default
    // handling.
    if (uMsg == WM_NCCREATE) {
        auto* pCreate = reinterpret_cast<CREATESTRUCTA*>(lParam);
        pThis = static_cast<CWindowWnd*>(pCreate->lpCreateParams);
        pThis->m_hWnd = hWnd;
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
        std::lock_guard<std::mutex> lock(pThis->m_taskMutex);
        pThis->m_hTaskWnd = hWnd;
    } else {
        pThis = reinterpret_cast<CWindowWnd*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    }
    if (!pThis) return DefWindowProcA(hWnd, uMsg, wParam, lParam);

    if (uMsg == TaskMessage()) {
        pThis->RunUiTasks(hWnd);
        return 0;
    }
    LRESULT lRes = 0;
    // No exception may unwind into the system's dispatcher.
    try {
        lRes = pThis->HandleMessage(uMsg, wParam, lParam);
    } catch (...) {
        lRes = DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
    // The last message a window receives. The link, the tasks and m_hWnd are cleared before
    // OnFinalMessage, and pThis is not touched after it, so an override may delete the object.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        pThis->DropUiTasks();
        pThis->m_hWnd = nullptr;
        try {
            pThis->OnFinalMessage(hWnd);
        } catch (...) {
        }
    }
    return lRes;
}

// ---- WindowImplBase ----

WindowImplBase::WindowImplBase() = default;
WindowImplBase::~WindowImplBase() = default;

CDuiString WindowImplBase::GetSkinFolder() { return CDuiString(); }

void WindowImplBase::InitWindow() {}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // FALSE lets WM_DESTROY go on to the paint manager.
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool&) { return 0; }

CControlUI* WindowImplBase::CreateControl(const char*) { return nullptr; }

bool WindowImplBase::OnPreCreate(DWORD& dwStyle, DWORD& dwExStyle, SIZE& szWindow) {
    CDuiString strFile = GetSkinFolder();
    // Folder "skin" and file "main.xml" become "skin\main.xml"; a folder that already ends in
    // either slash gets no second one.
    if (!strFile.IsEmpty() && strFile.Str().back() != '\\' && strFile.Str().back() != '/')
        strFile += "\\";
    strFile += GetSkinFile();
    // Loaded before the window is created because the layered style and the initial size below
    // come from the layout.
    if (!m_pm.LoadLayout(strFile, this)) FailLayout(strFile);
    // The layout draws the whole window, so there is no frame or title bar.
    dwStyle &= ~(WS_CAPTION | WS_THICKFRAME);
    if (m_pm.IsLayered()) dwExStyle |= WS_EX_LAYERED;
    SIZE sz = m_pm.GetScaledInitSize();
    if (sz.cx > 0 && sz.cy > 0) szWindow = sz;
    return true;
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // Attached first, so that an InitWindow override works with a manager that already has its
    // window.
    m_pm.AttachWindow(m_hWnd);
    InitWindow();
    bHandled = TRUE;
    return 0;
}

LRESULT WindowImplBase::OnNcHitTest(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
    // The words are signed: on a monitor left of the primary one, 0xFF38 means -200, not 65336.
    POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    ScreenToClient(m_hWnd, &pt);
    bHandled = TRUE;
    // HTCAPTION makes the system drag the window by this area as by a title bar.
    return m_pm.IsCaptionPoint(pt) ? HTCAPTION : HTCLIENT;
}

LRESULT WindowImplBase::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    bool bFiltered = false;
    // A derived class gets each message first and can stop it here. After that come the On...
    // handlers, then the paint manager, then the base class.
    LRESULT lRes = MessageHandler(uMsg, wParam, lParam, bFiltered);
    if (bFiltered) return lRes;

    BOOL bHandled = TRUE;
    switch (uMsg) {
        case WM_CREATE: lRes = OnCreate(uMsg, wParam, lParam, bHandled); break;
        case WM_DESTROY: lRes = OnDestroy(uMsg, wParam, lParam, bHandled); break;
        case WM_NCHITTEST: lRes = OnNcHitTest(uMsg, wParam, lParam, bHandled); break;
        default: bHandled = FALSE; break;
    }
    if (bHandled) return lRes;
    if (uMsg == WM_NCDESTROY) m_pm.DetachWindow();
    if (m_pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}
