// Acts as a person in front of the screen, for end-to-end tests: finds
// message boxes and windows of other processes, reads their texts, presses
// their buttons and closes them; and, as another program would, holds a file
// open so that nobody can move or delete it.
//
// Usage (every result is one JSON object per line on stdout, UTF-8):
//   uiauto.exe wait-box CAPTION TIMEOUT_MS
//   uiauto.exe press CAPTION BUTTON_ID TIMEOUT_MS
//   uiauto.exe key CAPTION VK TIMEOUT_MS
//   uiauto.exe close CAPTION TIMEOUT_MS
//   uiauto.exe windows
//   uiauto.exe wait-window CLASS TIMEOUT_MS
//   uiauto.exe wait-gone CLASS TIMEOUT_MS
//   uiauto.exe alt-f4 CLASS [TIMEOUT_MS]
//   uiauto.exe child-text CLASS [TIMEOUT_MS]
//   uiauto.exe hold-file PATH TIMEOUT_MS
// CAPTION, CLASS and PATH may also be given as "hex:" followed by their UTF-8
// bytes in hex, for callers whose command line cannot carry the characters.
// Exit code 0 done, 1 bad arguments, 2 timeout or not found (hold-file: the
// file could not be opened).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/ToolIo.h"
#include "tools/common/ToolText.h"
#include "tools/uiauto/WindowQuery.h"

namespace {

const int kExitDone = 0, kExitUsage = 1, kExitNotFound = 2;
const DWORD kPollMs = 50;
// How long a found box may take to paint its icon before it counts as unknown.
const DWORD kIconSettleMs = 1500;

// Collects "key":value pairs of one JSON object.
class CJsonObject {
public:
    CJsonObject& Text(const char* key, const std::wstring& value) {
        return Raw(key, JsonQuote(WideToUtf8(value)));
    }
    CJsonObject& Text(const char* key, const std::string& utf8) {
        return Raw(key, JsonQuote(utf8));
    }
    CJsonObject& Number(const char* key, long long value) {
        return Raw(key, std::to_string(value));
    }
    CJsonObject& Hex(const char* key, DWORD value) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "0x%08lx", static_cast<unsigned long>(value));
        return Raw(key, JsonQuote(buf));
    }
    CJsonObject& Rect(const char* key, const RECT& rc) {
        return Raw(key, "[" + std::to_string(rc.left) + "," + std::to_string(rc.top) + "," +
                            std::to_string(rc.right) + "," + std::to_string(rc.bottom) + "]");
    }
    CJsonObject& Raw(const char* key, const std::string& json) {
        m_str += (m_str.empty() ? "{" : ",") + JsonQuote(key) + ":" + json;
        return *this;
    }
    std::string Str() const { return m_str.empty() ? "{}" : m_str + "}"; }
    void Print() const { WriteStdout(Str() + "\n"); }

private:
    std::string m_str;
};

std::string HandleText(HWND hwnd) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(hwnd)));
    return buf;
}

CJsonObject WindowJson(const WindowInfo& info) {
    CJsonObject json;
    json.Text("hwnd", HandleText(info.hwnd))
        .Text("class", info.strClass)
        .Text("caption", info.strCaption)
        .Rect("rect", info.rect)
        .Hex("style", info.dwStyle)
        .Hex("exstyle", info.dwExStyle)
        .Number("pid", info.dwPid);
    return json;
}

// Polls `find` until it gives a window or the time is up.
HWND WaitFor(const std::function<HWND()>& find, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (HWND hwnd = find()) return hwnd;
        if (GetTickCount64() >= deadline) return nullptr;
        Sleep(kPollMs);
    }
}

int NotFound(const char* what, const std::wstring& name, DWORD timeoutMs) {
    CJsonObject().Text("error", std::string(what)).Text("name", name)
        .Number("timeout_ms", timeoutMs).Print();
    return kExitNotFound;
}

bool IsIconStatic(const WindowInfo& info) {
    return SameClass(info.strClass, L"Static") && (info.dwStyle & SS_TYPEMASK) == SS_ICON;
}

