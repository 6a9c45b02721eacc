// Windows of the toolkit.
//
// CWindowWnd is a thin owner of one Win32 window on the thread that creates
// it: registration of its class, the window procedure, the modal loop, and the
// hand-over of work from other threads (PostUiTask). WindowImplBase adds the
// layout: the window is built from a skin file, sized, drawn and hit-tested by
// its paint manager.
//
// Threads: every method except GetHWND, PostMessageA, PostUiTask and Close
// must be called on the window's own thread. ShowWindow is also safe from
// another thread (Win32 forwards it to the window's thread). The handle is
// cleared on the window's thread when the window is destroyed, so a reader on
// another thread sees either the live handle or null.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "toolkit/UIDialogBuilder.h"
#include "toolkit/UIManager.h"
#include "toolkit/UIString.h"

class CDPI {
public:
    // DPI of the primary monitor (96 = 100 %). Real values need a DPI-aware
    // process (the executable's manifest declares it); otherwise 96.
    static int GetMainMonitorDPI();
};

class CWindowWnd {
public:
    CWindowWnd();
    // Destroying the object while its window exists detaches the window from
    // it first (and destroys the window when on its thread).
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // Creates the window (hidden) on the calling thread. Null on failure.
    HWND CreateDuiWindow(HWND hwndParent, const char* pstrWindowName, DWORD dwStyle = 0,
                         DWORD dwExStyle = 0);
    // Shows the window and dispatches the calling thread's messages until the
    // window is destroyed. A WM_QUIT met on the way ends the loop and is posted
    // again for the outer loop. Returns the wParam of the last WM_CLOSE.
    UINT ShowModal();
    void ShowWindow(bool bShow = true, bool bTakeFocus = true);
    // Centres over the owner, or in the work area of the window's monitor when
    // there is none; kept inside that work area.
    void CenterWindow();
    bool PostMessageA(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessageA(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Asks the window to close (posts WM_CLOSE with nRet); any thread.
    void Close(UINT nRet = IDOK);

    // Runs `task` on the window's thread, in posting order, from any thread.
    // The task is dropped (and freed) when the window does not exist yet or
    // any more, or is destroyed before the task's turn; an exception thrown by
    // a task is swallowed there.
    void PostUiTask(std::function<void()> task);

protected:
    virtual const char* GetWindowClassName() const = 0;
    virtual UINT GetClassStyle() const;
    // Called by CreateDuiWindow before the window exists: may change the
    // styles and give the initial size. False cancels the creation.
    virtual bool OnPreCreate(DWORD& dwStyle, DWORD& dwExStyle, SIZE& szWindow);
    virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // The last message of the window (after WM_NCDESTROY); the handle is gone.
    virtual void OnFinalMessage(HWND hWnd);

    // Written on the window's thread (creation, destruction), read from any.
    std::atomic<HWND> m_hWnd{nullptr};

private:
    bool RegisterWindowClass();
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void RunUiTasks(HWND hWnd);
    void DropUiTasks();

    UINT m_nModalResult = 0;
    // PostUiTask's queue. m_hTaskWnd mirrors m_hWnd under the lock, so a
    // worker never posts to a window that has gone.
    std::mutex m_taskMutex;
    HWND m_hTaskWnd = nullptr;
    std::deque<std::function<void()>> m_queTasks;
};

// The message filter: sees every message of the window first.
class IMessageFilterUI {
public:
    virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) = 0;

protected:
    ~IMessageFilterUI() = default;
};

// A window built from a layout. The caller's style loses its caption and
// border (the layout draws the whole window); a layout with bktrans="true"
// gives a layered window with per-pixel alpha. If the layout cannot be
// loaded the process shows an error box and ends with exit code 1.
class WindowImplBase : public CWindowWnd, public IMessageFilterUI, public IDialogBuilderCallback {
public:
    WindowImplBase();
    ~WindowImplBase() override;

    // Folder of the skin files in the package; "" is its root.
    virtual CDuiString GetSkinFolder();
    virtual CDuiString GetSkinFile() = 0;
    // Called once on the window's thread after the layout is built and the
    // window exists (still hidden).
    virtual void InitWindow();
    // WM_DESTROY. Set bHandled to FALSE to let the toolkit's processing run too.
    virtual LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    // Sees every message first; set bHandled to stop it there.
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;
    // Controls for element names the toolkit does not know; none by default.
    CControlUI* CreateControl(const char* pstrClass) override;

    CPaintManagerUI m_pm;

protected:
    bool OnPreCreate(DWORD& dwStyle, DWORD& dwExStyle, SIZE& szWindow) override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    virtual LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnNcHitTest(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
};
