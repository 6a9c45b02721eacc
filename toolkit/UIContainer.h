// Controls that hold and place other controls.
#pragma once

#include <memory>
#include <vector>

#include "toolkit/UIControl.h"

// Holds children (owned) and gives each the whole inner area, less its padding
// and within its fixed size if it has one.
class CContainerUI : public CControlUI {
public:
    const char* GetClass() const override;
    void SetAttribute(const char* pstrName, const char* pstrValue) override;
    bool IsDragSurface() const override;

    // Takes ownership; null is ignored.
    void Add(std::unique_ptr<CControlUI> pControl);
    int GetCount() const { return static_cast<int>(m_vecItems.size()); }
    CControlUI* GetItemAt(int nIndex) const;

    // Inner margin at 100 %.
    RECT GetInset() const { return m_rcInset; }

    void SetPos(const RECT& rc) override;
    CControlUI* FindControlAt(POINT pt) override;
    CControlUI* FindControlByName(const char* pstrName) override;
    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent) override;
    void PaintForeground(CUiCanvas& canvas) override;

protected:
    // The area children are placed in: this control's area less the inset.
    RECT GetInnerRect() const;

    std::vector<std::unique_ptr<CControlUI>> m_vecItems;
    RECT m_rcInset = {};
    int m_nChildPadding = 0;  // gap between neighbours in the stacking layouts, 100 %
};

// Stacks its children top to bottom. Children with a fixed height get it;
// the others share what is left equally.
class CVerticalLayoutUI : public CContainerUI {
public:
    const char* GetClass() const override;
    void SetPos(const RECT& rc) override;
};

// Places its children left to right, sharing the free width the same way.
class CHorizontalLayoutUI : public CContainerUI {
public:
    const char* GetClass() const override;
    void SetPos(const RECT& rc) override;
};
