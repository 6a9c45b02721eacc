// The built companion programs, started the way tests and the updater start
// them: version resources of the client stand-ins, the test client's record
// of its launch, the settings writer's file, and the UI helper against real
// message boxes of this process.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "toolkit/Scoped.h"
#include "tests/TestUtil.h"
#include "tools/common/ToolCrypto.h"
#include "tools/common/ToolIo.h"
#include "tools/common/ToolText.h"

namespace {

// Starts from the module's directory, so the tools are found whatever the current directory of the
// test run is.
std::string ToolPath(const char* name) {
    return WideToAnsi(ModuleDirectory()) + "\\" + KESTROVA_TOOLS_REL + "\\" + name;
}

// A child process whose stdout goes to a file (and whose stdin is `hInput`,
// when given).
class CChild {
public:
    // Starts the child at once; a failure is not thrown but left for Started() or Wait() to
    // report. hInput has to be an inheritable handle and stays the caller's to close.
    CChild(const std::string& commandLine, const std::string& outFile,
           const char* workDir = nullptr, HANDLE hInput = nullptr) {
        // Handles passed through STARTF_USESTDHANDLES must be inheritable, hence the TRUE here and
        // again in CreateProcessA.
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        // Read sharing lets a test look at the file while the child is still running. This handle
        // closes when the constructor ends; the child writes through its inherited copy.
        CAutoHandle out(CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hInput;
        si.hStdOutput = out.Get();
        si.hStdError = out.Get();
        PROCESS_INFORMATION pi = {};
        // CreateProcessA takes a writable buffer, so it gets a copy and not the caller's const
        // string.
        std::string line = commandLine;
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           workDir, &si, &pi)) {
            m_process.Reset(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
    bool Started() const { return m_process.IsValid(); }
    // Exit code, or -1 when it did not end in time (it is then ended).
    int Wait(DWORD ms = 60000) {
        // -2 keeps a child that never started apart from one that ran out of time.
        if (!Started()) return -2;
        if (WaitForSingleObject(m_process.Get(), ms) != WAIT_OBJECT_0) {
            TerminateProcess(m_process.Get(), 99);
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process.Get(), &code);
        return static_cast<int>(code);
    }

private:
    CAutoHandle m_process;
};

// Runs a tool to its end and returns what Wait() returns. Each run in the same directory reuses
// one output file, which CREATE_ALWAYS empties first, so the text belongs to this run alone. It is
// filled in even when the tool fails.
int RunTool(const std::string& commandLine, std::string& output, const CTempDir& dir) {
    const std::string outFile = dir / "child-output.txt";
    CChild child(commandLine, outFile);
    int code = child.Wait();
    output = ReadFileBytes(outFile);
    return code;
}

// Quotes inside the text are not escaped; that is enough for paths, since Windows file names
// cannot contain them.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// ProductVersion under one translation; "<none>" without a version resource.
std::string ProductVersion(const std::string& exe, const char* translation) {
    DWORD size = GetFileVersionInfoSizeA(exe.c_str(), nullptr);
    if (size == 0) return "<none>";
    std::string block(size + 1, '\0');
    if (!GetFileVersionInfoA(exe.c_str(), 0, size, &block[0])) return "<none>";
    char* value = nullptr;
    UINT len = 0;
    std::string query = std::string("\\StringFileInfo\\") + translation + "\\ProductVersion";
    if (!VerQueryValueA(&block[0], query.c_str(), reinterpret_cast<void**>(&value), &len))
        return "";
    // The pointer leads into block, so the value is copied into the returned string before block
    // goes away.
    return value;
}

}  // namespace

TEST(ClientStandIns, VersionResources) {
    const std::string client = ToolPath(KESTROVA_CLIENT_EXE);
    EXPECT_EQ(ProductVersion(client, "080404b0"), "2.0.3.15");
    // The same file answers under 040904b0 below, so the empty result here means a missing
    // translation, not a missing resource.
    EXPECT_EQ(ProductVersion(ToolPath("fixture_en.exe"), "080404b0"), "");
    EXPECT_EQ(ProductVersion(ToolPath("fixture_en.exe"), "040904b0"), "9.9.9.9");
    EXPECT_EQ(ProductVersion(ToolPath("fixture_nover.exe"), "080404b0"), "<none>");
}

TEST(TestClient, RecordsItsLaunchAsTheUpdaterStartsIt) {
    CTempDir dir;
    // The client runs from a copy in the temporary directory, with a different working directory.
    // Finding its records beside the copy shows that they follow the program's location and not
    // the current directory.
    const std::string exe = dir / KESTROVA_CLIENT_EXE;
    ASSERT_TRUE(CopyFileA(ToolPath(KESTROVA_CLIENT_EXE).c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(CreateDirectoryA((dir / "cwd").c_str(), nullptr));

    const struct {
        const char* commandLine;
        const char* plain;
    } cases[] = {
        {" 428F7852ED11BC04C6CC379674A27FCF98DDBA83A3FF22F5A97F8C44C36B9ACE0CD0E9568A39D57CB229"
         "82E5EFC607B8E0F0A173A5CD6C55870D64A77EB7EECF",
         "C:\\dir|Tarnwick|api.kestrova.com|www.kestrova.com"},
        {" 428F7852ED11BC04", "DECRYPT-ERROR"},
        {" not-hex-at-all!!", "DECRYPT-ERROR"},
    };
    // The second row is valid hex but just 8 bytes, half a block; the third is not hex. Both must
    // leave the same error text, and the raw command line is still recorded.
    for (const auto& c : cases) {
        // Two rows expect the same text, so a file left by the row before could hide that the
        // client wrote nothing.
        DeleteFileA((dir / "launch-plain.txt").c_str());
        // As the updater does it: application name, then " <hex>" alone.
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::string line = c.commandLine;
        // With the application name passed separately, the command line need not repeat it. The
        // child sees exactly " <hex>", and launch.txt is compared with it including the leading
        // blank.
        ASSERT_TRUE(CreateProcessA(exe.c_str(), &line[0], nullptr, nullptr, FALSE,
                                   NORMAL_PRIORITY_CLASS, nullptr, (dir / "cwd").c_str(), &si,
                                   &pi));
        // Both handles close at the end of each round, also when the assertion below leaves the
        // test early.
        CAutoHandle process(pi.hProcess), thread(pi.hThread);
        ASSERT_EQ(WaitForSingleObject(process.Get(), 60000), WAIT_OBJECT_0);
        EXPECT_EQ(ReadFileBytes(dir / "launch.txt"), c.commandLine);
        EXPECT_EQ(ReadFileBytes(dir / "launch-plain.txt"), c.plain);
        EXPECT_EQ(ReadFileBytes(dir / "launch-cwd.txt"), dir / "cwd");
    }
}

TEST(TestClient, StayWritesNothing) {
    CTempDir dir;
    const std::string exe = dir / KESTROVA_CLIENT_EXE;
    ASSERT_TRUE(CopyFileA(ToolPath(KESTROVA_CLIENT_EXE).c_str(), exe.c_str(), FALSE));
    std::string output;
    // Exit code 0 shows that the client really ran and ended by itself; without it, the absent
    // files would prove nothing.
    EXPECT_EQ(RunTool(Quoted(exe) + " --stay 1", output, dir), 0);
    EXPECT_FALSE(FileExists(dir / "launch.txt"));
    EXPECT_FALSE(FileExists(dir / "launch-plain.txt"));
}

TEST(SettingsWriter, WritesWhatTheUpdaterReads) {
    CTempDir dir;
    const std::string ini = dir / "autoupdate.ini";
    std::string output;
    ASSERT_EQ(RunTool(Quoted(ToolPath("settingswriter.exe")) +
                      " --appkey app-key-1 --secret s3cret-of-exactly-32-bytes-long"
                      " --key 000102030405060708090A0B0C0D0E0F --out " + Quoted(ini),
                  output, dir),
              0)
        << output;
    auto read = [&](const char* section, const char* key) {
        // Large enough for the longest permitted value: 128 bytes encrypt to 128, which are 256
        // hex digits and a closing zero. A missing key reads as an empty string.
        char buf[260] = {};
        GetPrivateProfileStringA(section, key, "", buf, sizeof(buf), ini.c_str());
        return std::string(buf);
    };
    const std::string key = [] {
        std::string k;
        HexDecodeStrict("000102030405060708090A0B0C0D0E0F", k, true);
        return k;
    }();
    EXPECT_EQ(read("main", "adk"), "000102030405060708090A0B0C0D0E0F");
    for (const auto& entry : {std::make_pair("adkv1", "app-key-1"),
                              std::make_pair("ads", "s3cret-of-exactly-32-bytes-long")}) {
        std::string cipher, plain;
        ASSERT_TRUE(HexDecodeStrict(read("msg", entry.first), cipher, true)) << entry.first;
        // Rounding up to whole blocks: 9 bytes give (9 + 15) / 16 * 16 = 16, and the 31 bytes of
        // the second text give 32.
        EXPECT_EQ(cipher.size(), (std::string(entry.second).size() + 15) / 16 * 16);
        ASSERT_TRUE(AesEcbDecrypt(key, cipher, plain));
        // Decryption returns whole blocks with the zeros still in them, so they are cut off before
        // comparing.
        EXPECT_EQ(CutAtZero(plain), entry.second);
    }
}

TEST(SettingsWriter, RandomKeysDifferAndBadTextsAreRefused) {
    CTempDir dir;
    std::string output, keys[2];
    for (int i = 0; i < 2; ++i) {
        // No --key is given, so each run has to choose its own. Separate files keep the second key
        // from overwriting the first.
        const std::string ini = dir / ("k" + std::to_string(i) + ".ini");
        ASSERT_EQ(RunTool(Quoted(ToolPath("settingswriter.exe")) + " --appkey a --secret b --out " +
                          Quoted(ini),
                      output, dir),
                  0);
        char buf[64] = {};
        GetPrivateProfileStringA("main", "adk", "", buf, sizeof(buf), ini.c_str());
        keys[i] = buf;
        EXPECT_EQ(keys[i].size(), 32u);
    }
    EXPECT_NE(keys[0], keys[1]);

    // In order: one byte over the limit, an empty text, a missing secret, a key of 2 bytes instead
    // of 16, and an unknown option.
    const std::string refused[] = {
        " --appkey " + std::string(129, 'a') + " --secret b",
        " --appkey \"\" --secret b",
        " --appkey a",
        " --appkey a --secret b --key 0011",
        " --appkey a --secret b --colour blue",
    };
    for (const std::string& args : refused) {
        const std::string ini = dir / "refused.ini";
        EXPECT_EQ(RunTool(Quoted(ToolPath("settingswriter.exe")) + args + " --out " + Quoted(ini),
                      output, dir),
                  2)
            << args;
        // The rows share one path, so a file written by any refused run shows up here. Arguments
        // must be judged before the output is created.
        EXPECT_FALSE(FileExists(ini)) << args;
    }
}

namespace {

// Shows a message box on this thread while a cmd.exe runs the uiauto
// commands one after another against it; their JSON lines come back.
struct BoxRun {
    // The id of the button that ended the box, or -1 when the commands could not be started and no
    // box was shown.
    int nResult;
    std::string strOutput;
};

// The child has to start first, because MessageBoxW blocks this thread until the box is answered.
// The commands therefore wait for the box to appear, and one of them must close it, or this call
// never returns.
BoxRun ShowBoxUnder(const std::wstring& caption, const std::wstring& text, UINT flags,
                    const std::vector<std::string>& commands, const CTempDir& dir) {
    std::string script;
    for (const std::string& cmd : commands)
        script += (script.empty() ? "" : " & ") + Quoted(ToolPath("uiauto.exe")) + " " + cmd;
    const std::string outFile = dir / "uiauto.txt";
    // /s makes cmd strip just the outermost pair of quotes, leaving those around the tool path and
    // the captions intact.
    CChild child("cmd.exe /s /c \"" + script + "\"", outFile);
    BoxRun run = {-1, std::string()};
    // Without the child nothing would answer the box, so it is not shown.
    if (!child.Started()) return run;
    run.nResult = MessageBoxW(nullptr, text.c_str(), caption.c_str(), flags);
    // The box can be gone before the last command has printed its line, so the output is read
    // after the child has ended.
    child.Wait();
    run.strOutput = ReadFileBytes(outFile);
    return run;
}

// Returns an empty string when the needle is found. Comparing that with "" makes a failed test
// print both the needle and the whole output.
std::string Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos ? "" : "missing " + needle + " in " + haystack;
}

}  // namespace

TEST(UiAuto, ReadsAndAnswersMessageBoxes) {
    CTempDir dir;
    const std::wstring chinese = L"\x5347\x7EA7";  // two CJK characters
    // The child's command line passes through the ANSI code page, which may lack these characters.
    // Their UTF-8 bytes go as plain hex digits instead, here hex:E58D87E7BAA7.
    const std::string chineseHex = "hex:" + HexEncodeUpper(WideToUtf8(chinese));
    // The number after a press caption is the button id, 1 for OK and 2 for Cancel. Key 27 is
    // Escape, which, like closing the window, answers IDCANCEL because these boxes have a Cancel
    // button. Rows with null buttons skip that check.
    const struct {
        std::wstring caption;
        std::string captionArg;
        UINT flags;
        std::string action;
        int nResult;
        const char* iconKind;
        const char* buttons;
    } cases[] = {
        {L"Box one", "\"Box one\"", MB_OKCANCEL | MB_ICONWARNING, "press \"Box one\" 2 10000",
         IDCANCEL, "warning", "[{\"id\":1,\"text\":\"OK\"},{\"id\":2,\"text\":\"Cancel\"}]"},
        {L"Box two", "\"Box two\"", MB_OK | MB_ICONINFORMATION, "press \"Box two\" 1 10000", IDOK,
         "information", "[{\"id\":1,\"text\":\"OK\"}]"},
        {L"Box three", "\"Box three\"", MB_OKCANCEL | MB_ICONQUESTION, "key \"Box three\" 27 10000",
         IDCANCEL, "question", nullptr},
        {L"Box four", "\"Box four\"", MB_OKCANCEL | MB_ICONERROR, "close \"Box four\" 10000",
         IDCANCEL, "error", nullptr},
        {chinese, chineseHex, MB_OKCANCEL | MB_ICONWARNING, "press " + chineseHex + " 1 10000",
         IDOK, "warning", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.captionArg);
        // The line break and the CJK characters also test the tool's JSON output: the first must
        // arrive escaped, the others as unchanged UTF-8.
        const std::wstring text = L"First line\r\nsecond line " + chinese;
        BoxRun run = ShowBoxUnder(c.caption, text, c.flags,
                                  {"wait-box " + c.captionArg + " 10000", c.action}, dir);
        EXPECT_EQ(run.nResult, c.nResult) << run.strOutput;
        // The needle covers the start of the JSON object, so caption and text must be its first
        // two members, in this order and without blanks.
        EXPECT_EQ(Contains(run.strOutput, "{\"caption\":" + JsonQuote(WideToUtf8(c.caption)) +
                                              ",\"text\":" + JsonQuote(WideToUtf8(text))),
                  "");
        EXPECT_EQ(Contains(run.strOutput, std::string("\"icon_kind\":\"") + c.iconKind + "\""), "");
        if (c.buttons) {
            EXPECT_EQ(Contains(run.strOutput, std::string("\"buttons\":") + c.buttons), "");
        }
    }
}

TEST(UiAuto, ListsWindowsAndTimesOut) {
    CTempDir dir;
    // #32770 is the window class of standard Windows dialogs, message boxes included. The box is
    // found and closed by class here, not by caption.
    BoxRun run = ShowBoxUnder(L"Listed box", L"text", MB_OK,
                              {"wait-window #32770 10000", "windows", "alt-f4 #32770 10000"}, dir);
    // Closed, not answered: Windows reports IDOK for a box with only OK, Wine IDCANCEL.
    EXPECT_TRUE(run.nResult == IDOK || run.nResult == IDCANCEL) << run.nResult;
    EXPECT_EQ(Contains(run.strOutput, "\"class\":\"#32770\",\"caption\":\"Listed box\""), "");
    // The box belongs to this test's own process, so the expected id is known.
    EXPECT_EQ(Contains(run.strOutput, "\"pid\":" + std::to_string(GetCurrentProcessId())), "");

    std::string output;
    // The exit codes differ by cause: 2 for a wait that timed out, 1 for a command lacking its
    // arguments. A class with no window counts as gone already, so wait-gone succeeds.
    EXPECT_EQ(RunTool(Quoted(ToolPath("uiauto.exe")) + " wait-box \"No such box\" 200", output, dir), 2);
    EXPECT_EQ(Contains(output, "\"error\":\"timeout\""), "");
    EXPECT_EQ(RunTool(Quoted(ToolPath("uiauto.exe")) + " wait-gone \"NoSuchClass\" 200", output, dir), 0);
    EXPECT_EQ(RunTool(Quoted(ToolPath("uiauto.exe")) + " wait-box", output, dir), 1);
}

// hold-file keeps a file open as a program does that shares nothing: the
// file can be neither moved nor deleted until it lets go, here when a line
// comes on its input pipe.
TEST(UiAuto, HoldsAFileUntilItLetsGo) {
    CTempDir dir;
    const std::string file = dir / "held.txt", moved = dir / "moved.txt";
    WriteFileBytes(file, "old");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    // Both pipe ends were created inheritable. If the child also held the write end, its input
    // would not end when the test closes its own.
    SetHandleInformation(hWrite, HANDLE_FLAG_INHERIT, 0);
    CAutoHandle input(hWrite);
    const std::string outFile = dir / "hold-output.txt";
    CChild child(Quoted(ToolPath("uiauto.exe")) + " hold-file " + Quoted(file) + " 600000", outFile,
                 nullptr, hRead);
    // The child has its inherited copy of the read end, so the test's copy is no longer needed.
    CloseHandle(hRead);
    ASSERT_TRUE(child.Started());
    const ULONGLONG deadline = GetTickCount64() + 60000;
    // Starting the process does not mean the file is open yet. The tool's "held" line marks that
    // moment; the 60-second deadline stops the loop if it never comes.
    while (ReadFileBytes(outFile).find("\"held\"") == std::string::npos && GetTickCount64() < deadline)
        Sleep(20);
    std::string output = ReadFileBytes(outFile);
    ASSERT_EQ(Contains(output, "{\"held\":"), "");
    EXPECT_EQ(output.find("\"released\""), std::string::npos) << "let go before it was told: " << output;
    // Held: a rename fails as Windows fails it, a delete too.
    EXPECT_FALSE(MoveFileExA(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    // The error code has to be read before another Windows call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_TRUE(FileExists(file));
    DWORD nWritten = 0;
    // One newline is the signal to let go. The hold time is 600000 ms, far longer than Wait()
    // allows, so a normal exit comes from this input, and "by" confirms it.
    EXPECT_TRUE(WriteFile(input.Get(), "\n", 1, &nWritten, nullptr));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(Contains(ReadFileBytes(outFile), "\"by\":\"input\""), "");
    // The same rename now succeeds, and the content is still "old", so neither the hold nor the
    // refused calls changed the file.
    EXPECT_TRUE(MoveFileExA(file.c_str(), moved.c_str(), 0)) << GetLastError();
    EXPECT_EQ(ReadFileBytes(moved), "old");

    // A missing file gives exit code 2, the same as a time-out, so the error text is needed to
    // tell the two apart.
    EXPECT_EQ(RunTool(Quoted(ToolPath("uiauto.exe")) + " hold-file " + Quoted(dir / "none.txt") + " 100",
                      output, dir), 2);
    EXPECT_EQ(Contains(output, "\"error\":\"cannot open\""), "");
}
