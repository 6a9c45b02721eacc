// Builds a control tree from a layout (XML, UTF-8).
//
// A layout is one Window element. Its attributes and its Font children go to
// the paint manager; its first control child becomes the root control, and
// control elements nest inside containers. Known controls: Control, Label,
// Text, Progress, Container, VerticalLayout, HorizontalLayout; other element
// names are offered to the callback and skipped (with their children) when it
// gives nothing. Attribute values are converted to the ANSI code page before
// they reach a control.
#pragma once

#include <cstddef>
#include <memory>

#include "toolkit/UIControl.h"

class CPaintManagerUI;

class IDialogBuilderCallback {
public:
    // A control for an element name the toolkit does not know, or null.
    // Ownership passes to the builder.
    virtual CControlUI* CreateControl(const char* pstrClass) = 0;

protected:
    ~IDialogBuilderCallback() = default;
};

class CDialogBuilder {
public:
    // Null when the text is no well-formed XML, its root is not Window or it
    // holds no control. Window settings and fonts are applied to `pManager`
    // only when a tree results.
    static std::unique_ptr<CControlUI> Create(const char* pXml, size_t nLength,
                                              CPaintManagerUI* pManager,
                                              IDialogBuilderCallback* pCallback = nullptr);
};
