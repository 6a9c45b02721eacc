// The paint manager: one per window. It owns the window's control tree, keeps
// the window-level settings of the layout (size, caption, transparency, fonts),
// applies the DPI scale, draws frames and answers hit tests.
//
// Its static half holds the process-wide settings: the module instance, where
// layouts and images are read from, the user's UI language. These are set once
// at start-up, before any window exists; reading resources is safe from any
// thread afterwards.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/UIControl.h"
#include "toolkit/UIString.h"

class IDialogBuilderCallback;
struct CUiImage;
class CUiSurface;
class CUiFrameCache;

// A Font element of a layout. Sizes are pixels at 100 %.
struct CUiFontInfo {
    std::wstring strName;
    int nSize = 12;
    bool bBold = false;
    bool bUnderline = false;
    bool bItalic = false;
};

// Resource types of SetResourceType.
enum UiResourceType {
    UILIB_FILE = 1,
    UILIB_ZIP = 2,
    UILIB_RESOURCE = 3,
    UILIB_ZIPRESOURCE = 4,  // a ZIP package held in the executable's resources
};

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // ---- process-wide settings ----
    static void SetInstance(HINSTANCE hInst);
    // The module set by SetInstance, else the executable.
    static HINSTANCE GetInstance();
    // Folder of the instance's module, with a trailing backslash.
    static CDuiString GetInstancePath();
    static void SetResourcePath(const char* pstrPath);
    static CDuiString GetResourcePath();
    static void SetResourceType(int nType);
    static int GetResourceType();
    static void SetResourceDll(HINSTANCE hInst);
    // The module whose resources hold the skin package: the instance unless set.
    static HINSTANCE GetResourceDll();
    // Hands over the skin package. The block is not copied: it must stay valid
    // and unchanged for the rest of the process (a locked resource does).
    // Layouts and images are read from it from then on; a null block or one
    // that is no ZIP archive leaves no package. Without a package, files
    // below the resource path are read only when the resource type is
    // UILIB_FILE; with any other type nothing is found.
    static void SetResourceZip(const void* pData, unsigned int nSize, const char* pszPassword);
    static bool HasResourceZip();
    // Reads a layout or image by its name in the package (or below the
    // resource path when there is no package and the type is UILIB_FILE).
    // False when it is missing.
    static bool LoadResourceData(const char* pstrName, std::vector<char>& vecData);
    static bool ResourceExists(const char* pstrName);
    // The user's UI language, taken once at the first call.
    static unsigned short GetLangID();
    // Dispatches messages of the calling thread until WM_QUIT.
    static void MessageLoop();

    // ---- the layout ----
    // Builds the control tree and window settings from a layout. False (and
    // nothing changed) when the layout is missing or malformed.
    bool LoadLayout(const char* pstrFile, IDialogBuilderCallback* pCallback = nullptr);
    CControlUI* GetRoot() const { return m_pRoot.get(); }
    // Replaces the tree (for layouts built in code); takes ownership.
    void SetRoot(std::unique_ptr<CControlUI> pRoot);
    CControlUI* FindControl(const char* pstrName) const;
    // The deepest visible control at a client point, or null.
    CControlUI* FindControl(POINT pt) const;

    // Window element settings, at 100 %.
    SIZE GetInitSize() const { return m_szInitWindowSize; }
    RECT GetCaptionRect() const { return m_rcCaption; }
    bool IsLayered() const { return m_bLayered; }
    bool IsGdiplusText() const { return m_bGdiplusText; }
    int GetTextRenderingHint() const { return m_nTextRenderingHint; }
    // One attribute of the layout's Window element (value in UTF-8).
    void SetWindowAttribute(const char* pstrName, const char* pstrValue);
    // Font ids as the layout gives them; the default font answers for -1 and
    // for unknown ids.
    void AddFont(int nId, const CUiFontInfo& font, bool bDefault);
    CUiFontInfo GetFontInfo(int nId) const;

    // ---- scale ----
    // Sets the DPI (96 = 100 %): lengths are scaled by dpi/96 and images come
    // from their variant for the scale when the package has one. Resizes the
    // attached window to the scaled layout size and redraws it.
    void SetDPI(int nDPI);
    int GetDPI() const { return m_nDPI; }
    // Scale in percent, dpi * 100 / 96 (150 at 144 DPI).
    int GetScale() const { return m_nDPI * 100 / 96; }
    int ScaleValue(int n) const { return MulDiv(n, m_nDPI, 96); }
    RECT ScaleRect(const RECT& rc) const;
    SIZE GetScaledInitSize() const;
    // The package name drawn for a layout image at the current scale:
    // "name@150.png" at 150 % when the package holds it, else the name itself.
    CDuiString ResolveImageName(const char* pstrFile) const;
    // The decoded image for a layout image name (resolved for the scale); null
    // when it is missing or cannot be decoded. Cached per manager.
    const CUiImage* GetImage(const char* pstrFile);

    // ---- the window ----
    // Ties the manager to its window (on the window's thread), lays the tree
    // out for the client area and draws the first frame.
    void AttachWindow(HWND hWnd);
    void DetachWindow();
    HWND GetPaintWindow() const { return m_hWnd; }
    // Lays the tree out in a client area of that size (no window needed).
    void DoLayout(int cx, int cy);
    // The caption test of WM_NCHITTEST: a client point inside the caption area
    // that is not over a non-static control.
    bool IsCaptionPoint(POINT ptClient) const;
    // Requests a redraw; frames are drawn on the window's thread, coalesced.
    void Invalidate();
    // Requests a new layout and a redraw (visibility or size changes).
    void NeedUpdate();
    // Lays out if needed and draws a frame now (layered windows get it through
    // UpdateLayeredWindow). Window thread only.
    void Render();
    // Window messages the manager answers (size, paint, its redraw request).
    bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);
    // A pixel of the last frame as premultiplied ARGB; false outside it.
    bool GetRenderedPixel(int x, int y, DWORD* pArgb) const;
    // Number of frames drawn so far.
    int GetFrameCount() const { return m_nFrames; }
    // Called on the window's thread after each frame has reached the screen.
    void SetFrameObserver(std::function<void()> fnObserver) { m_fnFrameObserver = std::move(fnObserver); }

private:
    // Lays out if needed and draws the tree into the frame buffer.
    bool DrawFrame();

    HWND m_hWnd = nullptr;
    std::unique_ptr<CControlUI> m_pRoot;
    SIZE m_szInitWindowSize = {};
    RECT m_rcCaption = {};
    bool m_bLayered = false;
    bool m_bGdiplusText = false;
    int m_nTextRenderingHint = 0;
    int m_nDPI = 96;
    std::map<int, CUiFontInfo> m_mapFonts;
    CUiFontInfo m_defaultFont;
    std::map<std::string, std::unique_ptr<CUiImage>> m_mapImages;
    std::unique_ptr<CUiSurface> m_pSurface;
    std::unique_ptr<CUiFrameCache> m_pFrameCache;
    bool m_bRenderPosted = false;
    bool m_bNeedLayout = true;
    RECT m_rcDirty = {};        // the rows the last frame changed
    bool m_bWholeFrame = false;  // the next frame goes to the screen whole
    int m_nFrames = 0;
    std::function<void()> m_fnFrameObserver;
};
