// The splash window: the product emblem, see-through around its circle,
// standing while the updater asks the service. It is the process's main
// window: destroying it posts the quit message that ends the process.
#pragma once

#include <atomic>
#include <string>

#include "toolkit/UIlib.h"

class CShowStartWnd : public WindowImplBase {
public:
    const char* GetWindowClassName() const override { return "ShowStartWnd"; }
    ~CShowStartWnd() override = default;
    void InitWindow() override;
    CDuiString GetSkinFile() override { return "ShowStart.xml"; }
    LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

    // Notes a close request (WM_CLOSE); handles nothing itself.
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

    // True from the moment the window is asked to close (or destroyed),
    // whoever asked; any thread. Destroying a layered window can take a
    // while (about 2 s under Wine), so the request itself counts.
    bool IsClosed() const { return m_bClosed; }
    const std::atomic<bool>* ClosedFlag() const { return &m_bClosed; }

    // Shows a line of text across the emblem (a wait that the user should
    // know of); any thread: the label is set on the window's own.
    void ShowStatus(const std::wstring& strText);

private:
    std::atomic<bool> m_bClosed{false};
};

// Hands the skin package (the executable's "ZIPRES" 104 resource) to the
// toolkit. A missing package is not reported here: the first window then
// fails to load its layout and the toolkit ends the process.
void SetupSkinPackage();