// The message box's contents: its message text, visible buttons and icon.
CJsonObject DescribeBox(HWND hBox) {
    const WindowInfo box = DescribeWindow(hBox);
    std::wstring text;
    bool bTextById = false;
    std::string buttons;
    HWND hIcon = nullptr;
    int iconId = 0;
    for (HWND hChild : ChildWindows(hBox)) {
        const WindowInfo child = DescribeWindow(hChild);
        if (SameClass(child.strClass, L"Button")) {
            if (!child.bVisible) continue;  // message boxes hide the buttons they do not use
            buttons += (buttons.empty() ? "" : ",") +
                       CJsonObject().Number("id", child.nId).Text("text", child.strCaption).Str();
        } else if (IsIconStatic(child)) {
            hIcon = hChild;
            iconId = child.nId;
        } else if (SameClass(child.strClass, L"Static") && !bTextById) {
            // The message text is control 0xFFFF; otherwise the longest static.
            if ((child.nId & 0xFFFF) == 0xFFFF) {
                text = child.strCaption;
                bTextById = true;
            } else if (child.strCaption.size() > text.size()) {
                text = child.strCaption;
            }
        }
    }
    std::string iconKind;
    if (hIcon) {
        const ULONGLONG deadline = GetTickCount64() + kIconSettleMs;
        while ((iconKind = IdentifyStandardIcon(hIcon)).empty() && GetTickCount64() < deadline)
            Sleep(100);
    }
    CJsonObject json;
    json.Text("caption", box.strCaption)
        .Text("text", text)
        .Raw("buttons", "[" + buttons + "]")
        .Rect("rect", box.rect)
        .Raw("icon", hIcon ? std::to_string(iconId) : "null")
        .Raw("icon_kind", iconKind.empty() ? "null" : JsonQuote(iconKind))
        .Text("hwnd", HandleText(hBox))
        .Number("pid", box.dwPid);
    return json;
}

HWND WaitForBox(const std::wstring& caption, DWORD timeoutMs) {
    return WaitFor([&] { return FindTopLevel(L"#32770", &caption); }, timeoutMs);
}

// --- commands; args are the words after the command name ---
using Args = std::vector<std::wstring>;

int CmdWaitBox(const Args& a, DWORD timeoutMs) {
    HWND hBox = WaitForBox(a[0], timeoutMs);
    if (!hBox) return NotFound("timeout", a[0], timeoutMs);
    DescribeBox(hBox).Print();
    return kExitDone;
}

// Clicks button `a[1]` of the box; posted, not sent: the box's thread may
// block on whatever the click starts.
int PressButton(HWND hBox, const Args& a, DWORD timeoutMs) {
    const int id = _wtoi(a[1].c_str());
    HWND hButton = GetDlgItem(hBox, id);
    if (!hButton) return NotFound("no such button", a[1], timeoutMs);
    const std::wstring label = ReadWindowText(hButton);
    if (!PostMessageW(hButton, BM_CLICK, 0, 0)) return NotFound("box went away", a[0], timeoutMs);
    CJsonObject().Text("caption", a[0]).Number("pressed", id).Text("text", label).Print();
    return kExitDone;
}

int CmdPress(const Args& a, DWORD timeoutMs) {
    HWND hBox = WaitForBox(a[0], timeoutMs);
    if (!hBox) return NotFound("timeout", a[0], timeoutMs);
    return PressButton(hBox, a, timeoutMs);
}

// The box with this handle (as wait-box prints it): when two runs show
// boxes of the same caption, the one that was read is the one pressed.
int CmdPressIn(const Args& a, DWORD timeoutMs) {
    HWND hBox = reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(a[0].c_str(), nullptr, 16)));
    if (!hBox || !IsWindow(hBox)) return NotFound("no such window", a[0], timeoutMs);
    return PressButton(hBox, a, timeoutMs);
}

