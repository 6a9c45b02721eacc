/*
 * Holds the state every control has and the default behaviour that derived classes override.
 * Setters store a value and then tell the manager what is stale: Invalidate for a change of looks,
 * NeedUpdate where the layout changes as well. Layout attributes arrive as text in SetAttribute
 * and mostly end in those same setters. DoPaint fixes the order of drawing, from background colour
 * and image to status and text, and derived classes fill in the single steps. Without a manager,
 * the notifications do nothing and lengths stay unscaled.
 */
#include "toolkit/UIControl.h"

#include <cstring>

#include "toolkit/UIAttr.h"
#include "toolkit/UIManager.h"
#include "toolkit/UIRender.h"

CControlUI::CControlUI() = default;
CControlUI::~CControlUI() = default;

const char* CControlUI::GetClass() const { return "Control"; }

CDuiString CControlUI::GetText() const { return uitext::WideToAnsi(m_strText); }

void CControlUI::SetText(const std::wstring& strText) {
    // Setting the same text again costs no repaint.
    if (strText == m_strText) return;
    m_strText = strText;
    Invalidate();
}

void CControlUI::SetText(const char* pstrText) {
    // Null becomes empty text. The call ends in the virtual wide overload, so a class that
    // overrides that one sees ANSI text as well.
    SetText(uitext::AnsiToWide(pstrText ? pstrText : ""));
}

void CControlUI::SetPos(const RECT& rc) {
    m_rcItem = rc;
    // A container can pass an inverted rectangle when padding exceeds the room it has. Collapsing
    // it to zero size makes IsPainted skip the control.
    if (m_rcItem.right < m_rcItem.left) m_rcItem.right = m_rcItem.left;
    if (m_rcItem.bottom < m_rcItem.top) m_rcItem.bottom = m_rcItem.top;
}

void CControlUI::SetVisible(bool bVisible) {
    if (m_bVisible == bVisible) return;
    m_bVisible = bVisible;
    // A repaint alone would not do, because the stacking layouts give hidden children no space and
    // the neighbours have to move.
    if (m_pManager) m_pManager->NeedUpdate();
}

void CControlUI::SetBkImage(const char* pstrFile) {
    m_strBkImage = pstrFile;
    Invalidate();
}

void CControlUI::SetBkColor(DWORD dwArgb) {
    m_dwBkColor = dwArgb;
    Invalidate();
}

// Each value is parsed into a local and handed to the setter only on success, so a malformed one
// keeps the current setting. Overrides pass the names they do not handle down to here.
void CControlUI::SetAttribute(const char* pstrName, const char* pstrValue) {
    if (!pstrName || !pstrValue) return;
    if (strcmp(pstrName, "name") == 0) {
        SetName(pstrValue);
    } else if (strcmp(pstrName, "text") == 0) {
        SetText(pstrValue);
    } else if (strcmp(pstrName, "width") == 0) {
        int n = 0;
        if (uiattr::ParseInt(pstrValue, n)) SetFixedWidth(n);
    } else if (strcmp(pstrName, "height") == 0) {
        int n = 0;
        if (uiattr::ParseInt(pstrValue, n)) SetFixedHeight(n);
    } else if (strcmp(pstrName, "padding") == 0) {
        RECT rc;
        if (uiattr::ParseRect(pstrValue, rc)) SetPadding(rc);
    } else if (strcmp(pstrName, "bkimage") == 0) {
        std::string strFile;
        if (uiattr::ParseImageFile(pstrValue, strFile)) SetBkImage(strFile.c_str());
    } else if (strcmp(pstrName, "bkcolor") == 0) {
        DWORD dw = 0;
        if (uiattr::ParseColor(pstrValue, dw)) SetBkColor(dw);
    } else if (strcmp(pstrName, "visible") == 0) {
        bool b = true;
        if (uiattr::ParseBool(pstrValue, b)) SetVisible(b);
    }
}

bool CControlUI::IsDragSurface() const { return false; }

CControlUI* CControlUI::FindControlAt(POINT pt) {
    // PtInRect leaves out the right and bottom edges, so a point on the border of two touching
    // controls belongs to just one of them.
    if (!m_bVisible || !PtInRect(&m_rcItem, pt)) return nullptr;
    return this;
}

CControlUI* CControlUI::FindControlByName(const char* pstrName) {
    if (pstrName && m_strName == pstrName) return this;
    return nullptr;
}

void CControlUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent) {
    m_pManager = pManager;
    m_pParent = pParent;
}

int CControlUI::Scaled(int n) const { return m_pManager ? m_pManager->ScaleValue(n) : n; }

RECT CControlUI::Scaled(const RECT& rc) const { return m_pManager ? m_pManager->ScaleRect(rc) : rc; }

void CControlUI::Invalidate() {
    if (m_pManager) m_pManager->Invalidate();
}

void CControlUI::DoPaint(CUiCanvas& canvas) {
    if (!IsPainted()) return;
    PaintBackground(canvas);
    PaintForeground(canvas);
}

bool CControlUI::IsPainted() const { return m_bVisible && !IsRectEmpty(&m_rcItem); }

void CControlUI::PaintBackground(CUiCanvas& canvas) {
    PaintBkColor(canvas);
    PaintBkImage(canvas);
}

void CControlUI::PaintForeground(CUiCanvas& canvas) {
    PaintStatus(canvas);
    PaintText(canvas);
}

void CControlUI::PaintBkColor(CUiCanvas& canvas) {
    // The top byte is alpha. A colour with alpha 0, which includes the default of 0, means no
    // background fill.
    if (m_dwBkColor >> 24) canvas.FillRect(m_rcItem, m_dwBkColor);
}

void CControlUI::PaintBkImage(CUiCanvas& canvas) {
    if (!m_strBkImage.IsEmpty()) canvas.DrawImage(m_rcItem, m_strBkImage);
}

// Empty steps for derived classes; a plain control draws only its background.
void CControlUI::PaintStatus(CUiCanvas&) {}
void CControlUI::PaintText(CUiCanvas&) {}
