// Decoding of the update answer and the filtering of offered packages.
#include <gtest/gtest.h>

#include "app/AutoUpdate.h"
#include "local/LanguageText.h"
#include "service/Manifest.h"
#include "tests/TestUtil.h"

namespace {

// Feeds JSON texts to CAutoUpdate::ParseUpdateData and checks both its return value and what it
// leaves in m_updateInfo. Each test gets a fresh fixture with its own temporary data directory, so
// an update.ini written by one test cannot filter the packages of another. Tests wrap a "data"
// value with Answer, hand it to Parse and read the outcome through info; table tests build a new
// CAutoUpdate per case instead, because some fields survive from one parse to the next.
class ParseUpdateDataTest : public ::testing::Test {
protected:
    // The directory starts without update.ini, which reads as an empty manifest, so no package
    // counts as installed unless the test writes an entry first.
    void SetUp() override { m_update.m_strDataDir = m_dir.Path(); }
    bool Parse(const std::string& json) { return m_update.ParseUpdateData(json.c_str()); }
    // The data text is pasted in unquoted, so it must be a complete JSON value and its numbers
    // reach the parser exactly as spelled, such as 2.10.
    static std::string Answer(const std::string& data) {
        return R"({"code":0,"ts":1700000000,"data":)" + data + "}";
    }
    // Declared before m_update so that the directory outlives the object that points to it.
    CTempDir m_dir;
    CAutoUpdate m_update;
    // An alias, not a copy: it shows the latest parse, and a test can write through it to preset
    // old values.
    UpdateInfo& info = m_update.m_updateInfo;
};

}  // namespace

