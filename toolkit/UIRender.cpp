/*
 * Turns image bytes into pixel buffers and paints rectangles, images and text onto a GDI+ surface.
 * GDI+ has to be running before it is used here: DecodeImage sees to that itself, while CUiCanvas
 * is given a Graphics that already exists, so its creator must have called EnsureGdiplus. The same
 * one-time start picks the fallback font family that DrawText needs when the layout's font cannot
 * be opened. Decoded pixels are premultiplied ARGB and DrawImage wraps them in place, so both
 * functions must keep to the same pixel format.
 */
#include "toolkit/UIRender.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "toolkit/UIManager.h"

namespace {

ULONG_PTR g_uGdiplusToken = 0;
// Written only inside the call_once of EnsureGdiplus, like the fallback family. A thread that has
// returned from EnsureGdiplus sees both values, so later reads need no lock.
bool g_bGdiplusReady = false;
// Family for text whose layout font is not installed; chosen once, at start-up.
Gdiplus::FontFamily* g_pFallbackFamily = nullptr;

// The first usable family of: the system's message font, GDI+'s generic
// sans serif, any installed family. A machine without the layout's font
// (or a minimal one without the generic family) still shows the text.
Gdiplus::FontFamily* ChooseFallbackFamily() {
    NONCLIENTMETRICSW metrics = {};
    // The system reads cbSize to learn which layout of the structure it may fill, and refuses a
    // size it does not know.
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        std::unique_ptr<Gdiplus::FontFamily> pFamily(new Gdiplus::FontFamily(metrics.lfMessageFont.lfFaceName));
        if (pFamily->GetLastStatus() == Gdiplus::Ok) return pFamily.release();
    }
    const Gdiplus::FontFamily* pGeneric = Gdiplus::FontFamily::GenericSansSerif();
    // GDI+ owns the generic family object, so a clone is returned; each successful branch hands
    // the caller an object of its own.
    if (pGeneric != nullptr && pGeneric->GetLastStatus() == Gdiplus::Ok) return pGeneric->Clone();
    Gdiplus::InstalledFontCollection installed;
    const INT nCount = installed.GetFamilyCount();
    if (nCount <= 0) return nullptr;
    std::unique_ptr<Gdiplus::FontFamily[]> families(new Gdiplus::FontFamily[nCount]);
    INT nFound = 0;
    if (installed.GetFamilies(nCount, families.get(), &nFound) != Gdiplus::Ok) return nullptr;
    // The families belong to the array, which is freed on return, hence the clone. One without a
    // regular style is passed over because DrawText starts from the regular style.
    for (INT i = 0; i < nFound; ++i)
        if (families[i].IsStyleAvailable(Gdiplus::FontStyleRegular)) return families[i].Clone();
    return nullptr;
}

// Releases an IStream (COM reference) at scope end.
class CStreamRef {
public:
    explicit CStreamRef(IStream* p) : m_p(p) {}
    ~CStreamRef() {
        if (m_p) m_p->Release();
    }
    // A copy would release the same reference twice.
    CStreamRef(const CStreamRef&) = delete;
    CStreamRef& operator=(const CStreamRef&) = delete;
    IStream* Get() const { return m_p; }

private:
    IStream* m_p;
};

// RECT stores edges, GDI+ takes a size: left 10, top 20, right 110, bottom 50 becomes x 10, y 20,
// width 100, height 30.
Gdiplus::Rect ToGdiRect(const RECT& rc) {
    return Gdiplus::Rect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
}

}  // namespace

bool EnsureGdiplus() {
    static std::once_flag s_once;
    // A failed start counts as done too: later calls do not retry, they return false.
    std::call_once(s_once, [] {
        Gdiplus::GdiplusStartupInput input;
        g_bGdiplusReady = Gdiplus::GdiplusStartup(&g_uGdiplusToken, &input, nullptr) == Gdiplus::Ok;
        // The wrapper caches the generic family in an unguarded global; fill it
        // here, once, before windows on several threads can ask for it.
        if (g_bGdiplusReady) g_pFallbackFamily = ChooseFallbackFamily();
    });
    return g_bGdiplusReady;
}

