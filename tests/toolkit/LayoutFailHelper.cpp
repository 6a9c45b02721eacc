// Child program of the layout-failure test: creates a window whose layout
// does not exist, so the toolkit must show its error box and end the process
// with exit code 1. Returning normally means it did not.
#include <windows.h>

#include "toolkit/UIlib.h"

namespace {

class CMissingLayoutWnd : public WindowImplBase {
protected:
    const char* GetWindowClassName() const override { return "MissingLayoutWnd"; }
    CDuiString GetSkinFile() override { return "NoSuchLayout.xml"; }
};

}  // namespace

int main() {
    CPaintManagerUI::SetInstance(GetModuleHandleA(nullptr));
    // No package and an empty resource folder: nothing can be found.
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    CPaintManagerUI::SetResourcePath((std::string(szTemp) + "kestrova-no-skin-here").c_str());
    CMissingLayoutWnd wnd;
    wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    return 0;
}