// Splitting at ";" yields empty pieces at the start, at ";;" and at the end; "nopath.zip" is the
// only non-empty piece dropped, for want of a "/".
TEST_F(ParseUpdateDataTest, SectionsInOrderEmptyPiecesAndSlashlessDropped) {
    ASSERT_TRUE(Parse(Answer(
        R"({"ask_type":"2","ask_tip":"tip","last_version":"2.1","sections":";https://h/update/a_1.zip;;nopath.zip;https://h/update/b_2.zip;"})")));
    EXPECT_EQ(info.m_strAskType, "2");
    EXPECT_EQ(info.m_strAskTip, "tip");
    EXPECT_EQ(info.m_strLastVersion, "2.1");
    EXPECT_EQ(info.m_vecSections,
              (std::vector<std::string>{"https://h/update/a_1.zip", "https://h/update/b_2.zip"}));
}

// With core/m1 installed, core_m1 is dropped, and score_m1 too because it contains "core" and
// carries m1. core_m2 stays for its different MD5, Core_m1 because the name comparison respects
// case.
TEST_F(ParseUpdateDataTest, ManifestFiltersBySubstringAndCase) {
    WriteManifestEntry(m_dir / "update.ini", "core", "m1");
    ASSERT_TRUE(Parse(Answer(
        R"({"ask_type":"2","sections":"https://h/update/core_m1.zip;https://h/update/core_m2.zip;https://h/update/Core_m1.zip;https://h/x/score_m1.zip"})")));
    EXPECT_EQ(info.m_vecSections,
              (std::vector<std::string>{"https://h/update/core_m2.zip", "https://h/update/Core_m1.zip"}));
}

// Empty text and null both count as not given. A missing package list is no error either: the
// parse succeeds with nothing pending.
TEST_F(ParseUpdateDataTest, EmptyTipAndVersionKeepOldValues) {
    info.m_strAskTip = "old tip";
    info.m_strLastVersion = "1.0";
    ASSERT_TRUE(Parse(Answer(R"({"ask_type":"0","ask_tip":"","last_version":null})")));
    EXPECT_EQ(info.m_strAskTip, "old tip");
    EXPECT_EQ(info.m_strLastVersion, "1.0");
    EXPECT_TRUE(info.m_vecSections.empty());
}

// The tip false becomes the text "false"; it does not count as empty, which would have kept the
// old tip.
TEST_F(ParseUpdateDataTest, BooleansReadAsText) {
    ASSERT_TRUE(Parse(Answer(R"({"ask_type":true,"ask_tip":false})")));
    EXPECT_EQ(info.m_strAskType, "true");
    EXPECT_EQ(info.m_strAskTip, "false");
}

// Going through a double would turn 2.10 into 2.1 and 1e3 into 1000, and 4294967296 does not fit
// 32 bits, so the expectations hold only if the source spelling is kept.
TEST_F(ParseUpdateDataTest, NumbersReadAsTheirText) {
    // A service may write numbers where text is meant; they read as written.
    struct Case { const char* data; const char* askType; const char* tip; const char* lastVersion; } cases[] = {
        {R"({"ask_type":2,"last_version":3})", "2", "", "3"},
        {R"({"ask_type":1,"ask_tip":7,"last_version":2.5})", "1", "7", "2.5"},
        {R"({"ask_type":0,"last_version":3.0})", "0", "", "3.0"},
        {R"({"ask_type":-1,"last_version":1e3})", "-1", "", "1e3"},
        {R"({"ask_type":2,"last_version":2.1})", "2", "", "2.1"},
        {R"({"ask_type" : 2 , "last_version":  2.10 })", "2", "", "2.10"},
        {R"({"ask_type":4294967296,"last_version":18446744073709551615})", "4294967296", "",
         "18446744073709551615"},
    };
    // A shared object would fail here: the tip "7" of the second case would survive into the
    // third, which gives no tip and expects "".
    for (const Case& c : cases) {
        CAutoUpdate update;
        update.m_strDataDir = m_dir.Path();
        ASSERT_TRUE(update.ParseUpdateData(Answer(c.data).c_str())) << c.data;
        EXPECT_EQ(update.m_updateInfo.m_strAskType, c.askType) << c.data;
        EXPECT_EQ(update.m_updateInfo.m_strAskTip, c.tip) << c.data;
        EXPECT_EQ(update.m_updateInfo.m_strLastVersion, c.lastVersion) << c.data;
    }
    // A number as the package list is one piece without "/": nothing pending.
    ASSERT_TRUE(Parse(Answer(R"({"ask_type":2,"sections":5})")));
    EXPECT_EQ(info.m_strAskType, "2");
    EXPECT_TRUE(info.m_vecSections.empty());
    ASSERT_TRUE(Parse(Answer(R"({"ask_type":2,"sections":"https://h/update/a_1.zip"})")));
    EXPECT_EQ(info.m_vecSections, std::vector<std::string>{"https://h/update/a_1.zip"});
}

// A false return still changes state: type and tip are overwritten for the caller to show, while
// the valid package in the answer is not taken over.
TEST_F(ParseUpdateDataTest, MissingAskTypeIsUnusableAndMarkedInvalidUser) {
    EXPECT_FALSE(Parse(Answer(R"({"ask_tip":"x","sections":"https://h/update/a_1.zip"})")));
    EXPECT_EQ(info.m_strAskType, "1");
    EXPECT_EQ(info.m_strAskTip, CLanguageText::GetInstance()->GetText(1));
    EXPECT_TRUE(info.m_vecSections.empty());
}

// The code must be the number 0, so "0" as text is refused. Data must be an object, and arrays or
// objects are refused where text is expected, although plain numbers and booleans are accepted
// there.
TEST_F(ParseUpdateDataTest, UnusableAnswersNeverThrow) {
    const char* bad[] = {
        "not json",
        R"({"code":3,"ts":1,"data":{"ask_type":"2"}})",
        R"({"code":"0","ts":1,"data":{"ask_type":"2"}})",
        R"({"ts":1,"data":{"ask_type":"2"}})",
        R"({"code":0,"ts":1})",
        R"({"code":0,"ts":1,"data":null})",
        R"({"code":0,"ts":1,"data":[1,2]})",
        R"({"code":0,"ts":1,"data":"text"})",
        R"({"code":0,"ts":1,"data":{"ask_type":"2","sections":["a/b_c.zip"]}})",
        R"({"code":0,"ts":1,"data":{"ask_type":{"x":1}}})",
        R"({"code":0,"ts":1,"data":{"ask_type":"2","last_version":[3]}})",
        R"({"code":0,"ts":1,"data":{"ask_type":"2","ask_tip":{}}})",
        R"({"code":0,"ts":1,"data":{"ask_type":[2]}})",
        R"([{"code":0,"ts":1,"data":{"ask_type":"2"}}])",
        "",
    };
    for (const char* text : bad) {
        CAutoUpdate update;
        update.m_strDataDir = m_dir.Path();
        EXPECT_FALSE(update.ParseUpdateData(text)) << text;
        EXPECT_TRUE(update.m_updateInfo.m_vecSections.empty()) << text;
    }
    // A null pointer is reported as an unusable answer like the others.
    EXPECT_FALSE(m_update.ParseUpdateData(nullptr));
}