int CmdKey(const Args& a, DWORD timeoutMs) {
    HWND hBox = WaitForBox(a[0], timeoutMs);
    if (!hBox) return NotFound("timeout", a[0], timeoutMs);
    const UINT vk = static_cast<UINT>(_wtoi(a[1].c_str()));
    // The key goes where a person's keystroke would: the focused control.
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof(gui);
    HWND hTarget = hBox;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(hBox, nullptr), &gui) && gui.hwndFocus &&
        (gui.hwndFocus == hBox || IsChild(hBox, gui.hwndFocus)))
        hTarget = gui.hwndFocus;
    const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
    PostMessageW(hTarget, WM_KEYDOWN, vk, scan | 1);
    PostMessageW(hTarget, WM_KEYUP, vk, scan | 1 | (LPARAM(1) << 30) | (LPARAM(1) << 31));
    CJsonObject().Text("caption", a[0]).Number("key", vk).Text("target", HandleText(hTarget))
        .Print();
    return kExitDone;
}

int CmdClose(const Args& a, DWORD timeoutMs) {
    HWND hBox = WaitForBox(a[0], timeoutMs);
    if (!hBox) return NotFound("timeout", a[0], timeoutMs);
    PostMessageW(hBox, WM_CLOSE, 0, 0);
    CJsonObject().Text("caption", a[0]).Text("closed", HandleText(hBox)).Print();
    return kExitDone;
}

int CmdWindows(const Args&, DWORD) {
    for (HWND hwnd : VisibleTopLevelWindows()) WindowJson(DescribeWindow(hwnd)).Print();
    return kExitDone;
}

int CmdWaitWindow(const Args& a, DWORD timeoutMs) {
    HWND hwnd = WaitFor([&] { return FindTopLevel(a[0], nullptr); }, timeoutMs);
    if (!hwnd) return NotFound("timeout", a[0], timeoutMs);
    WindowJson(DescribeWindow(hwnd)).Print();
    return kExitDone;
}

int CmdWaitGone(const Args& a, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (FindTopLevel(a[0], nullptr)) {
        if (GetTickCount64() >= deadline) return NotFound("still there", a[0], timeoutMs);
        Sleep(kPollMs);
    }
    CJsonObject().Text("class", a[0]).Raw("gone", "true").Print();
    return kExitDone;
}

int CmdAltF4(const Args& a, DWORD timeoutMs) {
    HWND hwnd = WaitFor([&] { return FindTopLevel(a[0], nullptr); }, timeoutMs);
    if (!hwnd) return NotFound("not found", a[0], timeoutMs);
    PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    CJsonObject().Text("class", a[0]).Text("closed", HandleText(hwnd)).Print();
    return kExitDone;
}

int CmdChildText(const Args& a, DWORD timeoutMs) {
    HWND hwnd = WaitFor([&] { return FindTopLevel(a[0], nullptr); }, timeoutMs);
    if (!hwnd) return NotFound("not found", a[0], timeoutMs);
    std::string children;
    for (HWND hChild : ChildWindows(hwnd)) {
        const WindowInfo info = DescribeWindow(hChild);
        children += (children.empty() ? "" : ",") +
                    CJsonObject().Text("class", info.strClass).Number("id", info.nId)
                        .Text("text", info.strCaption).Rect("rect", info.rect)
                        .Raw("visible", info.bVisible ? "true" : "false").Str();
    }
    WindowJson(DescribeWindow(hwnd)).Raw("children", "[" + children + "]").Print();
    return kExitDone;
}

// Waits for a line or the end of standard input.
DWORD WINAPI ReadInputLine(LPVOID pInput) {
    char ch = 0;
    DWORD nRead = 0;
    while (ReadFile(static_cast<HANDLE>(pInput), &ch, 1, &nRead, nullptr) && nRead == 1 && ch != '\n') {
    }
    return 0;
}