// Copies the bytes into global memory, lets GDI+ decode them through a stream, then copies the
// rows out. `image` is written only after LockBits has succeeded, so a false result leaves it as
// it was.
bool DecodeImage(const std::vector<char>& vecData, CUiImage& image) {
    if (vecData.empty() || !EnsureGdiplus()) return false;
    // CreateStreamOnHGlobal requires a movable global block, so the vector's own buffer cannot be
    // passed.
    HGLOBAL hMem = GlobalAlloc(GMEM_MOVEABLE, vecData.size());
    if (!hMem) return false;
    void* pMem = GlobalLock(hMem);
    if (!pMem) {
        GlobalFree(hMem);
        return false;
    }
    memcpy(pMem, vecData.data(), vecData.size());
    GlobalUnlock(hMem);
    IStream* pRaw = nullptr;
    // The stream owns the memory from here on (fDeleteOnRelease).
    if (FAILED(CreateStreamOnHGlobal(hMem, TRUE, &pRaw))) {
        GlobalFree(hMem);
        return false;
    }
    // Declared before the bitmap and therefore destroyed after it: GDI+ may read from the stream
    // for as long as the bitmap lives.
    CStreamRef stream(pRaw);
    Gdiplus::Bitmap bitmap(stream.Get());
    if (bitmap.GetLastStatus() != Gdiplus::Ok) return false;
    int nWidth = static_cast<int>(bitmap.GetWidth());
    int nHeight = static_cast<int>(bitmap.GetHeight());
    // The limit also keeps the size arithmetic in range: 16384 x 16384 pixels of 4 bytes are 1
    // GiB, which still fits a 32-bit size_t.
    if (nWidth <= 0 || nHeight <= 0 || nWidth > 16384 || nHeight > 16384) return false;
    Gdiplus::Rect rc(0, 0, nWidth, nHeight);
    Gdiplus::BitmapData data;
    if (bitmap.LockBits(&rc, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &data) !=
        Gdiplus::Ok)
        return false;
    image.nWidth = nWidth;
    image.nHeight = nHeight;
    image.vecPixels.resize(static_cast<size_t>(nWidth) * nHeight);
    for (int y = 0; y < nHeight; ++y) {
        // Stride is the distance in bytes from one row to the next. It may include padding or be
        // negative, so the rows are copied singly, which leaves vecPixels top-down and without
        // gaps.
        const BYTE* pRow = static_cast<const BYTE*>(data.Scan0) + static_cast<INT_PTR>(y) * data.Stride;
        memcpy(&image.vecPixels[static_cast<size_t>(y) * nWidth], pRow,
               static_cast<size_t>(nWidth) * 4);
    }
    bitmap.UnlockBits(&data);
    return true;
}

CUiCanvas::CUiCanvas(Gdiplus::Graphics& graphics, CPaintManagerUI& manager)
    : m_graphics(graphics), m_manager(manager) {}

// The colour is plain ARGB, not premultiplied: with GDI+'s default compositing, 0x80FF0000 lays
// red at about half strength over what is there.
void CUiCanvas::FillRect(const RECT& rc, DWORD dwArgb) {
    Gdiplus::SolidBrush brush{Gdiplus::Color(dwArgb)};
    m_graphics.FillRectangle(&brush, ToGdiRect(rc));
}

void CUiCanvas::FillRoundRect(const RECT& rc, SIZE szRound, DWORD dwArgb) {
    int nWidth = rc.right - rc.left;
    int nHeight = rc.bottom - rc.top;
    // Radii stop at half a side, so opposite corners can meet but not overlap: a 40 x 10 rectangle
    // with radii of 8 gets rx = 8 and ry = 5.
    int rx = szRound.cx < nWidth / 2 ? szRound.cx : nWidth / 2;
    int ry = szRound.cy < nHeight / 2 ? szRound.cy : nHeight / 2;
    // Also reached when a side is shorter than two pixels, because its half rounds down to 0 and
    // an arc needs a box with some extent.
    if (rx <= 0 || ry <= 0) {
        FillRect(rc, dwArgb);
        return;
    }
    Gdiplus::GraphicsPath path;
    Gdiplus::REAL x = static_cast<Gdiplus::REAL>(rc.left), y = static_cast<Gdiplus::REAL>(rc.top);
    Gdiplus::REAL w = static_cast<Gdiplus::REAL>(nWidth), h = static_cast<Gdiplus::REAL>(nHeight);
    Gdiplus::REAL dx = static_cast<Gdiplus::REAL>(2 * rx), dy = static_cast<Gdiplus::REAL>(2 * ry);
    // Each arc is a quarter ellipse in a box two radii wide and high. Angles run clockwise from
    // the x axis, so the corners follow in the order top left, top right, bottom right, bottom
    // left, and the path joins them with the straight edges.
    path.AddArc(x, y, dx, dy, 180.0f, 90.0f);
    path.AddArc(x + w - dx, y, dx, dy, 270.0f, 90.0f);
    path.AddArc(x + w - dx, y + h - dy, dx, dy, 0.0f, 90.0f);
    path.AddArc(x, y + h - dy, dx, dy, 90.0f, 90.0f);
    path.CloseFigure();
    Gdiplus::SolidBrush brush{Gdiplus::Color(dwArgb)};
    // Other drawing calls share this Graphics, so its smoothing mode is put back afterwards.
    Gdiplus::SmoothingMode oldMode = m_graphics.GetSmoothingMode();
    m_graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    m_graphics.FillPath(&brush, &path);
    m_graphics.SetSmoothingMode(oldMode);
}

