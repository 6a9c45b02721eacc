#include "app/ShowStartWnd.h"

#include <memory>

#include "BuildConfig.h"
#include "install/CommitGuard.h"

void CShowStartWnd::InitWindow() {
    m_pm.SetDPI(CDPI::GetMainMonitorDPI());
    CenterWindow();
    commitguard::SetShutdownWindow(GetHWND());
}

LRESULT CShowStartWnd::MessageHandler(UINT uMsg, WPARAM /*wParam*/, LPARAM /*lParam*/, bool& bHandled) {
    switch (uMsg) {
        case WM_CLOSE:
            // While packages are put in place the updater does not go away
            // (a logoff, a close from another program): the commit is a few
            // renames, and cut in half it would leave the client mixed.
            if (commitguard::Active()) {
                bHandled = true;
                return 0;
            }
            m_bClosed = true;
            break;
        case WM_QUERYENDSESSION:
            if (commitguard::Active()) {
                bHandled = true;
                return FALSE;
            }
            break;
        case commitguard::kMsgCommitChanged:
            commitguard::UpdateShutdownBlock(GetHWND());
            bHandled = true;
            break;
        default:
            break;
    }
    return 0;
}

void CShowStartWnd::ShowStatus(const std::wstring& strText) {
    PostUiTask([this, strText]() {
        CControlUI* pLabel = m_pm.FindControl("statustext");
        auto* pRoot = dynamic_cast<CContainerUI*>(m_pm.GetRoot());
        if (pLabel == nullptr && pRoot != nullptr && !strText.empty()) {
            // The emblem's layout has no text; the line is added below its
            // middle the first time a wait needs saying.
            pRoot->Add(std::make_unique<CControlUI>());
            auto label = std::make_unique<CLabelUI>();
            label->SetAttribute("name", "statustext");
            label->SetAttribute("height", "16");
            label->SetAttribute("align", "center");
            label->SetAttribute("valign", "vcenter");
            label->SetAttribute("textcolor", "#FFFFFFFF");
            pLabel = label.get();
            pRoot->Add(std::move(label));
            auto spacer = std::make_unique<CControlUI>();
            spacer->SetAttribute("height", "18");
            pRoot->Add(std::move(spacer));
        }
        if (pLabel != nullptr) pLabel->SetText(strText);
    });
}

LRESULT CShowStartWnd::OnDestroy(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
    commitguard::SetShutdownWindow(nullptr);
    m_bClosed = true;
    PostQuitMessage(0);
    bHandled = FALSE;  // the toolkit's own clean-up still runs
    return 0;
}

void SetupSkinPackage() {
    const int kZipInExeResource = 4;
    CPaintManagerUI::SetResourceType(kZipInExeResource);
    CPaintManagerUI::SetResourcePath(CPaintManagerUI::GetInstancePath());
    HINSTANCE hModule = CPaintManagerUI::GetResourceDll();
    HRSRC hResource = FindResourceA(hModule, MAKEINTRESOURCEA(104), "ZIPRES");
    if (hResource == nullptr) return;
    HGLOBAL hLoaded = LoadResource(hModule, hResource);
    if (hLoaded == nullptr) return;
    const DWORD dwSize = SizeofResource(hModule, hResource);
    if (dwSize == 0) return;
    // The block belongs to the loaded image and lives as long as the process.
    CPaintManagerUI::SetResourceZip(LockResource(hLoaded), dwSize, build::kSkinPassword);
}
