// What the progress window shows for each report.
#include "install/DownLoadWnd.h"

#include <gtest/gtest.h>

#include "app/LanguageText.h"

namespace {

class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override { CLanguageText::GetInstance()->m_nLanguage = CLanguageText::kEnglish; }
};

}  // namespace

TEST_F(ProgressTest, ProgressTextAndBar) {
    struct Case { double now, total; int count, index; const wchar_t* text; bool bar; int value; } cases[] = {
        {1572864, 3145728, 3, 1, L"update 3 packages in total,now it's downloading No.2(1.50M/3.00M)", true, 50},
        {2, 3, 3, 2, L"update 3 packages in total,now it's downloading No.3(0.00M/0.00M)", true, 66},
        {3145728, 3145728, 1, 0, L"update 1 packages in total,now it's downloading No.1(3.00M/3.00M)", true, 100},
        {0, 10, 2, 0, L"update 2 packages in total,now it's downloading No.1(0.00M/0.00M)", true, 0},
        {20, 10, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", false, 0},
        // 100.x % truncates to 100 before the range check; 101 % is out of range.
        {1005, 1000, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", true, 100},
        {3148800, 3145728, 2, 1, L"update 2 packages in total,now it's downloading No.2(3.00M/3.00M)", true, 100},
        {1010, 1000, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", false, 0},
    };
    for (const auto& c : cases) {
        const ProgressUpdate u = ComputeProgressUpdate(nullptr, c.total, c.now, c.count, c.index);
        EXPECT_TRUE(u.bSetText);
        EXPECT_EQ(u.strText, c.text);
        EXPECT_EQ(u.bSetValue, c.bar) << c.text;
        if (c.bar) {
            EXPECT_EQ(u.nValue, c.value) << c.text;
        }
    }
}

TEST_F(ProgressTest, UnknownTotalChangesNothing) {
    const ProgressUpdate u = ComputeProgressUpdate(nullptr, 0.0, 12345.0, 3, 0);
    EXPECT_FALSE(u.bSetText);
    EXPECT_FALSE(u.bSetValue);
}

TEST_F(ProgressTest, FailureTexts) {
    struct Case { const char* url; const wchar_t* text; } cases[] = {
        {"https://h/update/core_0a1b2c.zip", L"Download core_0a1b2c.zip failure"},
        {"https://h/update/sub/x_1.zip", L"Download sub/x_1.zip failure"},
        {"https://h/files/core_1.zip", L"Download https://h/files/core_1.zip failure"},
    };
    for (const auto& c : cases) {
        const ProgressUpdate u = ComputeProgressUpdate(c.url, -1.0, -1.0, 3, 1);
        EXPECT_TRUE(u.bSetText);
        EXPECT_EQ(u.strText, c.text);
        EXPECT_FALSE(u.bSetValue);
    }
    // A null text with -1/-1 is a progress report, not a failure.
    const ProgressUpdate p = ComputeProgressUpdate(nullptr, -1.0, -1.0, 3, 1);
    EXPECT_EQ(p.strText.find(L"update 3 packages in total,now it's downloading No.2("), 0u);
}

// The catalogue is GBK; the window gets Unicode, read from code page 936
// whatever the system's code page is, so both Chinese tables show right on
// any system. The package name between the words is ANSI text.
TEST_F(ProgressTest, ChineseCatalogueAsUnicode) {
    struct Case { int lang; const wchar_t* progress; const wchar_t* failure; } cases[] = {
        {CLanguageText::kSimplifiedChinese, L"共3个更新文件,正在下载第2个文件(1.50M/3.00M)",
         L"下载文件 a_1.zip 失败"},
        {CLanguageText::kTraditionalChinese, L"共3個更新文件,正在下載第2個文件(1.50M/3.00M)",
         L"下載文件 a_1.zip 失敗"},
    };
    for (const Case& c : cases) {
        CLanguageText::GetInstance()->m_nLanguage = c.lang;
        EXPECT_EQ(ComputeProgressUpdate(nullptr, 3145728, 1572864, 3, 1).strText, c.progress);
        EXPECT_EQ(ComputeProgressUpdate("https://h/update/a_1.zip", -1.0, -1.0, 3, 1).strText,
                  c.failure);
    }
}