void CUiCanvas::DrawImage(const RECT& rc, const CDuiString& strFile) {
    const CUiImage* pImage = m_manager.GetImage(strFile);
    if (!pImage || rc.right <= rc.left || rc.bottom <= rc.top) return;
    // GDI+ only reads the pixels through this wrapper; they stay ours.
    Gdiplus::Bitmap bitmap(pImage->nWidth, pImage->nHeight, pImage->nWidth * 4,
                           PixelFormat32bppPARGB,
                           reinterpret_cast<BYTE*>(const_cast<DWORD*>(pImage->vecPixels.data())));
    if (bitmap.GetLastStatus() != Gdiplus::Ok) return;
    Gdiplus::ImageAttributes attrs;
    // Without it the outermost pixels blend with transparent black when scaled.
    attrs.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    // At equal size one source pixel goes to one target pixel, and nearest neighbour copies it
    // without blur; only real scaling needs bicubic.
    bool bSameSize = rc.right - rc.left == pImage->nWidth && rc.bottom - rc.top == pImage->nHeight;
    m_graphics.SetInterpolationMode(bSameSize ? Gdiplus::InterpolationModeNearestNeighbor
                                              : Gdiplus::InterpolationModeHighQualityBicubic);
    // Samples at pixel centres, so source and target edges line up; otherwise a scaled image would
    // sit half a pixel off.
    m_graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    m_graphics.DrawImage(&bitmap, ToGdiRect(rc), 0, 0, pImage->nWidth, pImage->nHeight,
                         Gdiplus::UnitPixel, &attrs);
}

void CUiCanvas::DrawText(const RECT& rc, const std::wstring& strWide, DWORD dwArgb, int nFont,
                         UiAlign align, UiAlign valign) {
    if (strWide.empty()) return;
    CUiFontInfo font = m_manager.GetFontInfo(nFont);
    std::unique_ptr<Gdiplus::FontFamily> pFamily;
    if (!font.strName.empty()) {
        pFamily.reset(new Gdiplus::FontFamily(font.strName.c_str()));
        // A name GDI+ cannot match leaves the object with an error status; dropping it selects the
        // fallback family below.
        if (pFamily->GetLastStatus() != Gdiplus::Ok) pFamily.reset();
    }
    const Gdiplus::FontFamily* pUse = pFamily ? pFamily.get() : g_pFallbackFamily;
    if (pUse == nullptr) return;  // no font on this machine at all
    INT nStyle = Gdiplus::FontStyleRegular;
    if (font.bBold) nStyle |= Gdiplus::FontStyleBold;
    if (font.bItalic) nStyle |= Gdiplus::FontStyleItalic;
    if (font.bUnderline) nStyle |= Gdiplus::FontStyleUnderline;
    // The size is in pixels already scaled by the manager. UnitPixel keeps GDI+ from applying the
    // surface's DPI on top of that.
    Gdiplus::Font gdiFont(pUse, static_cast<Gdiplus::REAL>(m_manager.ScaleValue(font.nSize)), nStyle,
                          Gdiplus::UnitPixel);
    if (gdiFont.GetLastStatus() != Gdiplus::Ok) return;

    Gdiplus::StringFormat format;
    auto toGdi = [](UiAlign a) {
        return a == UiAlign::kCenter ? Gdiplus::StringAlignmentCenter
                                     : (a == UiAlign::kFar ? Gdiplus::StringAlignmentFar
                                                           : Gdiplus::StringAlignmentNear);
    };
    format.SetAlignment(toGdi(align));
    format.SetLineAlignment(toGdi(valign));
    format.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    // With wrapping off, text too wide for the rectangle is cut at a character and ends in an
    // ellipsis.
    format.SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);

    // GDI cannot draw into a surface with alpha, so text always goes through
    // GDI+; the layout's rendering hint applies when it asks for GDI+ text.
    int nHint = m_manager.IsGdiplusText() ? m_manager.GetTextRenderingHint()
                                          : Gdiplus::TextRenderingHintAntiAlias;
    // The manager's hint is a plain number, so it is checked before the cast: a 7, for example,
    // lies past the last enum value and becomes AntiAlias.
    if (nHint < Gdiplus::TextRenderingHintSystemDefault ||
        nHint > Gdiplus::TextRenderingHintClearTypeGridFit)
        nHint = Gdiplus::TextRenderingHintAntiAlias;
    m_graphics.SetTextRenderingHint(static_cast<Gdiplus::TextRenderingHint>(nHint));
    Gdiplus::SolidBrush brush{Gdiplus::Color(dwArgb)};
    Gdiplus::RectF rcText(static_cast<Gdiplus::REAL>(rc.left), static_cast<Gdiplus::REAL>(rc.top),
                          static_cast<Gdiplus::REAL>(rc.right - rc.left),
                          static_cast<Gdiplus::REAL>(rc.bottom - rc.top));
    m_graphics.DrawString(strWide.c_str(), static_cast<INT>(strWide.size()), &gdiFont, rcText,
                          &format, &brush);
}
