/*
 * Takes snapshots of other programs' windows: enumeration callbacks fill a vector with handles,
 * and each handle is then turned into a WindowInfo that the top-level search compares. Nothing is
 * kept between calls, so a window may change or disappear after it was listed. Icon recognition is
 * a separate path: it copies the control's area from the screen into one canvas, draws each
 * candidate icon into another of the same size and counts the pixels that differ.
 */
#include "tools/uiauto/WindowQuery.h"

#include <cstdlib>
#include <cwchar>

namespace {

// Applies to each message, and reading a text sends two, so one slow window can take nearly twice
// this long.
const UINT kAnswerTimeoutMs = 2000;

// lParam carries the caller's vector; returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectVisibleTopLevel(HWND hwnd, LPARAM lParam) {
    if (IsWindowVisible(hwnd)) reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM lParam) {
    reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
    return TRUE;
}

// Owners of the GDI objects used for the screen comparison.
class CScreenDC {
public:
    CScreenDC() : m_hdc(GetDC(nullptr)) {}
    ~CScreenDC() {
        if (m_hdc) ReleaseDC(nullptr, m_hdc);
    }
    CScreenDC(const CScreenDC&) = delete;
    CScreenDC& operator=(const CScreenDC&) = delete;
    HDC Get() const { return m_hdc; }

private:
    HDC m_hdc;
};

// A 32-bit top-down DIB section selected into its own memory DC.
class CPixelCanvas {
public:
    CPixelCanvas(int width, int height) : m_nWidth(width), m_nHeight(height) {
        BITMAPINFO bmi = {};
        bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
        bmi.bmiHeader.biWidth = width;
        // A negative height puts the top row first in memory, which the y * width + x index in
        // Pixel relies on.
        bmi.bmiHeader.biHeight = -height;
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        m_hdc = CreateCompatibleDC(nullptr);
        m_hBitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &m_pBits, nullptr, 0);
        // m_hOld is set only when both the DC and the bitmap exist, so IsValid can test it for
        // both.
        if (m_hdc && m_hBitmap) m_hOld = SelectObject(m_hdc, m_hBitmap);
    }
    ~CPixelCanvas() {
        // The bitmap has to leave the DC first, since GDI does not delete one that is still
        // selected.
        if (m_hOld) SelectObject(m_hdc, m_hOld);
        if (m_hBitmap) DeleteObject(m_hBitmap);
        if (m_hdc) DeleteDC(m_hdc);
    }
    CPixelCanvas(const CPixelCanvas&) = delete;
    CPixelCanvas& operator=(const CPixelCanvas&) = delete;

    bool IsValid() const { return m_hOld != nullptr && m_pBits != nullptr; }
    HDC Dc() const { return m_hdc; }
    DWORD Pixel(int x, int y) const {
        // The top byte is not colour and may differ between drawing calls; what remains is
        // 0x00RRGGBB.
        return static_cast<const DWORD*>(m_pBits)[y * m_nWidth + x] & 0x00FFFFFF;
    }
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }

private:
    int m_nWidth, m_nHeight;
    HDC m_hdc = nullptr;
    HBITMAP m_hBitmap = nullptr;
    HGDIOBJ m_hOld = nullptr;
    void* m_pBits = nullptr;
};

// Tolerates a difference of up to 24 in each colour channel: 0x102030 and 0x182030 match (8 apart
// in red), 0x102030 and 0x102050 do not (32 apart in blue).
bool Near(DWORD a, DWORD b) {
    for (int shift = 0; shift < 24; shift += 8) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(d) > 24) return false;
    }
    return true;
}

}  // namespace

