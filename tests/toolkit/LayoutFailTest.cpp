// A window whose layout cannot be loaded: the toolkit shows an error box
// ("加载资源文件失败：" + file name, caption "Duilib") and ends the process with
// exit code 1. Runs the helper program as a child, answers its box and
// checks how it ended: once with nothing to find at all, once with the
// updater's own set-up and a splash layout planted beside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "toolkit/Scoped.h"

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

// The folder of this test program and of its helper, with a trailing separator.
std::string HelperFolder() {
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str = szPath;
    return str.substr(0, str.find_last_of("\\/") + 1);
}

// A layout file beside the helper, removed again at scope end.
class CPlantedFile {
public:
    CPlantedFile(const std::string& strPath, const std::string& strData) : m_strPath(strPath) {
        CAutoHandle hFile(CreateFileA(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD dwWritten = 0;
        m_bOk = hFile.IsValid() &&
                WriteFile(hFile.Get(), strData.data(), static_cast<DWORD>(strData.size()),
                          &dwWritten, nullptr) &&
                dwWritten == strData.size();
    }
    ~CPlantedFile() { DeleteFileA(m_strPath.c_str()); }
    CPlantedFile(const CPlantedFile&) = delete;
    CPlantedFile& operator=(const CPlantedFile&) = delete;
    bool Ok() const { return m_bOk; }

private:
    std::string m_strPath;
    bool m_bOk = false;
};

}  // namespace

TEST(LayoutFailure, ShowsErrorBoxAndExitsWithCodeOne) {
    struct Case {
        const char* pszArgs;
        const char* pszPlanted;  // a valid layout of this name beside the helper, or null
        const wchar_t* pszFile;  // the file the box names
    } cases[] = {
        {"", nullptr, L"NoSuchLayout.xml"},
        // The updater's set-up hands over a package; a program without one
        // must not take a splash layout lying beside it instead.
        {"splash", "ShowStart.xml", L"ShowStart.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszArgs);
        std::unique_ptr<CPlantedFile> pPlanted;
        if (c.pszPlanted) {
            pPlanted.reset(new CPlantedFile(
                HelperFolder() + c.pszPlanted,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<Window size=\"150,150\" caption=\"0,0,0,150\"><VerticalLayout /></Window>"));
            ASSERT_TRUE(pPlanted->Ok());
        }
        std::string strCmd =
            "\"" + HelperFolder() + "toolkit_layout_fail_helper.exe\" " + c.pszArgs;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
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
            ADD_FAILURE() << "no error box appeared";
            continue;
        }
        wchar_t szCaption[64] = {};
        GetWindowTextW(box.hBox, szCaption, 64);
        EXPECT_STREQ(szCaption, L"Duilib");
        CTextSearch text = {
            std::wstring(L"\u52A0\u8F7D\u8D44\u6E90\u6587\u4EF6\u5931\u8D25\uFF1A") + c.pszFile,
            false};
        EnumChildWindows(box.hBox, FindText, reinterpret_cast<LPARAM>(&text));
        EXPECT_TRUE(text.bFound) << "the box names the layout file";

        PostMessageA(box.hBox, WM_COMMAND, IDOK, 0);
        ASSERT_EQ(WaitForSingleObject(hProcess.Get(), 30000), WAIT_OBJECT_0);
        DWORD dwExit = 0;
        GetExitCodeProcess(hProcess.Get(), &dwExit);
        EXPECT_EQ(dwExit, 1u);
    }
}
