// The catalogue's bytes in all three languages and the language choice.
#include "app/UpdateRun.h"
#include "local/LanguageText.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GBK bytes of a UTF-16 text, through the system's own code page 936 table,
// so the expected bytes do not come from the catalogue's generator.
std::string Gbk(const wchar_t* text) {
    // A source length of -1 makes the call include the terminating NUL, so n counts it as well. A
    // failed conversion gives n = 0, and the function then returns an empty string.
    int n = WideCharToMultiByte(936, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The spare zero byte keeps the buffer terminated even when n is 0, since the return below
    // reads up to the first NUL.
    std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
    WideCharToMultiByte(936, 0, text, -1, buf.data(), n, nullptr, nullptr);
    return std::string(buf.data());
}

// One message in its three languages. The English text is compared byte for byte; the Chinese
// texts are kept wide so that the same row can check GetTextW directly and, through Gbk, the bytes
// of GetText. A row has no id of its own: its position decides it, so rows must stay in id order.
struct Row {
    const char* english;
    const wchar_t* simplified;
    const wchar_t* traditional;
};

// Message ids 1..19. Note the full-width comma of 5, the ASCII commas of 6 and
// 12, the blanks around the colons and before each CR LF of 8.
const Row kRows[] = {
    {"Invalid User", L"无效用户", L"無效用戶"},
    {"Download", L"下载文件", L"下載文件"},
    {"failure", L"失败", L"失敗"},
    {"Exit all clients before upgrade.", L"请先关闭客户端再升级", L"請先關閉客戶端再升級"},
    {"Exit all clients and try later.", L"当前程序正在运行\xFF0C请稍后再试",
     L"當前程序正在運行\xFF0C請稍後再試"},
    {"update %d packages in total,now it's downloading No.%d(%.2lfM/%.2lfM)",
     L"共%d个更新文件,正在下载第%d个文件(%.2lfM/%.2lfM)", L"共%d個更新文件,正在下載第%d個文件(%.2lfM/%.2lfM)"},
    {"Downloading", L"下载中", L"下載中"},
    {"Current Version : %s \r\nlatest Version : %s \r\nUpgrade?",
     L"当前版本 : %s \r\n最新版本 : %s \r\n是否升级?", L"當前版本 : %s \r\n最新版本 : %s \r\n是否升級?"},
    {"new", L"新", L"新"},
    {"Exit", L"取消并退出", L"取消並退出"},
    {"Timeout", L"后台连接失败", L"後臺連接失敗"},
    {"Data analysis error", L"后台数据错误,解析失败", L"後臺數據錯誤,解析失敗"},
    {"No updates", L"无更新数据", L"無更新數據"},
    {"Waiting for a file in use", L"等待被占用的文件", L"等待被佔用的文件"},
    {"Installing an update", L"正在安装更新", L"正在安裝更新"},
    {"Package %s could not be verified", L"更新包 %s 无法验证", L"更新包 %s 無法驗證"},
    {"The update could not be finished. Close the programs that use the client's files and start again.",
     L"更新未能完成\x3002请关闭正在使用客户端文件的程序\xFF0C然后重新启动\x3002",
     L"更新未能完成\x3002請關閉正在使用客戶端文件的程序\xFF0C然後重新啟動\x3002"},
    {"Version %s could not be started and was removed. Version %s was started again.",
     L"版本 %s 无法启动\xFF0C已被移除\x3002已重新启动版本 %s\x3002",
     L"版本 %s 無法啟動\xFF0C已被移除\x3002已重新啟動版本 %s\x3002"},
    {"%s could not be installed. Please try again later or contact support.",
     L"%s 无法安装\x3002请稍后重试或联系客服\x3002", L"%s 無法安裝\x3002請稍後重試或聯繫客服\x3002"},
};
// Taken from the table, so a new row extends the loops over all ids and also moves the first
// unknown id, kRowCount + 1. With 19 rows that id is 20.
constexpr int kRowCount = static_cast<int>(sizeof(kRows) / sizeof(kRows[0]));

// The catalogue is one object shared by the whole process, and the tests here switch its language.
// Saving and restoring it around each test keeps a language set by one test from reaching the
// next, which matters to the test that expects English without setting it.
class LanguageTextTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CLanguageText::GetInstance()->m_nLanguage; }
    void TearDown() override { CLanguageText::GetInstance()->m_nLanguage = saved_; }
    int saved_ = 1;
};

}  // namespace