std::vector<HWND> VisibleTopLevelWindows() {
    std::vector<HWND> out;
    EnumWindows(CollectVisibleTopLevel, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::vector<HWND> ChildWindows(HWND hParent) {
    std::vector<HWND> out;
    EnumChildWindows(hParent, CollectChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::wstring ReadWindowText(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerTimeoutMs,
                             &length))
        return std::wstring();
    // WM_GETTEXT counts the terminator in the buffer size but not in its result: a length of 5
    // needs 6 characters and gives back 5.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                             reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                             kAnswerTimeoutMs, &copied))
        return std::wstring();
    // The text may have changed since its length was asked, so the result is cut to what was
    // really copied.
    text.resize(copied < text.size() ? static_cast<size_t>(copied) : text.size() - 1);
    return text;
}

WindowInfo DescribeWindow(HWND hwnd) {
    WindowInfo info;
    info.hwnd = hwnd;
    wchar_t cls[256] = {};
    GetClassNameW(hwnd, cls, static_cast<int>(sizeof(cls) / sizeof(cls[0])));
    info.strClass = cls;
    info.strCaption = ReadWindowText(hwnd);
    GetWindowRect(hwnd, &info.rect);
    info.dwStyle = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    info.dwExStyle = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    GetWindowThreadProcessId(hwnd, &info.dwPid);
    info.nId = GetDlgCtrlID(hwnd);
    info.bVisible = IsWindowVisible(hwnd) != FALSE;
    return info;
}

bool SameClass(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// The caption must match exactly, case included; a null pCaption accepts any.
HWND FindTopLevel(const std::wstring& cls, const std::wstring* pCaption) {
    for (HWND hwnd : VisibleTopLevelWindows()) {
        WindowInfo info = DescribeWindow(hwnd);
        if (SameClass(info.strClass, cls) && (!pCaption || info.strCaption == *pCaption))
            return hwnd;
    }
    return nullptr;
}

std::string IdentifyStandardIcon(HWND hIconControl) {
    RECT rc;
    if (!GetWindowRect(hIconControl, &rc)) return std::string();
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    // The upper bound also keeps the pixel arithmetic below small, at most 65536 pixels.
    if (width <= 0 || height <= 0 || width > 256 || height > 256) return std::string();

    CPixelCanvas shown(width, height);
    CScreenDC screen;
    if (!shown.IsValid() || !screen.Get() ||
        !BitBlt(shown.Dc(), 0, 0, width, height, screen.Get(), rc.left, rc.top, SRCCOPY))
        return std::string();
    // The icons' corners are transparent, so the top-left pixel is the
    // dialog's background the icon was drawn over.
    const DWORD background = shown.Pixel(0, 0);

    static const struct {
        LPCWSTR id;
        const char* name;
    } kIcons[] = {{IDI_HAND, "error"},
                  {IDI_QUESTION, "question"},
                  {IDI_EXCLAMATION, "warning"},
                  {IDI_ASTERISK, "information"}};
    const char* best = nullptr;
    long bestDiff = -1, secondDiff = -1;
    for (const auto& icon : kIcons) {
        HICON hIcon = LoadIconW(nullptr, icon.id);  // shared; not destroyed
        CPixelCanvas drawn(width, height);
        if (!hIcon || !drawn.IsValid()) continue;
        // Pixel holds red in bits 16 to 23, where a COLORREF holds blue, so GetBValue fetches red
        // here and GetRValue blue.
        HBRUSH hBrush = CreateSolidBrush(RGB(GetBValue(background), GetGValue(background),
                                             GetRValue(background)));
        RECT all = {0, 0, width, height};
        FillRect(drawn.Dc(), &all, hBrush);
        DeleteObject(hBrush);
        DrawIconEx(drawn.Dc(), 0, 0, hIcon, 0, 0, 0, nullptr, DI_NORMAL);
        // GDI may batch drawing calls; the flush completes them before the bits are read directly.
        GdiFlush();
        long diff = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (!Near(shown.Pixel(x, y), drawn.Pixel(x, y))) ++diff;
        // Keeps the two lowest counts: 900, 10, 700 ends with best 10 and second 700.
        if (bestDiff < 0 || diff < bestDiff) {
            secondDiff = bestDiff;
            bestDiff = diff;
            best = icon.name;
        } else if (secondDiff < 0 || diff < secondDiff) {
            secondDiff = diff;
        }
    }
    // Accept only a clear winner: nearly identical, and far from the others.
    const long pixels = static_cast<long>(width) * height;
    // At 32 by 32 (1024 pixels) the best may differ in at most 51 pixels; with a best of 10 the
    // runner-up needs at least 56.
    if (!best || bestDiff * 20 > pixels || (secondDiff >= 0 && secondDiff < bestDiff * 4 + 16))
        return std::string();
    return best;
}
