// Base of every control of a layout. Controls belong to the thread of the
// window they are built into: only that thread may change or paint them.
//
// Sizes, paddings and other lengths are kept at 100 % scale as the layout
// gives them; the paint manager scales them for its DPI when it lays out and
// draws, so changing the DPI needs no change to the controls.
#pragma once

#include <windows.h>

#include <string>

#include "toolkit/UIString.h"

class CPaintManagerUI;
class CUiCanvas;

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // The layout element name this control class stands for ("Control", "Label" ...).
    virtual const char* GetClass() const;

    CDuiString GetName() const { return m_strName; }
    void SetName(const char* pstrName) { m_strName = pstrName; }
    // The text is kept and drawn as UTF-16, so it shows right whatever the
    // system's ANSI code page is. GetText gives it in the ANSI code page
    // (characters that page lacks become '?').
    CDuiString GetText() const;
    const std::wstring& GetTextW() const { return m_strText; }
    // Repaints the window when the text changes.
    virtual void SetText(const std::wstring& strText);
    // Text in the ANSI code page.
    void SetText(const char* pstrText);

    // Area in client pixels, at the manager's current scale.
    RECT GetPos() const { return m_rcItem; }
    virtual void SetPos(const RECT& rc);

    // Fixed size at 100 % (0: takes what its container gives).
    int GetFixedWidth() const { return m_cxyFixed.cx; }
    int GetFixedHeight() const { return m_cxyFixed.cy; }
    void SetFixedWidth(int cx) { m_cxyFixed.cx = cx < 0 ? 0 : cx; }
    void SetFixedHeight(int cy) { m_cxyFixed.cy = cy < 0 ? 0 : cy; }
    // Outer margins at 100 %, honoured by the container that places the control.
    RECT GetPadding() const { return m_rcPadding; }
    void SetPadding(const RECT& rc) { m_rcPadding = rc; }

    bool IsVisible() const { return m_bVisible; }
    void SetVisible(bool bVisible);

    CDuiString GetBkImage() const { return m_strBkImage; }
    void SetBkImage(const char* pstrFile);
    DWORD GetBkColor() const { return m_dwBkColor; }
    void SetBkColor(DWORD dwArgb);

    // One layout attribute, value in the ANSI code page. Unknown names and
    // unreadable values are ignored. (The layout builder hands "text" over
    // through SetText as Unicode, so no code page narrows it.)
    virtual void SetAttribute(const char* pstrName, const char* pstrValue);

    // A static control lets a press on it drag the window by its caption area.
    virtual bool IsDragSurface() const;

    // The deepest visible control whose area holds `pt`, or null.
    virtual CControlUI* FindControlAt(POINT pt);
    // This control or a descendant with that name (exact, case-sensitive), or null.
    virtual CControlUI* FindControlByName(const char* pstrName);

    // Ties the control (and its children) to a paint manager; no ownership.
    virtual void SetManager(CPaintManagerUI* pManager, CControlUI* pParent);
    CPaintManagerUI* GetManager() const { return m_pManager; }
    CControlUI* GetParent() const { return m_pParent; }

    // Asks the manager to redraw the window; no effect before the control is
    // part of a window.
    void Invalidate();

    // Paints the control: its background, then its foreground.
    void DoPaint(CUiCanvas& canvas);
    // Whether DoPaint draws anything at all.
    bool IsPainted() const;
    // Its colour and image.
    void PaintBackground(CUiCanvas& canvas);
    // Everything drawn over the background: status, text, and a
    // container's items.
    virtual void PaintForeground(CUiCanvas& canvas);

protected:
    // A length or margin of 100 % scaled to the manager's DPI (unchanged without manager).
    int Scaled(int n) const;
    RECT Scaled(const RECT& rc) const;

    virtual void PaintBkColor(CUiCanvas& canvas);
    virtual void PaintBkImage(CUiCanvas& canvas);
    virtual void PaintStatus(CUiCanvas& canvas);
    virtual void PaintText(CUiCanvas& canvas);

    CPaintManagerUI* m_pManager = nullptr;
    CControlUI* m_pParent = nullptr;
    CDuiString m_strName;
    std::wstring m_strText;
    CDuiString m_strBkImage;
    DWORD m_dwBkColor = 0;
    RECT m_rcItem = {};
    RECT m_rcPadding = {};
    SIZE m_cxyFixed = {};
    bool m_bVisible = true;
};
