#include "toolkit/UIManager.h"

#include <cstring>
#include <new>

#include "toolkit/UIAttr.h"
#include "toolkit/UIDialogBuilder.h"
#include "toolkit/UIRender.h"
#include "toolkit/UIResource.h"

namespace {

// Posted to the window to draw a frame once several changes have been made.
// A registered message cannot collide with the messages of derived windows.
UINT RenderMessage() {
    static const UINT s_uMsg = RegisterWindowMessageA("KestrovaToolkit.Render");
    return s_uMsg;
}

}  // namespace

// The frame buffer: a top-down 32-bit DIB selected into a memory DC, which is
// what UpdateLayeredWindow and BitBlt read from.
class CUiSurface {
public:
    CUiSurface() = default;
    ~CUiSurface() { Free(); }
    CUiSurface(const CUiSurface&) = delete;
    CUiSurface& operator=(const CUiSurface&) = delete;

    bool Ensure(int cx, int cy) {
        if (m_hdc && cx == m_cx && cy == m_cy) return true;
        Free();
        BITMAPINFO bmi = {};
        bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
        bmi.bmiHeader.biWidth = cx;
        bmi.bmiHeader.biHeight = -cy;  // top-down rows
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        void* pBits = nullptr;
        m_hBitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
        if (!m_hBitmap || !pBits) {
            Free();
            return false;
        }
        m_hdc = CreateCompatibleDC(nullptr);
        if (!m_hdc) {
            Free();
            return false;
        }
        m_hOld = SelectObject(m_hdc, m_hBitmap);
        m_pBits = static_cast<DWORD*>(pBits);
        m_cx = cx;
        m_cy = cy;
        return true;
    }

    void Free() {
        if (m_hdc) {
            SelectObject(m_hdc, m_hOld);
            DeleteDC(m_hdc);
        }
        if (m_hBitmap) DeleteObject(m_hBitmap);
        m_hdc = nullptr;
        m_hBitmap = nullptr;
        m_hOld = nullptr;
        m_pBits = nullptr;
        m_cx = m_cy = 0;
    }

    HDC GetDC() const { return m_hdc; }
    DWORD* GetBits() const { return m_pBits; }
    int Width() const { return m_cx; }
    int Height() const { return m_cy; }

private:
    HDC m_hdc = nullptr;
    HBITMAP m_hBitmap = nullptr;
    HGDIOBJ m_hOld = nullptr;
    DWORD* m_pBits = nullptr;
    int m_cx = 0;
    int m_cy = 0;
};

// What a frame starts from: pixels kept from frame to frame, and the root's
// background as last drawn (see DrawFrame).
class CUiFrameCache {
public:
    struct Key {
        int cx = 0;
        int cy = 0;
        int nDPI = 0;
        DWORD dwClear = 0;
        DWORD dwBkColor = 0;
        CDuiString strBkImage;
        bool bPainted = false;
        bool operator==(const Key& o) const {
            return cx == o.cx && cy == o.cy && nDPI == o.nDPI && dwClear == o.dwClear && dwBkColor == o.dwBkColor &&
                   strBkImage == o.strBkImage && bPainted == o.bPainted;
        }
    };

