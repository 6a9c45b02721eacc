// Stand-in for the trading client Kestrova.exe, for tests and demos.
//
//   Kestrova.exe <HEX>     records how it was started, beside its own exe:
//     launch.txt           the full command line (GetCommandLineA, unchanged)
//     launch-cwd.txt       the current directory it was started in
//     launch-plain.txt     the decrypted launch text, or "DECRYPT-ERROR"
//   Kestrova.exe --stay N  sleeps N seconds and writes nothing (a "client is
//                          running" for the updater's process check)
//
// Two files beside the exe make a release's client misbehave once it has
// recorded its start (a package can carry them):
//     stay.txt             a number of seconds: the process lives that long
//                          before it ends (a client that runs on)
//     exit-code.txt        a hexadecimal code: the process then ends with it
//                          (C0000135 stands for a missing DLL, 0 for a
//                          client the user closed); at once without stay.txt
//
// It opens no window. Vendors may take LaunchArgument.* as the reference for
// reading the argument; the key comes from the same build settings as the
// updater's.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "BuildConfig.h"
#include "tools/common/ToolIo.h"
#include "tools/testclient/LaunchArgument.h"

namespace {

const char kStayOption[] = "--stay ";

std::string CurrentDirectoryAnsi() {
    char buf[MAX_PATH + 1] = {};
    DWORD n = GetCurrentDirectoryA(sizeof(buf), buf);
    return n > 0 && n < sizeof(buf) ? std::string(buf, n) : std::string();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::string commandLine = GetCommandLineA();
    const std::string argument = FirstArgumentText(commandLine);

    if (argument.compare(0, sizeof(kStayOption) - 1, kStayOption) == 0) {
        int seconds = std::atoi(argument.c_str() + sizeof(kStayOption) - 1);
        Sleep(static_cast<DWORD>(seconds > 0 ? seconds : 0) * 1000);
        return 0;
    }

    const std::wstring dir = ModuleDirectory();
    bool bOk = WriteFileReplacing(dir + L"\\launch.txt", commandLine);
    bOk = WriteFileReplacing(dir + L"\\launch-cwd.txt", CurrentDirectoryAnsi()) && bOk;

    std::string plain;
    if (!DecryptLaunchArgument(argument, LaunchKeyFromWords(build::kLaunchKeyWords), plain))
        plain = "DECRYPT-ERROR";
    // Written last: tests wait for this file, then read all three.
    bOk = WriteFileReplacing(dir + L"\\launch-plain.txt", plain) && bOk;

    std::string text;
    if (ReadWholeFile(dir + L"\\stay.txt", text)) {
        const long nSeconds = std::strtol(text.c_str(), nullptr, 10);
        Sleep(static_cast<DWORD>(nSeconds > 0 ? nSeconds : 0) * 1000);
    }
    if (ReadWholeFile(dir + L"\\exit-code.txt", text))
        ExitProcess(static_cast<UINT>(std::strtoul(text.c_str(), nullptr, 16)));
    return bOk ? 0 : 1;
}
