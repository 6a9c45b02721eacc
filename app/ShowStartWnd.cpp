#include "app/ShowStartWnd.h"

#include "BuildConfig.h"

void CShowStartWnd::InitWindow() {
    m_pm.SetDPI(CDPI::GetMainMonitorDPI());
    CenterWindow();
}

LRESULT CShowStartWnd::MessageHandler(UINT uMsg, WPARAM /*wParam*/, LPARAM /*lParam*/,
                                      bool& /*bHandled*/) {
    if (uMsg == WM_CLOSE) m_bClosed = true;
    return 0;
}

LRESULT CShowStartWnd::OnDestroy(UINT /*uMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/, BOOL& bHandled) {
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