    // The frame's pixels for that size, the backdrop drawn for `key` in them
    // when there is one (*pbRestored). Null without memory.
    DWORD* Start(const Key& key, bool* pbRestored) {
        *pbRestored = false;
        const size_t nPixels = static_cast<size_t>(key.cx) * key.cy;
        try {
            if (m_vecFrame.size() != nPixels) m_vecFrame.assign(nPixels, 0);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (m_bHasBackdrop && m_key == key) {
            memcpy(m_vecFrame.data(), m_vecBackdrop.data(), nPixels * sizeof(DWORD));
            *pbRestored = true;
        }
        return m_vecFrame.data();
    }

    // Keeps the rows of a frame that holds only the background for `key`.
    void KeepBackdrop(const Key& key, const Gdiplus::BitmapData& data) {
        m_bHasBackdrop = false;
        try {
            m_vecBackdrop.resize(static_cast<size_t>(key.cx) * key.cy);
            m_key = key;
        } catch (const std::bad_alloc&) {
            return;  // every frame then draws its background itself
        }
        for (int y = 0; y < key.cy; ++y)
            memcpy(&m_vecBackdrop[static_cast<size_t>(y) * key.cx],
                   static_cast<const BYTE*>(data.Scan0) + static_cast<INT_PTR>(y) * data.Stride,
                   static_cast<size_t>(key.cx) * sizeof(DWORD));
        m_bHasBackdrop = true;
    }

private:
    std::vector<DWORD> m_vecFrame;
    bool m_bHasBackdrop = false;
    Key m_key;
    std::vector<DWORD> m_vecBackdrop;
};

CPaintManagerUI::CPaintManagerUI() : m_pSurface(new CUiSurface), m_pFrameCache(new CUiFrameCache) {}

CPaintManagerUI::~CPaintManagerUI() = default;

// ---- process-wide settings ----

void CPaintManagerUI::SetInstance(HINSTANCE hInst) { CUiResources::Instance().SetInstance(hInst); }
HINSTANCE CPaintManagerUI::GetInstance() { return CUiResources::Instance().GetInstance(); }

CDuiString CPaintManagerUI::GetInstancePath() {
    char szPath[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(GetInstance(), szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return CDuiString();
    std::string str(szPath, n);
    size_t nSlash = str.find_last_of("\\/");
    return CDuiString(nSlash == std::string::npos ? std::string() : str.substr(0, nSlash + 1));
}

void CPaintManagerUI::SetResourcePath(const char* pstrPath) {
    std::string str = pstrPath ? pstrPath : "";
    if (!str.empty() && str.back() != '\\' && str.back() != '/') str += '\\';
    CUiResources::Instance().SetPath(str);
}

CDuiString CPaintManagerUI::GetResourcePath() { return CUiResources::Instance().GetPath(); }
void CPaintManagerUI::SetResourceType(int nType) { CUiResources::Instance().SetType(nType); }
int CPaintManagerUI::GetResourceType() { return CUiResources::Instance().GetType(); }
void CPaintManagerUI::SetResourceDll(HINSTANCE hInst) { CUiResources::Instance().SetResourceDll(hInst); }
HINSTANCE CPaintManagerUI::GetResourceDll() { return CUiResources::Instance().GetResourceDll(); }

void CPaintManagerUI::SetResourceZip(const void* pData, unsigned int nSize, const char* pszPassword) {
    CUiResources::Instance().SetZip(pData, nSize, pszPassword);
}

bool CPaintManagerUI::HasResourceZip() { return CUiResources::Instance().HasZip(); }

bool CPaintManagerUI::LoadResourceData(const char* pstrName, std::vector<char>& vecData) {
    return pstrName && CUiResources::Instance().Load(pstrName, vecData);
}

bool CPaintManagerUI::ResourceExists(const char* pstrName) {
    return pstrName && CUiResources::Instance().Exists(pstrName);
}

unsigned short CPaintManagerUI::GetLangID() {
    static const LANGID s_langId = GetUserDefaultUILanguage();
    return s_langId;
}

void CPaintManagerUI::MessageLoop() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// ---- the layout ----

bool CPaintManagerUI::LoadLayout(const char* pstrFile, IDialogBuilderCallback* pCallback) {
    std::vector<char> vecXml;
    if (!LoadResourceData(pstrFile, vecXml)) return false;
    std::unique_ptr<CControlUI> pRoot =
        CDialogBuilder::Create(vecXml.data(), vecXml.size(), this, pCallback);
    if (!pRoot) return false;
    SetRoot(std::move(pRoot));
    return true;
}

void CPaintManagerUI::SetRoot(std::unique_ptr<CControlUI> pRoot) {
    m_pRoot = std::move(pRoot);
    if (m_pRoot) m_pRoot->SetManager(this, nullptr);
    NeedUpdate();
}

CControlUI* CPaintManagerUI::FindControl(const char* pstrName) const {
    if (!m_pRoot || !pstrName) return nullptr;
    return m_pRoot->FindControlByName(pstrName);
}

CControlUI* CPaintManagerUI::FindControl(POINT pt) const {
    return m_pRoot ? m_pRoot->FindControlAt(pt) : nullptr;
}

void CPaintManagerUI::SetWindowAttribute(const char* pstrName, const char* pstrValue) {
    if (!pstrName || !pstrValue) return;
    if (strcmp(pstrName, "size") == 0) {
        SIZE sz;
        if (uiattr::ParseSize(pstrValue, sz) && sz.cx >= 0 && sz.cy >= 0) m_szInitWindowSize = sz;
    } else if (strcmp(pstrName, "caption") == 0) {
        RECT rc;
        if (uiattr::ParseRect(pstrValue, rc)) m_rcCaption = rc;
    } else if (strcmp(pstrName, "bktrans") == 0) {
        uiattr::ParseBool(pstrValue, m_bLayered);
    } else if (strcmp(pstrName, "gdiplustext") == 0) {
        uiattr::ParseBool(pstrValue, m_bGdiplusText);
    } else if (strcmp(pstrName, "textrenderinghint") == 0) {
        uiattr::ParseInt(pstrValue, m_nTextRenderingHint);
    }
}

void CPaintManagerUI::AddFont(int nId, const CUiFontInfo& font, bool bDefault) {
    if (nId >= 0) m_mapFonts[nId] = font;
    if (bDefault) m_defaultFont = font;
}

CUiFontInfo CPaintManagerUI::GetFontInfo(int nId) const {
    auto it = m_mapFonts.find(nId);
    return it != m_mapFonts.end() ? it->second : m_defaultFont;
}

// ---- scale ----

RECT CPaintManagerUI::ScaleRect(const RECT& rc) const {
    return {ScaleValue(rc.left), ScaleValue(rc.top), ScaleValue(rc.right), ScaleValue(rc.bottom)};
}

SIZE CPaintManagerUI::GetScaledInitSize() const {
    return {ScaleValue(m_szInitWindowSize.cx), ScaleValue(m_szInitWindowSize.cy)};
}

void CPaintManagerUI::SetDPI(int nDPI) {
    m_nDPI = nDPI > 0 ? nDPI : 96;
    m_bNeedLayout = true;
    if (!m_hWnd) return;
    SIZE sz = GetScaledInitSize();
    if (sz.cx > 0 && sz.cy > 0)
        SetWindowPos(m_hWnd, nullptr, 0, 0, sz.cx, sz.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Render();
}

CDuiString CPaintManagerUI::ResolveImageName(const char* pstrFile) const {
    std::string strFile = pstrFile ? pstrFile : "";
    int nScale = GetScale();
    if (strFile.empty() || nScale == 100) return strFile;
    size_t nDir = strFile.find_last_of("\\/");
    size_t nDot = strFile.rfind('.');
    if (nDot == std::string::npos || (nDir != std::string::npos && nDot < nDir)) nDot = strFile.size();
    std::string strVariant =
        strFile.substr(0, nDot) + "@" + std::to_string(nScale) + strFile.substr(nDot);
    return ResourceExists(strVariant.c_str()) ? strVariant : strFile;
}

const CUiImage* CPaintManagerUI::GetImage(const char* pstrFile) {
    std::string strName = ResolveImageName(pstrFile).Str();
    if (strName.empty()) return nullptr;
    auto it = m_mapImages.find(strName);
    if (it != m_mapImages.end()) return it->second.get();
    std::unique_ptr<CUiImage> pImage(new CUiImage);
    std::vector<char> vecData;
    if (!LoadResourceData(strName.c_str(), vecData) || !DecodeImage(vecData, *pImage)) pImage.reset();
    // A failure is cached too, so a missing picture is looked up only once.
    const CUiImage* pResult = pImage.get();
    m_mapImages.emplace(strName, std::move(pImage));
    return pResult;
}

// ---- the window ----

void CPaintManagerUI::AttachWindow(HWND hWnd) {
    m_hWnd = hWnd;
    m_bRenderPosted = false;
    m_bNeedLayout = true;
    EnsureGdiplus();
    Render();
}

void CPaintManagerUI::DetachWindow() {
    m_hWnd = nullptr;
    m_bRenderPosted = false;
}

void CPaintManagerUI::DoLayout(int cx, int cy) {
    m_bNeedLayout = false;
    if (m_pRoot) m_pRoot->SetPos({0, 0, cx, cy});
}

bool CPaintManagerUI::IsCaptionPoint(POINT ptClient) const {
    SIZE szClient = GetScaledInitSize();
    RECT rcClient;
    if (m_hWnd && GetClientRect(m_hWnd, &rcClient)) szClient = {rcClient.right, rcClient.bottom};
    RECT rcCaption = ScaleRect(m_rcCaption);
    // Left, top and right are insets from the edges; bottom is the band's height.
    RECT rc = {rcCaption.left, rcCaption.top, szClient.cx - rcCaption.right, rcCaption.bottom};
    if (!PtInRect(&rc, ptClient)) return false;
    CControlUI* pControl = FindControl(ptClient);
    return !pControl || pControl->IsDragSurface();
}

void CPaintManagerUI::Invalidate() {
    if (!m_hWnd) return;
    if (!m_bLayered) {
        InvalidateRect(m_hWnd, nullptr, FALSE);
        return;
    }
    if (m_bRenderPosted) return;
    m_bRenderPosted = PostMessageA(m_hWnd, RenderMessage(), 0, 0) != FALSE;
}

void CPaintManagerUI::NeedUpdate() {
    m_bNeedLayout = true;
    Invalidate();
}

bool CPaintManagerUI::DrawFrame() {
    if (!m_pRoot) return false;
    SIZE sz = GetScaledInitSize();
    RECT rcClient;
    if (m_hWnd && GetClientRect(m_hWnd, &rcClient)) sz = {rcClient.right, rcClient.bottom};
    if (sz.cx <= 0 || sz.cy <= 0 || !EnsureGdiplus()) return false;
    RECT rcRoot = m_pRoot->GetPos();
    if (m_bNeedLayout || rcRoot.right != sz.cx || rcRoot.bottom != sz.cy) DoLayout(sz.cx, sz.cy);
    // A window that was hidden may have lost what it showed: it gets whole frames again.
    const bool bNewSurface =
        m_bWholeFrame || m_pSurface->Width() != sz.cx || m_pSurface->Height() != sz.cy || !m_pSurface->GetDC();
    m_bWholeFrame = false;
    if (!m_pSurface->Ensure(sz.cx, sz.cy)) return false;

    // A layered window starts see-through; an opaque one on the window
    // colour, so nothing undefined shows.
    DWORD dwClear = 0;
    if (!m_bLayered) {
        COLORREF cr = GetSysColor(COLOR_WINDOW);
        dwClear = 0xFF000000 | (GetRValue(cr) << 16) | (GetGValue(cr) << 8) | GetBValue(cr);
    }
    // Most of a frame is the root's background, the window's picture, which
    // a new text or bar value never changes. It is drawn once per size,
    // scale and picture and kept; each frame starts from a copy and draws
    // only what lies on it. Drawing the picture again took most of a frame's
    // time, time a progress window takes from the download it shows.
    CUiFrameCache::Key key;
    key.cx = sz.cx;
    key.cy = sz.cy;
    key.nDPI = m_nDPI;
    key.dwClear = dwClear;
    key.dwBkColor = m_pRoot->GetBkColor();
    key.strBkImage = m_pRoot->GetBkImage();
    key.bPainted = m_pRoot->IsPainted();
    bool bRestored = false;
    DWORD* pPixels = m_pFrameCache->Start(key, &bRestored);
    if (pPixels == nullptr) return false;
    {
        // GDI+ draws into a bitmap over those pixels; the finished frame is
        // read back through LockBits and copied into the DIB, since some
        // GDI+ versions do not draw into caller memory directly.
        Gdiplus::Bitmap frame(sz.cx, sz.cy, sz.cx * 4, PixelFormat32bppPARGB, reinterpret_cast<BYTE*>(pPixels));
        if (frame.GetLastStatus() != Gdiplus::Ok) return false;
        Gdiplus::Rect rc(0, 0, sz.cx, sz.cy);
        Gdiplus::BitmapData data;
        {
            Gdiplus::Graphics graphics(&frame);
            CUiCanvas canvas(graphics, *this);
            if (!bRestored) {
                graphics.Clear(Gdiplus::Color(dwClear));
                if (key.bPainted) m_pRoot->PaintBackground(canvas);
                graphics.Flush(Gdiplus::FlushIntentionSync);
                if (frame.LockBits(&rc, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &data) == Gdiplus::Ok) {
                    m_pFrameCache->KeepBackdrop(key, data);
                    frame.UnlockBits(&data);
                }
            }
            if (key.bPainted) m_pRoot->PaintForeground(canvas);
            graphics.Flush(Gdiplus::FlushIntentionSync);
        }
        if (frame.LockBits(&rc, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &data) != Gdiplus::Ok)
            return false;
        // Only the rows that changed since the last frame need to reach the
        // screen (a progress report changes a few); a new surface needs all.
        const size_t nRow = static_cast<size_t>(sz.cx) * 4;
        int nFirst = sz.cy, nEnd = 0;
        for (int y = 0; y < sz.cy; ++y) {
            const BYTE* pRow = static_cast<const BYTE*>(data.Scan0) + static_cast<INT_PTR>(y) * data.Stride;
            DWORD* pShown = m_pSurface->GetBits() + static_cast<size_t>(y) * sz.cx;
            if (!bNewSurface && memcmp(pShown, pRow, nRow) == 0) continue;
            memcpy(pShown, pRow, nRow);
            if (y < nFirst) nFirst = y;
            nEnd = y + 1;
        }
        frame.UnlockBits(&data);
        m_rcDirty = {0, nFirst < nEnd ? nFirst : 0, sz.cx, nEnd};
    }
    ++m_nFrames;
    return true;
}

void CPaintManagerUI::Render() {
    if (!DrawFrame() || !m_hWnd) return;
    if (m_bLayered) {
        SIZE sz = {m_pSurface->Width(), m_pSurface->Height()};
        POINT ptSrc = {0, 0};
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // Only the rows that changed are handed over: copying the whole
        // window to the screen for each frame cost more than drawing it.
        // The size still goes with every update, so a resized window is
        // never left at its old size.
        if (m_rcDirty.bottom > m_rcDirty.top) {
            UPDATELAYEREDWINDOWINFO info = {};
            info.cbSize = sizeof(info);
            info.psize = &sz;
            info.hdcSrc = m_pSurface->GetDC();
            info.pptSrc = &ptSrc;
            info.pblend = &blend;
            info.dwFlags = ULW_ALPHA;
            info.prcDirty = &m_rcDirty;
            if (!UpdateLayeredWindowIndirect(m_hWnd, &info))
                UpdateLayeredWindow(m_hWnd, nullptr, nullptr, &sz, m_pSurface->GetDC(), &ptSrc, 0, &blend,
                                    ULW_ALPHA);
        }
        if (m_fnFrameObserver) m_fnFrameObserver();
    } else {
        InvalidateRect(m_hWnd, nullptr, FALSE);
    }
}

bool CPaintManagerUI::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, LRESULT& lRes) {
    if (!m_hWnd) return false;
    if (uMsg == RenderMessage()) {
        m_bRenderPosted = false;
        Render();
        lRes = 0;
        return true;
    }
    switch (uMsg) {
        case WM_SIZE:
            m_bNeedLayout = true;
            if (m_bLayered)
                Render();
            else
                InvalidateRect(m_hWnd, nullptr, FALSE);
            lRes = 0;
            return true;
        case WM_SHOWWINDOW:
            if (wParam) {
                m_bWholeFrame = true;
                if (m_bLayered) Invalidate();
            }
            return false;  // the window's own handling goes on
        case WM_ERASEBKGND:
            lRes = 1;
            return true;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC hdc = BeginPaint(m_hWnd, &ps);
            if (!m_bLayered && hdc && DrawFrame()) {
                if (m_pSurface->GetDC())
                    BitBlt(hdc, 0, 0, m_pSurface->Width(), m_pSurface->Height(), m_pSurface->GetDC(),
                           0, 0, SRCCOPY);
                if (m_fnFrameObserver) m_fnFrameObserver();
            }
            EndPaint(m_hWnd, &ps);
            lRes = 0;
            return true;
        }
        default:
            return false;
    }
}

bool CPaintManagerUI::GetRenderedPixel(int x, int y, DWORD* pArgb) const {
    if (!pArgb || !m_pSurface->GetBits() || x < 0 || y < 0 || x >= m_pSurface->Width() ||
        y >= m_pSurface->Height())
        return false;
    *pArgb = m_pSurface->GetBits()[static_cast<size_t>(y) * m_pSurface->Width() + x];
    return true;
}
