// Text controls: a one-line label and the progress bar built on it.
#pragma once

#include "toolkit/UIControl.h"

// Horizontal and vertical alignment of a label's text inside its text area.
enum class UiAlign { kNear, kCenter, kFar };

class CLabelUI : public CControlUI {
public:
    const char* GetClass() const override;
    void SetAttribute(const char* pstrName, const char* pstrValue) override;
    bool IsDragSurface() const override;

    DWORD GetTextColor() const { return m_dwTextColor; }
    void SetTextColor(DWORD dwArgb);
    // Space kept free inside the control's area, at 100 %.
    RECT GetTextPadding() const { return m_rcTextPadding; }
    void SetTextPadding(const RECT& rc);
    UiAlign GetAlign() const { return m_align; }
    UiAlign GetVAlign() const { return m_valign; }
    // Font id of the layout's Font elements; -1 uses the window's default font.
    int GetFont() const { return m_nFont; }
    void SetFont(int nId);

protected:
    void PaintText(CUiCanvas& canvas) override;

    DWORD m_dwTextColor = 0xFF000000;
    RECT m_rcTextPadding = {};
    UiAlign m_align = UiAlign::kNear;
    UiAlign m_valign = UiAlign::kCenter;
    int m_nFont = -1;
};

// A horizontal (or vertical) bar filled in proportion to its value.
class CProgressUI : public CLabelUI {
public:
    const char* GetClass() const override;
    void SetAttribute(const char* pstrName, const char* pstrValue) override;
    // Not static: a press on the bar does not drag the window.
    bool IsDragSurface() const override;

    int GetMinValue() const { return m_nMin; }
    int GetMaxValue() const { return m_nMax; }
    void SetMinValue(int nMin);
    void SetMaxValue(int nMax);
    int GetValue() const { return m_nValue; }
    // Values outside [min, max] and the current value are ignored.
    void SetValue(int nValue);

    DWORD GetForeColor() const { return m_dwForeColor; }
    void SetForeColor(DWORD dwArgb);
    // Corner radii of the filled part, at 100 %.
    SIZE GetBorderRound() const { return m_szBorderRound; }
    bool IsHorizontal() const { return m_bHorizontal; }

protected:
    void PaintStatus(CUiCanvas& canvas) override;

    int m_nMin = 0;
    int m_nMax = 100;
    int m_nValue = 0;
    DWORD m_dwForeColor = 0;
    SIZE m_szBorderRound = {};
    bool m_bHorizontal = true;
};
