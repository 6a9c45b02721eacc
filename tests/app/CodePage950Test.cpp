// The catalogue's Chinese texts on a Traditional-Chinese system (code page
// 950, Big5): the question box and the progress window get the right Unicode
// text although the stored texts are GBK, and ANSI text from outside (package
// names, versions) is read in the system's code page. Runs under a zh_TW
// locale; Wine takes the ANSI code page from LC_CTYPE.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/UpdateRun.h"
#include "install/DownLoadWnd.h"
#include "local/LanguageText.h"
#include "tests/toolkit/ToolkitTestSupport.h"

namespace {

class CodePage950Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 950u) << "needs the Big5 code page (LC_CTYPE zh_TW)";
    }
    void TearDown() override {
        CLanguageText::GetInstance()->m_nLanguage = CLanguageText::kEnglish;
    }
};

struct LanguageCase {
    int nLanguage;
    const wchar_t* pszFirstLabel;
    const wchar_t* pszProgress;
};

const LanguageCase kLanguages[] = {
    {CLanguageText::kTraditionalChinese, L"下載中......", L"共3個更新文件,正在下載第2個文件(1.50M/3.00M)"},
    {CLanguageText::kSimplifiedChinese, L"下载中......", L"共3个更新文件,正在下载第2个文件(1.50M/3.00M)"},
    {CLanguageText::kEnglish, L"Downloading......",
     L"update 3 packages in total,now it's downloading No.2(1.50M/3.00M)"},
};

// Dispatches what is queued for this thread.
void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace

TEST_F(CodePage950Test, QuestionAndProgressTexts) {
    CLanguageText* cat = CLanguageText::GetInstance();
    cat->m_nLanguage = CLanguageText::kTraditionalChinese;
    EXPECT_EQ(BuildUpgradeQuestion("2.0.1", "2.0.1"),
              L"當前版本 : 2.0.1 \r\n最新版本 : 2.0.1(新) \r\n是否升級?");
    // Versions are ANSI text: B7 73 is 新 in Big5.
    EXPECT_EQ(BuildUpgradeQuestion("2.0", "2.1\xB7\x73"),
              L"當前版本 : 2.0 \r\n最新版本 : 2.1新 \r\n是否升級?");
    for (const LanguageCase& c : kLanguages) {
        cat->m_nLanguage = c.nLanguage;
        EXPECT_EQ(ComputeProgressUpdate(nullptr, 3145728, 1572864, 3, 1).strText, c.pszProgress);
    }
    // A package name is ANSI text too: A4 A4 is 中 in Big5 (and another
    // character in GBK).
    cat->m_nLanguage = CLanguageText::kTraditionalChinese;
    EXPECT_EQ(ComputeProgressUpdate("https://h/update/\xA4\xA4_1.zip", -1.0, -1.0, 3, 1).strText,
              L"下載文件 中_1.zip 失敗");
}

TEST_F(CodePage950Test, DownloadWindowLabel) {
    ASSERT_TRUE(toolkit_test::UseSkinPackageFromResources());
    for (const LanguageCase& c : kLanguages) {
        SCOPED_TRACE(c.nLanguage);
        CLanguageText::GetInstance()->m_nLanguage = c.nLanguage;
        CDownLoadWnd wnd;
        HWND hWnd = wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
        ASSERT_NE(hWnd, nullptr);
        ASSERT_NE(wnd.m_pDownLoadText, nullptr);
        EXPECT_EQ(wnd.m_pDownLoadText->GetTextW(), c.pszFirstLabel);
        wnd.m_nPackageCount = 3;
        wnd.m_nPackageIndex = 1;
        wnd.OnProgress(nullptr, 3145728, 1572864);
        Pump();  // the report reaches the label on the window's thread
        EXPECT_EQ(wnd.m_pDownLoadText->GetTextW(), c.pszProgress);
        DestroyWindow(hWnd);
    }
}
