// Drawing of one frame with GDI+ into a 32-bit premultiplied-alpha surface,
// the format layered windows take. Internal to the toolkit.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <string>
#include <vector>

#include "toolkit/UILabel.h"
#include "toolkit/UIString.h"

class CPaintManagerUI;

// A decoded picture: top-down rows of premultiplied ARGB pixels.
struct CUiImage {
    int nWidth = 0;
    int nHeight = 0;
    std::vector<DWORD> vecPixels;
};

// Starts GDI+ once for the process. It is never shut down: windows on other
// threads may still draw while the process ends, and the end frees it anyway.
bool EnsureGdiplus();

// Decodes a PNG (or any format GDI+ reads). False for data GDI+ rejects.
bool DecodeImage(const std::vector<char>& vecData, CUiImage& image);

// Draws controls onto the frame of one paint manager.
class CUiCanvas {
public:
    CUiCanvas(Gdiplus::Graphics& graphics, CPaintManagerUI& manager);

    void FillRect(const RECT& rc, DWORD dwArgb);
    // Rounded rectangle; `szRound` are the corner radii in pixels.
    void FillRoundRect(const RECT& rc, SIZE szRound, DWORD dwArgb);
    // The image of that layout file name (or its variant for the manager's
    // scale), stretched to `rc`. A missing image draws nothing.
    void DrawImage(const RECT& rc, const CDuiString& strFile);
    // One line of text; `nFont` is a layout font id or -1 for the default.
    void DrawText(const RECT& rc, const std::wstring& strText, DWORD dwArgb, int nFont,
                  UiAlign align, UiAlign valign);

private:
    Gdiplus::Graphics& m_graphics;
    CPaintManagerUI& m_manager;
};
