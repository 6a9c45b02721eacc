// Process entry of autoupdate.exe: one start, one update run.
#include <windows.h>

#include "app/Entry.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/) {
    return UpdaterMain(hInstance, StartUpdateRun);
}