TEST_F(LanguageTextTest, DefaultIsEnglishAndSameObject) {
    CLanguageText* a = CLanguageText::GetInstance();
    EXPECT_EQ(a, CLanguageText::GetInstance());
    EXPECT_EQ(a->m_nLanguage, CLanguageText::kEnglish);
    EXPECT_EQ(a->GetText(11), "Timeout");
}

TEST_F(LanguageTextTest, EveryMessageInEveryLanguage) {
    CLanguageText* cat = CLanguageText::GetInstance();
    for (int id = 1; id <= kRowCount; ++id) {
        // Ids start at 1 and the array at 0, so id 1 reads row 0 and id 19 reads row 18.
        const Row& r = kRows[id - 1];
        cat->m_nLanguage = CLanguageText::kEnglish;
        EXPECT_EQ(cat->GetText(id), r.english) << "id " << id;
        cat->m_nLanguage = CLanguageText::kSimplifiedChinese;
        EXPECT_EQ(cat->GetText(id), Gbk(r.simplified)) << "id " << id;
        cat->m_nLanguage = CLanguageText::kTraditionalChinese;
        EXPECT_EQ(cat->GetText(id), Gbk(r.traditional)) << "id " << id;
    }
}

// The expected bytes are written out by hand, so this test does not depend on the code page table
// that Gbk uses.
TEST_F(LanguageTextTest, ExactPunctuationBytes) {
    CLanguageText* cat = CLanguageText::GetInstance();
    cat->m_nLanguage = CLanguageText::kSimplifiedChinese;
    EXPECT_NE(cat->GetText(5).find("\xA3\xAC"), std::string::npos);  // full-width comma
    EXPECT_NE(cat->GetText(6).find("\xBC\xFE,"), std::string::npos);  // ASCII comma after 件
    EXPECT_NE(cat->GetText(8).find(" : %s \r\n"), std::string::npos);
    EXPECT_EQ(cat->GetText(9), "\xD0\xC2");
    cat->m_nLanguage = CLanguageText::kTraditionalChinese;
    EXPECT_EQ(cat->GetText(9), "\xD0\xC2");
    // An ASCII question mark is a single byte that never occurs as the second byte of a GBK
    // character, so checking the last byte is enough to rule out a full-width one.
    EXPECT_EQ(cat->GetText(8).back(), '?');
}

TEST_F(LanguageTextTest, UnknownIdOrLanguageIsEmpty) {
    CLanguageText* cat = CLanguageText::GetInstance();
    for (int lang : {1, 2, 3}) {
        cat->m_nLanguage = lang;
        // The ids just outside the table on both sides, and a negative one, must give an empty
        // text in each valid language.
        for (int id : {0, kRowCount + 1, -1}) EXPECT_EQ(cat->GetText(id), "") << lang << "/" << id;
    }
    // Here the id is valid and only the language is out of range, so an empty result can't come
    // from the id check.
    for (int lang : {0, 4, -1}) {
        cat->m_nLanguage = lang;
        EXPECT_EQ(cat->GetText(1), "") << lang;
    }
}

