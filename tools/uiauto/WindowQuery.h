// Read-only questions about other processes' windows, for the UI automation
// helper. Texts are read with the UTF-16 calls; a window that does not answer
// within the time limit reads as empty, so a hung program cannot hang us.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct WindowInfo {
    HWND hwnd = nullptr;
    std::wstring strClass;
    std::wstring strCaption;
    RECT rect = {};
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    DWORD dwPid = 0;
    int nId = 0;  // control id (children only)
    bool bVisible = false;
};

std::vector<HWND> VisibleTopLevelWindows();
std::vector<HWND> ChildWindows(HWND hParent);  // all descendants, in Z order
WindowInfo DescribeWindow(HWND hwnd);
std::wstring ReadWindowText(HWND hwnd);  // WM_GETTEXT, cross-process safe

// Class names compare without regard to case, as Windows registers them.
bool SameClass(const std::wstring& a, const std::wstring& b);

// First visible top-level window of that class (and caption, when given).
HWND FindTopLevel(const std::wstring& cls, const std::wstring* pCaption);

// Identifies the standard icon (error, question, warning, information) shown
// by a message box's icon control by comparing its pixels on the screen with
// each standard icon drawn over the same background. Empty when the control
// is covered, not yet painted or shows something else.
std::string IdentifyStandardIcon(HWND hIconControl);
