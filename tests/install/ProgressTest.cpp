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
    struct Case { double now, total; int count, index; const char* text; bool bar; int value; } cases[] = {
        {1572864, 3145728, 3, 1, "update 3 packages in total,now it's downloading No.2(1.50M/3.00M)", true, 50},
        {2, 3, 3, 2, "update 3 packages in total,now it's downloading No.3(0.00M/0.00M)", true, 66},
        {3145728, 3145728, 1, 0, "update 1 packages in total,now it's downloading No.1(3.00M/3.00M)", true, 100},
        {0, 10, 2, 0, "update 2 packages in total,now it's downloading No.1(0.00M/0.00M)", true, 0},
        {20, 10, 1, 0, "update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", false, 0},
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
    struct Case { const char* url; const char* text; } cases[] = {
        {"https://h/update/core_0a1b2c.zip", "Download core_0a1b2c.zip failure"},
        {"https://h/update/sub/x_1.zip", "Download sub/x_1.zip failure"},
        {"https://h/files/core_1.zip", "Download https://h/files/core_1.zip failure"},
    };
    for (const auto& c : cases) {
        const ProgressUpdate u = ComputeProgressUpdate(c.url, -1.0, -1.0, 3, 1);
        EXPECT_TRUE(u.bSetText);
        EXPECT_EQ(u.strText, c.text);
        EXPECT_FALSE(u.bSetValue);
    }
    // A null text with -1/-1 is a progress report, not a failure.
    const ProgressUpdate p = ComputeProgressUpdate(nullptr, -1.0, -1.0, 3, 1);
    EXPECT_EQ(p.strText.find("update 3 packages in total,now it's downloading No.2("), 0u);
}

TEST_F(ProgressTest, ChineseCatalogue) {
    CLanguageText::GetInstance()->m_nLanguage = CLanguageText::kSimplifiedChinese;
    const ProgressUpdate u = ComputeProgressUpdate(nullptr, 3145728, 1572864, 3, 1);
    // 共3个更新文件,正在下载第2个文件(1.50M/3.00M) in GBK
    EXPECT_EQ(u.strText,
              "\xB9\xB2" "3\xB8\xF6\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE,\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xB5\xDA"
              "2\xB8\xF6\xCE\xC4\xBC\xFE(1.50M/3.00M)");
    const ProgressUpdate f = ComputeProgressUpdate("https://h/update/a_1.zip", -1.0, -1.0, 3, 1);
    EXPECT_EQ(f.strText, "\xCF\xC2\xD4\xD8\xCE\xC4\xBC\xFE a_1.zip \xCA\xA7\xB0\xDC");  // 下载文件 … 失败
}
