/*
 * Builds a control tree from layout XML. Create parses the text, collects the Font elements and
 * lets BuildControl turn the first usable other element into the root, recursing through its
 * children. NewControl maps element names to classes and leaves unknown names to the callback. The
 * manager is touched only after a root exists, so a layout that fails changes nothing in it. The
 * returned tree belongs to the caller and is not yet tied to the manager; that takes a SetManager
 * call on the root.
 */
#include "toolkit/UIDialogBuilder.h"

#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "toolkit/UIAttr.h"
#include "toolkit/UIContainer.h"
#include "toolkit/UILabel.h"
#include "toolkit/UIManager.h"

namespace {

// Built-in names are tested first, so the callback cannot replace them. The pointer it returns is
// owned from here on, and null means the element is unknown.
std::unique_ptr<CControlUI> NewControl(const char* pstrClass, IDialogBuilderCallback* pCallback) {
    if (strcmp(pstrClass, "Control") == 0) return std::unique_ptr<CControlUI>(new CControlUI);
    if (strcmp(pstrClass, "Label") == 0 || strcmp(pstrClass, "Text") == 0)
        return std::unique_ptr<CControlUI>(new CLabelUI);
    if (strcmp(pstrClass, "Progress") == 0) return std::unique_ptr<CControlUI>(new CProgressUI);
    if (strcmp(pstrClass, "Container") == 0) return std::unique_ptr<CControlUI>(new CContainerUI);
    if (strcmp(pstrClass, "VerticalLayout") == 0)
        return std::unique_ptr<CControlUI>(new CVerticalLayoutUI);
    if (strcmp(pstrClass, "HorizontalLayout") == 0)
        return std::unique_ptr<CControlUI>(new CHorizontalLayoutUI);
    if (pCallback) return std::unique_ptr<CControlUI>(pCallback->CreateControl(pstrClass));
    return nullptr;
}

// Builds the control of `node` and, for containers, its children.
std::unique_ptr<CControlUI> BuildControl(const pugi::xml_node& node,
                                         IDialogBuilderCallback* pCallback) {
    std::unique_ptr<CControlUI> pControl = NewControl(node.name(), pCallback);
    // An unknown element is dropped together with everything inside it, since its children are not
    // visited.
    if (!pControl) return nullptr;
    // Attributes are applied while the control has no manager, so the setters only store values
    // and trigger no repaint or layout.
    for (const pugi::xml_attribute& attr : node.attributes()) {
        // Text stays Unicode from the UTF-8 file to the screen; the other
        // attributes are names, numbers and colours.
        if (strcmp(attr.name(), "text") == 0)
            pControl->SetText(uitext::Utf8ToWide(attr.value()));
        else
            pControl->SetAttribute(attr.name(), uitext::Utf8ToAnsi(attr.value()).c_str());
    }
    // The cast goes by actual type, so a control from the callback that derives from CContainerUI
    // receives children too.
    auto* pContainer = dynamic_cast<CContainerUI*>(pControl.get());
    for (const pugi::xml_node& child : node.children()) {
        // Text between the tags also appears as child nodes and is skipped.
        if (child.type() != pugi::node_element) continue;
        std::unique_ptr<CControlUI> pChild = BuildControl(child, pCallback);
        if (pChild && pContainer) pContainer->Add(std::move(pChild));
    }
    return pControl;
}

// Holds one Font element until the manager may be changed. The id stays -1 if the attribute is
// absent or unreadable.
struct CFontElement {
    int nId = -1;
    CUiFontInfo info;
    bool bDefault = false;
};

// The parsers write straight into the fields, which is fine because they leave them untouched on
// failure: size="abc" keeps the default size.
CFontElement ReadFont(const pugi::xml_node& node) {
    CFontElement font;
    for (const pugi::xml_attribute& attr : node.attributes()) {
        const char* pstrName = attr.name();
        const char* pstrValue = attr.value();
        if (strcmp(pstrName, "id") == 0) {
            uiattr::ParseInt(pstrValue, font.nId);
        } else if (strcmp(pstrName, "name") == 0) {
            // Font names stay Unicode: the ANSI code page may not spell them.
            font.info.strName = uitext::Utf8ToWide(pstrValue);
        } else if (strcmp(pstrName, "size") == 0) {
            uiattr::ParseInt(pstrValue, font.info.nSize);
        } else if (strcmp(pstrName, "bold") == 0) {
            uiattr::ParseBool(pstrValue, font.info.bBold);
        } else if (strcmp(pstrName, "underline") == 0) {
            uiattr::ParseBool(pstrValue, font.info.bUnderline);
        } else if (strcmp(pstrName, "italic") == 0) {
            uiattr::ParseBool(pstrValue, font.info.bItalic);
        } else if (strcmp(pstrName, "default") == 0) {
            uiattr::ParseBool(pstrValue, font.bDefault);
        }
    }
    return font;
}

}  // namespace

std::unique_ptr<CControlUI> CDialogBuilder::Create(const char* pXml, size_t nLength,
                                                   CPaintManagerUI* pManager,
                                                   IDialogBuilderCallback* pCallback) {
    if (!pXml || nLength == 0) return nullptr;
    pugi::xml_document doc;
    pugi::xml_parse_result result =
        doc.load_buffer(pXml, nLength, pugi::parse_default, pugi::encoding_utf8);
    if (!result) return nullptr;
    pugi::xml_node window = doc.document_element();
    // A document without a root element gives an empty node whose name is "", so it is turned away
    // here as well.
    if (strcmp(window.name(), "Window") != 0) return nullptr;

    std::vector<CFontElement> vecFonts;
    std::unique_ptr<CControlUI> pRoot;
    for (const pugi::xml_node& child : window.children()) {
        if (child.type() != pugi::node_element) continue;
        if (strcmp(child.name(), "Font") == 0) {
            vecFonts.push_back(ReadFont(child));
        } else if (!pRoot) {
            // pRoot stays null if the element could not be built, so the next one gets its chance.
            // Once there is a root, further elements are ignored, but Font elements are still read
            // wherever they stand.
            pRoot = BuildControl(child, pCallback);
        }
    }
    if (!pRoot) return nullptr;
    // Window attributes go in before the fonts, and the fonts in document order. Without a manager
    // both are discarded and the tree is still returned.
    if (pManager) {
        for (const pugi::xml_attribute& attr : window.attributes())
            pManager->SetWindowAttribute(attr.name(), attr.value());
        for (const CFontElement& font : vecFonts) pManager->AddFont(font.nId, font.info, font.bDefault);
    }
    return pRoot;
}