// The low ten bits of a language id are the primary language, 4 for Chinese, and the upper six the
// sub-language. 0x0C04 splits into 4 and 3 and gives traditional; 0x7C04 splits into 4 and 31 and
// gives simplified, as do the other sub-languages listed beside it.
TEST(ChooseLanguage, LanguageIdTable) {
    struct Case { unsigned short id; int lang; } cases[] = {
        {0x0409, 1}, {0x0411, 1}, {0x0009, 1}, {0x0405, 1},  // not Chinese
        {0x0804, 2}, {0x0004, 2}, {0x7C04, 2}, {0x1804, 2},  // sub-languages 2, 0, 31, 6
        {0x0404, 3}, {0x0C04, 3}, {0x1004, 3}, {0x1404, 3},  // Taiwan, HK, Singapore, Macau
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseLanguage(c.id), c.lang) << std::hex << c.id;
}

// What the boxes and the progress window show: the stored GBK read in code
// page 936, not in the system's code page. English reads the same.
TEST_F(LanguageTextTest, UnicodeTextOfEveryMessage) {
    CLanguageText* cat = CLanguageText::GetInstance();
    for (int id = 1; id <= kRowCount; ++id) {
        const Row& r = kRows[id - 1];
        cat->m_nLanguage = CLanguageText::kEnglish;
        // Widening char by char is correct only because the English texts are pure ASCII.
        const std::string strEnglish = r.english;
        EXPECT_EQ(cat->GetTextW(id), std::wstring(strEnglish.begin(), strEnglish.end())) << id;
        cat->m_nLanguage = CLanguageText::kSimplifiedChinese;
        EXPECT_EQ(cat->GetTextW(id), r.simplified) << "id " << id;
        cat->m_nLanguage = CLanguageText::kTraditionalChinese;
        EXPECT_EQ(cat->GetTextW(id), r.traditional) << "id " << id;
        // Ties the two getters together: converting the stored bytes must give the same text as
        // asking for the wide one.
        EXPECT_EQ(cat->GetTextW(id), CatalogueTextToWide(cat->GetText(id))) << "id " << id;
    }
    cat->m_nLanguage = CLanguageText::kTraditionalChinese;
    EXPECT_EQ(cat->GetTextW(kRowCount + 1), L"");
}

TEST_F(LanguageTextTest, UpgradeQuestionWithAndWithoutNewSuffix) {
    CLanguageText* cat = CLanguageText::GetInstance();
    // The suffix appears when both versions are equal: 2.0.1 against 2.0.1 shows "2.0.1(new)",
    // while 2.0.0 against 2.0.1 shows none. An empty latest version leaves its place blank, so two
    // spaces meet before the line break.
    struct Case { int lang; const char* cur; const char* last; const wchar_t* text; } cases[] = {
        {1, "2.0.1", "2.0.1", L"Current Version : 2.0.1 \r\nlatest Version : 2.0.1(new) \r\nUpgrade?"},
        {1, "2.0.0", "2.0.1", L"Current Version : 2.0.0 \r\nlatest Version : 2.0.1 \r\nUpgrade?"},
        {1, "2.0.0", "", L"Current Version : 2.0.0 \r\nlatest Version :  \r\nUpgrade?"},
        {2, "2.0.1", "2.0.1", L"当前版本 : 2.0.1 \r\n最新版本 : 2.0.1(新) \r\n是否升级?"},
        {3, "2.0.1", "2.0.1", L"當前版本 : 2.0.1 \r\n最新版本 : 2.0.1(新) \r\n是否升級?"},
        {3, "2.0.0", "2.0.1", L"當前版本 : 2.0.0 \r\n最新版本 : 2.0.1 \r\n是否升級?"},
        // The versions are values, not format: a '%' in them stays as it is.
        {1, "2.0%s", "%d", L"Current Version : 2.0%s \r\nlatest Version : %d \r\nUpgrade?"},
        {3, "%s", "%s", L"當前版本 : %s \r\n最新版本 : %s(新) \r\n是否升級?"},
    };
    for (const auto& c : cases) {
        // BuildUpgradeQuestion is not passed a language; it follows the shared catalogue, so this
        // must be set before the call.
        cat->m_nLanguage = c.lang;
        EXPECT_EQ(BuildUpgradeQuestion(c.cur, c.last), c.text) << c.lang << " " << c.cur << " " << c.last;
    }
}
