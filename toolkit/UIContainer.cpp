/*
 * Places, finds and paints child controls. SetPos is the layout pass: it stores the control's own
 * rectangle, derives the inner one with GetInnerRect and calls SetPos on the visible children, so
 * one call on a container lays out everything below it. The plain container lays its children over
 * one another, while the two stacking layouts let SplitAxis work out the lengths along their axis
 * and then walk the children with a running position. Lengths stay at 100 % in the fields and are
 * scaled anew on each pass.
 */
#include "toolkit/UIContainer.h"

#include <cstring>

#include "toolkit/UIAttr.h"
#include "toolkit/UIManager.h"

const char* CContainerUI::GetClass() const { return "Container"; }

bool CContainerUI::IsDragSurface() const { return true; }

void CContainerUI::SetAttribute(const char* pstrName, const char* pstrValue) {
    if (!pstrName || !pstrValue) return;
    if (strcmp(pstrName, "inset") == 0) {
        RECT rc;
        if (uiattr::ParseRect(pstrValue, rc)) m_rcInset = rc;
    } else if (strcmp(pstrName, "childpadding") == 0) {
        int n = 0;
        if (uiattr::ParseInt(pstrValue, n)) m_nChildPadding = n;
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

// The child gets its manager and parent before the move into the list, because pControl is empty
// afterwards. With no manager yet, as while a layout is being built, no update is requested.
void CContainerUI::Add(std::unique_ptr<CControlUI> pControl) {
    if (!pControl) return;
    pControl->SetManager(m_pManager, this);
    m_vecItems.push_back(std::move(pControl));
    if (m_pManager) m_pManager->NeedUpdate();
}

CControlUI* CContainerUI::GetItemAt(int nIndex) const {
    if (nIndex < 0 || nIndex >= GetCount()) return nullptr;
    return m_vecItems[static_cast<size_t>(nIndex)].get();
}

RECT CContainerUI::GetInnerRect() const {
    RECT rcInset = Scaled(m_rcInset);
    RECT rc = {m_rcItem.left + rcInset.left, m_rcItem.top + rcInset.top,
               m_rcItem.right - rcInset.right, m_rcItem.bottom - rcInset.bottom};
    // Insets larger than the area give an empty rectangle, not an inverted one: an area from 0 to
    // 10 with insets of 8 gives left 8 and right 2, and right is then raised to 8.
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return rc;
}

void CContainerUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    RECT rcInner = GetInnerRect();
    for (auto& pItem : m_vecItems) {
        // A hidden child keeps its old rectangle. Showing it again goes through SetVisible, which
        // asks the manager for an update.
        if (!pItem->IsVisible()) continue;
        RECT rcPad = Scaled(pItem->GetPadding());
        RECT rcChild = {rcInner.left + rcPad.left, rcInner.top + rcPad.top,
                        rcInner.right - rcPad.right, rcInner.bottom - rcPad.bottom};
        // A fixed size sets the far edge from the near one, even if that reaches past the inner
        // area. Without one, the child ends at the inner edge less its padding.
        if (pItem->GetFixedWidth() > 0)
            rcChild.right = rcChild.left + Scaled(pItem->GetFixedWidth());
        if (pItem->GetFixedHeight() > 0)
            rcChild.bottom = rcChild.top + Scaled(pItem->GetFixedHeight());
        pItem->SetPos(rcChild);
    }
}

// Children are asked only about points inside this control, so a part of a child that sticks out
// cannot be hit. The container itself is the answer when no child claims the point.
CControlUI* CContainerUI::FindControlAt(POINT pt) {
    if (!m_bVisible || !PtInRect(&m_rcItem, pt)) return nullptr;
    // Later children are painted on top, so they are asked first.
    for (auto it = m_vecItems.rbegin(); it != m_vecItems.rend(); ++it) {
        if (CControlUI* pFound = (*it)->FindControlAt(pt)) return pFound;
    }
    return this;
}

CControlUI* CContainerUI::FindControlByName(const char* pstrName) {
    // The search goes depth first with this control ahead of its children, so the first match in
    // child order wins if a name is used twice. Hidden controls are found too.
    if (CControlUI* pSelf = CControlUI::FindControlByName(pstrName)) return pSelf;
    for (auto& pItem : m_vecItems) {
        if (CControlUI* pFound = pItem->FindControlByName(pstrName)) return pFound;
    }
    return nullptr;
}

void CContainerUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent) {
    CControlUI::SetManager(pManager, pParent);
    // The whole subtree gets the same manager, but the parent of each child is this container, not
    // pParent.
    for (auto& pItem : m_vecItems) pItem->SetManager(pManager, this);
}

void CContainerUI::PaintForeground(CUiCanvas& canvas) {
    // The container's own status and text are drawn first, so its children cover them. DoPaint
    // makes each child check its own visibility and area.
    CControlUI::PaintForeground(canvas);
    for (auto& pItem : m_vecItems) pItem->DoPaint(canvas);
}