// Opens the file with no sharing at all (no FILE_SHARE_DELETE either), as a
// program that keeps it open may: nobody else can open, rename or delete it
// meanwhile. Prints {"held":...} once it holds it; lets go after TIMEOUT_MS,
// or earlier when standard input is a pipe and brings a line or ends (the
// caller closing it, or going away); then prints {"released":...}.
int CmdHoldFile(const Args& a, DWORD timeoutMs) {
    HANDLE hFile = CreateFileW(a[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        CJsonObject().Text("error", std::string("cannot open")).Text("name", a[0])
            .Number("code", static_cast<long long>(GetLastError())).Print();
        return kExitNotFound;
    }
    CJsonObject().Text("held", a[0]).Print();
    HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE hReader = nullptr;
    if (hInput != nullptr && hInput != INVALID_HANDLE_VALUE && GetFileType(hInput) == FILE_TYPE_PIPE)
        hReader = CreateThread(nullptr, 0, ReadInputLine, hInput, 0, nullptr);
    if (hReader != nullptr) {
        const bool bInput = WaitForSingleObject(hReader, timeoutMs) == WAIT_OBJECT_0;
        CloseHandle(hFile);
        CJsonObject().Text("released", a[0]).Text("by", std::string(bInput ? "input" : "time")).Print();
        ExitProcess(kExitDone);  // the reader may still block on its pipe
    }
    Sleep(timeoutMs);
    CloseHandle(hFile);
    CJsonObject().Text("released", a[0]).Text("by", std::string("time")).Print();
    return kExitDone;
}

struct Command {
    const wchar_t* name;
    size_t nNames;       // leading words before the optional timeout
    bool bTimeout;       // last word is TIMEOUT_MS
    bool bTimeoutOptional;
    int (*run)(const Args&, DWORD);
};

const Command kCommands[] = {
    {L"wait-box", 1, true, false, CmdWaitBox},
    {L"press", 2, true, false, CmdPress},
    {L"press-in", 2, true, false, CmdPressIn},
    {L"key", 2, true, false, CmdKey},
    {L"close", 1, true, false, CmdClose},
    {L"windows", 0, false, false, CmdWindows},
    {L"wait-window", 1, true, false, CmdWaitWindow},
    {L"wait-gone", 1, true, false, CmdWaitGone},
    {L"alt-f4", 1, true, true, CmdAltF4},
    {L"child-text", 1, true, true, CmdChildText},
    {L"hold-file", 1, true, false, CmdHoldFile},
};

const char kUsage[] =
    "usage: uiauto.exe wait-box CAPTION TIMEOUT_MS | press CAPTION BUTTON_ID TIMEOUT_MS |\n"
    "       press-in HWND BUTTON_ID TIMEOUT_MS |\n"
    "       key CAPTION VK TIMEOUT_MS | close CAPTION TIMEOUT_MS | windows |\n"
    "       wait-window CLASS TIMEOUT_MS | wait-gone CLASS TIMEOUT_MS |\n"
    "       alt-f4 CLASS [TIMEOUT_MS] | child-text CLASS [TIMEOUT_MS] |\n"
    "       hold-file PATH TIMEOUT_MS\n"
    "  CAPTION/CLASS/PATH may be hex:<UTF-8 bytes in hex>. Exit 0 done, 1 usage, 2 timeout/not found.\n";

// "hex:" arguments carry UTF-8 bytes for callers that cannot pass the text.
bool DecodeName(const std::wstring& arg, std::wstring& name) {
    if (arg.compare(0, 4, L"hex:") != 0) {
        name = arg;
        return true;
    }
    std::string utf8;
    if (!HexDecodeStrict(WideToUtf8(arg.substr(4)), utf8, false)) return false;
    name = Utf8ToWide(utf8);
    return true;
}

int Usage() {
    WriteStderr(kUsage);
    return kExitUsage;
}

bool IsNumber(const std::wstring& s) {
    return !s.empty() && s.find_first_not_of(L"0123456789") == std::wstring::npos;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage();
    for (const Command& cmd : kCommands) {
        if (std::wcscmp(argv[1], cmd.name) != 0) continue;
        Args args(argv + 2, argv + argc);
        const size_t nMin = cmd.nNames + (cmd.bTimeout && !cmd.bTimeoutOptional ? 1 : 0);
        const size_t nMax = cmd.nNames + (cmd.bTimeout ? 1 : 0);
        if (args.size() < nMin || args.size() > nMax) break;
        DWORD timeoutMs = 0;
        if (args.size() > cmd.nNames) {
            if (!IsNumber(args.back())) break;
            timeoutMs = static_cast<DWORD>(_wtoi(args.back().c_str()));
        }
        if (cmd.nNames > 0 && !DecodeName(args[0], args[0])) break;
        for (size_t i = 1; i < cmd.nNames; ++i)
            if (!IsNumber(args[i])) return Usage();
        return cmd.run(args, timeoutMs);
    }
    return Usage();
}
