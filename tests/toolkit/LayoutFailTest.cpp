// A window whose layout cannot be loaded: the toolkit shows an error box
// ("加载资源文件失败：" + file name, caption "Duilib") and ends the process with
// exit code 1. Runs the helper program as a child, answers its box and
// checks how it ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "local/Scoped.h"

namespace {

struct CBoxSearch {
    DWORD dwPid;
    HWND hBox;
};

BOOL CALLBACK FindBox(HWND hWnd, LPARAM lParam) {
    auto* pSearch = reinterpret_cast<CBoxSearch*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hWnd, &dwPid);
    char szClass[16] = {};
    GetClassNameA(hWnd, szClass, sizeof(szClass));
    if (dwPid == pSearch->dwPid && strcmp(szClass, "#32770") == 0 && IsWindowVisible(hWnd)) {
        pSearch->hBox = hWnd;
        return FALSE;
    }
    return TRUE;
}

struct CTextSearch {
    std::wstring strWant;
    bool bFound;
};

BOOL CALLBACK FindText(HWND hWnd, LPARAM lParam) {
    auto* pSearch = reinterpret_cast<CTextSearch*>(lParam);
    wchar_t szText[256] = {};
    GetWindowTextW(hWnd, szText, 256);
    if (pSearch->strWant == szText) pSearch->bFound = true;
    return !pSearch->bFound;
}

std::string HelperPath() {
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    return str.substr(0, str.find_last_of("\\/") + 1) + "toolkit_layout_fail_helper.exe";
}

}  // namespace

TEST(LayoutFailure, ShowsErrorBoxAndExitsWithCodeOne) {
    std::string strCmd = "\"" + HelperPath() + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi))
        << strCmd;
    CAutoHandle hProcess(pi.hProcess);
    CAutoHandle hThread(pi.hThread);

    CBoxSearch box = {pi.dwProcessId, nullptr};
    for (int i = 0; i < 300 && !box.hBox; ++i) {
        if (WaitForSingleObject(hProcess.Get(), 100) == WAIT_OBJECT_0) break;
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&box));
    }
    if (!box.hBox) {
        TerminateProcess(hProcess.Get(), 99);
        FAIL() << "no error box appeared";
    }
    wchar_t szCaption[64] = {};
    GetWindowTextW(box.hBox, szCaption, 64);
    EXPECT_STREQ(szCaption, L"Duilib");
    CTextSearch text = {L"\u52A0\u8F7D\u8D44\u6E90\u6587\u4EF6\u5931\u8D25\uFF1A" L"NoSuchLayout.xml",
                        false};
    EnumChildWindows(box.hBox, FindText, reinterpret_cast<LPARAM>(&text));
    EXPECT_TRUE(text.bFound) << "the box names the layout file";

    PostMessageA(box.hBox, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(hProcess.Get(), 30000), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeProcess(hProcess.Get(), &dwExit);
    EXPECT_EQ(dwExit, 1u);
}