namespace {

// Splits `nSpace` along one axis: fixed children get their scaled length,
// the others an equal share of what is left (the last one the remainder).
// `vecLength` receives one length per child; invisible ones get 0.
template <typename FixedOf, typename PadOf>
void SplitAxis(const std::vector<std::unique_ptr<CControlUI>>& vecItems, int nSpace, int nGap,
               FixedOf fixedOf, PadOf padOf, std::vector<int>& vecLength) {
    // Entries match vecItems by index, hidden children included, so the callers can use the same i
    // for both.
    vecLength.assign(vecItems.size(), 0);
    long long nUsed = 0;
    int nAuto = 0;
    int nVisible = 0;
    for (const auto& pItem : vecItems) {
        if (!pItem->IsVisible()) continue;
        ++nVisible;
        int nFixed = fixedOf(*pItem);
        nUsed += padOf(*pItem) + (nFixed > 0 ? nFixed : 0);
        if (nFixed <= 0) ++nAuto;
    }
    if (nVisible > 1) nUsed += static_cast<long long>(nGap) * (nVisible - 1);
    // With 100 to split, a gap of 10 and three unpadded children of which one is fixed at 20,
    // nUsed is 20 + 2 * 10 = 40 and nFree is 60, so the other two get 30 each. If the fixed parts
    // alone exceed the space, the sharing children get 0 and the fixed ones keep their length.
    long long nFree = nSpace - nUsed;
    if (nFree < 0) nFree = 0;
    int nAutoSeen = 0;
    long long nGiven = 0;
    for (size_t i = 0; i < vecItems.size(); ++i) {
        const auto& pItem = vecItems[i];
        if (!pItem->IsVisible()) continue;
        int nFixed = fixedOf(*pItem);
        if (nFixed > 0) {
            vecLength[i] = nFixed;
        } else {
            ++nAutoSeen;
            // Division drops the remainder, so the last sharing child takes what has not been
            // given out: 61 for two children gives 30 and 31. nAuto is at least 1 here, because
            // the first pass counted this child.
            long long nShare = nAutoSeen == nAuto ? nFree - nGiven : nFree / nAuto;
            vecLength[i] = static_cast<int>(nShare);
            nGiven += nShare;
        }
    }
}

}  // namespace

const char* CVerticalLayoutUI::GetClass() const { return "VerticalLayout"; }

void CVerticalLayoutUI::SetPos(const RECT& rc) {
    // Calls the CControlUI version on purpose: CContainerUI::SetPos would first lay every child
    // over the whole inner area.
    CControlUI::SetPos(rc);
    RECT rcInner = GetInnerRect();
    std::vector<int> vecHeight;
    SplitAxis(
        m_vecItems, rcInner.bottom - rcInner.top, Scaled(m_nChildPadding),
        [this](const CControlUI& c) { return Scaled(c.GetFixedHeight()); },
        [this](const CControlUI& c) { return Scaled(c.GetPadding().top) + Scaled(c.GetPadding().bottom); },
        vecHeight);
    int y = rcInner.top;
    for (size_t i = 0; i < m_vecItems.size(); ++i) {
        CControlUI& item = *m_vecItems[i];
        if (!item.IsVisible()) continue;
        RECT rcPad = Scaled(item.GetPadding());
        y += rcPad.top;
        RECT rcChild = {rcInner.left + rcPad.left, y, rcInner.right - rcPad.right,
                        y + vecHeight[i]};
        if (item.GetFixedWidth() > 0) rcChild.right = rcChild.left + Scaled(item.GetFixedWidth());
        item.SetPos(rcChild);
        // The advance must use the same padding and gap that SplitAxis counted, or the children
        // would no longer fill the inner height exactly. The gap added after the last child has no
        // effect.
        y += vecHeight[i] + rcPad.bottom + Scaled(m_nChildPadding);
    }
}

const char* CHorizontalLayoutUI::GetClass() const { return "HorizontalLayout"; }

void CHorizontalLayoutUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    RECT rcInner = GetInnerRect();
    std::vector<int> vecWidth;
    SplitAxis(
        m_vecItems, rcInner.right - rcInner.left, Scaled(m_nChildPadding),
        [this](const CControlUI& c) { return Scaled(c.GetFixedWidth()); },
        [this](const CControlUI& c) { return Scaled(c.GetPadding().left) + Scaled(c.GetPadding().right); },
        vecWidth);
    // Same walk as in the vertical layout with the axes exchanged: widths come from SplitAxis, and
    // height is the inner height less padding unless it is fixed.
    int x = rcInner.left;
    for (size_t i = 0; i < m_vecItems.size(); ++i) {
        CControlUI& item = *m_vecItems[i];
        if (!item.IsVisible()) continue;
        RECT rcPad = Scaled(item.GetPadding());
        x += rcPad.left;
        RECT rcChild = {x, rcInner.top + rcPad.top, x + vecWidth[i],
                        rcInner.bottom - rcPad.bottom};
        if (item.GetFixedHeight() > 0)
            rcChild.bottom = rcChild.top + Scaled(item.GetFixedHeight());
        item.SetPos(rcChild);
        x += vecWidth[i] + rcPad.right + Scaled(m_nChildPadding);
    }
}
