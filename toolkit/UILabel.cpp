/*
 * Turns layout attributes into the state of a text label and a progress bar, and draws both from
 * that state. Attribute text is parsed first and stored only if parsing succeeds, so a malformed
 * value leaves the earlier setting in place. The bar handles its own attribute names and passes
 * the rest to the label, which passes what it doesn't know to the base control. Lengths are kept
 * at 100 % and scaled while painting.
 */
#include "toolkit/UILabel.h"

#include <cstring>

#include "toolkit/UIAttr.h"
#include "toolkit/UIManager.h"
#include "toolkit/UIRender.h"

const char* CLabelUI::GetClass() const { return "Label"; }

// CPaintManagerUI::IsCaptionPoint asks this of the control under the pointer; true lets a label
// inside the caption area still drag the window.
bool CLabelUI::IsDragSurface() const { return true; }

void CLabelUI::SetTextColor(DWORD dwArgb) {
    m_dwTextColor = dwArgb;
    Invalidate();
}

void CLabelUI::SetTextPadding(const RECT& rc) {
    m_rcTextPadding = rc;
    Invalidate();
}

void CLabelUI::SetFont(int nId) {
    m_nFont = nId;
    Invalidate();
}

void CLabelUI::SetAttribute(const char* pstrName, const char* pstrValue) {
    if (!pstrName || !pstrValue) return;
    if (strcmp(pstrName, "textcolor") == 0) {
        DWORD dw = 0;
        if (uiattr::ParseColor(pstrValue, dw)) SetTextColor(dw);
    } else if (strcmp(pstrName, "textpadding") == 0) {
        RECT rc;
        if (uiattr::ParseRect(pstrValue, rc)) SetTextPadding(rc);
    } else if (strcmp(pstrName, "font") == 0) {
        int n = 0;
        if (uiattr::ParseInt(pstrValue, n)) SetFont(n);
    } else if (strcmp(pstrName, "align") == 0) {
        // A word that matches none of the three leaves the alignment as it was.
        if (strcmp(pstrValue, "left") == 0) m_align = UiAlign::kNear;
        if (strcmp(pstrValue, "center") == 0) m_align = UiAlign::kCenter;
        if (strcmp(pstrValue, "right") == 0) m_align = UiAlign::kFar;
    } else if (strcmp(pstrName, "valign") == 0) {
        if (strcmp(pstrValue, "top") == 0) m_valign = UiAlign::kNear;
        if (strcmp(pstrValue, "vcenter") == 0 || strcmp(pstrValue, "center") == 0)
            m_valign = UiAlign::kCenter;
        if (strcmp(pstrValue, "bottom") == 0) m_valign = UiAlign::kFar;
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CLabelUI::PaintText(CUiCanvas& canvas) {
    if (m_strText.empty() || !m_pManager) return;
    RECT rcPad = Scaled(m_rcTextPadding);
    RECT rc = {m_rcItem.left + rcPad.left, m_rcItem.top + rcPad.top, m_rcItem.right - rcPad.right,
               m_rcItem.bottom - rcPad.bottom};
    // Padding can use up the whole area in a small control; there is then no room for text.
    if (rc.right <= rc.left || rc.bottom <= rc.top) return;
    canvas.DrawText(rc, m_strText, m_dwTextColor, m_nFont, m_align, m_valign);
}

const char* CProgressUI::GetClass() const { return "Progress"; }

bool CProgressUI::IsDragSurface() const { return false; }

void CProgressUI::SetMinValue(int nMin) {
    m_nMin = nMin;
    Invalidate();
}

void CProgressUI::SetMaxValue(int nMax) {
    m_nMax = nMax;
    Invalidate();
}

void CProgressUI::SetValue(int nValue) {
    // The range in force at the time of the call decides. With the default 0 to 100, a value of
    // 150 is dropped unless the maximum was raised first.
    if (nValue == m_nValue || nValue < m_nMin || nValue > m_nMax) return;
    m_nValue = nValue;
    Invalidate();
}

void CProgressUI::SetForeColor(DWORD dwArgb) {
    m_dwForeColor = dwArgb;
    Invalidate();
}

void CProgressUI::SetAttribute(const char* pstrName, const char* pstrValue) {
    if (!pstrName || !pstrValue) return;
    int n = 0;
    if (strcmp(pstrName, "min") == 0) {
        if (uiattr::ParseInt(pstrValue, n)) SetMinValue(n);
    } else if (strcmp(pstrName, "max") == 0) {
        if (uiattr::ParseInt(pstrValue, n)) SetMaxValue(n);
    } else if (strcmp(pstrName, "value") == 0) {
        if (uiattr::ParseInt(pstrValue, n)) SetValue(n);
    } else if (strcmp(pstrName, "forecolor") == 0) {
        DWORD dw = 0;
        if (uiattr::ParseColor(pstrValue, dw)) SetForeColor(dw);
    } else if (strcmp(pstrName, "borderround") == 0) {
        SIZE sz;
        if (uiattr::ParseSize(pstrValue, sz)) m_szBorderRound = sz;
    } else if (strcmp(pstrName, "hor") == 0) {
        bool b = true;
        if (uiattr::ParseBool(pstrValue, b)) m_bHorizontal = b;
    } else {
        CLabelUI::SetAttribute(pstrName, pstrValue);
    }
}

void CProgressUI::PaintStatus(CUiCanvas& canvas) {
    // An empty or reversed range would make the span below zero or negative, and a colour with
    // zero alpha, the default, has nothing to show.
    if (!m_pManager || m_nMax <= m_nMin || !(m_dwForeColor >> 24)) return;
    // Changing the minimum or maximum leaves the stored value alone, so it can lie outside the
    // range here. With minimum 20 and value 0 the bar is drawn as 20, which is empty.
    int nValue = m_nValue < m_nMin ? m_nMin : (m_nValue > m_nMax ? m_nMax : m_nValue);
    // 64-bit arithmetic keeps the span and the product with the pixel length from overflowing. For
    // range 0 to 200, value 50 and a width of 300, the filled part is 300 * 50 / 200 = 75 pixels;
    // a vertical bar grows upward from its bottom edge.
    long long nSpan = static_cast<long long>(m_nMax) - m_nMin;
    long long nPart = static_cast<long long>(nValue) - m_nMin;
    RECT rc = m_rcItem;
    if (m_bHorizontal)
        rc.right = rc.left + static_cast<LONG>((rc.right - rc.left) * nPart / nSpan);
    else
        rc.top = rc.bottom - static_cast<LONG>((rc.bottom - rc.top) * nPart / nSpan);
    if (IsRectEmpty(&rc)) return;
    SIZE szRound = {Scaled(m_szBorderRound.cx), Scaled(m_szBorderRound.cy)};
    canvas.FillRoundRect(rc, szRound, m_dwForeColor);
}
