// Child program of the layout-failure test: creates a window whose layout
// cannot be loaded, so the toolkit must show its error box and end the
// process with exit code 1. Returning normally means it did not.
//   (no argument)  no package, an empty resource folder, a layout nobody has
//   splash         the updater's own skin set-up and splash window, in a
//                  program that carries no skin package
#include <windows.h>

#include <cstring>
#include <string>

#include "app/ShowStartWnd.h"
#include "toolkit/UIlib.h"

namespace {

class CMissingLayoutWnd : public WindowImplBase {
protected:
    const char* GetWindowClassName() const override { return "MissingLayoutWnd"; }
    CDuiString GetSkinFile() override { return "NoSuchLayout.xml"; }
};

}  // namespace

int main(int argc, char** argv) {
    CPaintManagerUI::SetInstance(GetModuleHandleA(nullptr));
    if (argc > 1 && strcmp(argv[1], "splash") == 0) {
        SetupSkinPackage();
        CShowStartWnd wnd;
        wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
        return 0;
    }
    // No package and an empty resource folder: nothing can be found.
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    CPaintManagerUI::SetResourcePath((std::string(szTemp) + "kestrova-no-skin-here").c_str());
    CMissingLayoutWnd wnd;
    wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    return 0;
}
