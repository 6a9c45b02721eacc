// The update query end to end against the local service: what goes out,
// and what every kind of answer makes of the context.
#include <gtest/gtest.h>

#include <map>

#include "app/AutoUpdate.h"
#include "local/ClientDetection.h"
#include "local/Settings.h"
#include "service/Manifest.h"
#include "service/Signing.h"
#include "tests/ServiceFixture.h"

namespace {

// Starts from the folder GetModuleDir returns, goes up two levels and then into tools. The tests
// that need a real program file therefore depend on how deep the test binary lies in the build
// tree.
std::string ToolPath(const char* pszName) { return GetModuleDir() + "\\..\\..\\tools\\" + pszName; }

// Each test gets its own temporary data folder and its own CAutoUpdate. The scenario JSON has a
// "ts" part for the answer to the time request and an "update" part for the answer to the query
// itself. A test runs Query, then looks at info and m_nError for the outcome and at ReadRequests
// or LastForm for what was sent.
class QueryUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // update.ini is looked up in this folder, so what one test records there cannot change
        // what counts as pending in another.
        m_update.m_strDataDir = m_dir.Path();
        m_update.m_strClientExe = m_dir / "Kestrova.exe";  // none installed
        // The record of requests is kept outside the fixture object. Without this, the exact count
        // in the first test would include requests of earlier tests.
        ClearRequests();
    }
    // The scenario has to be in place before the query runs. False does not by itself mean
    // failure: it also comes back when nothing is to be installed, and m_nError tells the two
    // apart.
    bool Query(const std::string& scenario) {
        WriteScenario(scenario);
        return m_update.QueryUpdate(&m_nError);
    }
    // The form fields of the last update request, as the service decoded them.
    std::map<std::string, std::string> LastForm() {
        std::map<std::string, std::string> form;
        // Later requests overwrite the values of earlier ones, so the last one wins field by
        // field. A field that just an earlier request had would still show, which is why tests
        // that query twice clear the record in between.
        for (const Json::Value& r : ReadRequests())
            if (r["path"].asString() == "/client_api/v1/update")
                for (const Json::Value& pair : r["form"]) form[pair[0].asString()] = pair[1].asString();
        return form;
    }
    CTempDir m_dir;
    CAutoUpdate m_update;
    // Bound to a member of m_update, so it must stay declared after it. Tests that create a second
    // CAutoUpdate have to read that object's own m_updateInfo instead.
    UpdateInfo& info = m_update.m_updateInfo;
    int m_nError = 0;
};

}  // namespace

TEST_F(QueryUpdateTest, SignedQueryCarriesServiceTimeAndPackagesInOrder) {
    // One string carries both packages, separated by a semicolon; they must come out as two
    // entries in the same order.
    ASSERT_TRUE(Query(R"({"ts":{"ts":1234567},"update":{"ask_type":"2","last_version":"2.1.0",
        "sections":"https://h/update/a_1.zip;https://h/update/b_2.zip"}})"));
    EXPECT_EQ(m_nError, 0);
    EXPECT_EQ(m_update.GetCurVersion(), kNoClientVersion);
    EXPECT_EQ(info.m_strAskType, "2");
    EXPECT_EQ(info.m_strLastVersion, "2.1.0");
    EXPECT_EQ(info.m_vecSections, (std::vector<std::string>{"https://h/update/a_1.zip", "https://h/update/b_2.zip"}));

    const std::vector<Json::Value> requests = ReadRequests();
    // Asserted, not just expected, because the lines below index both entries. The time request
    // has to come first: its answer, 1234567, is the timestamp in the form.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    EXPECT_EQ(requests[0]["path"].asString(), "/client_api/v1/ts");
    EXPECT_EQ(requests[0]["headers"]["Content-Type"].asString(), "application/x-www-form-urlencoded");
    const Json::Value& post = requests[1];
    EXPECT_EQ(post["method"].asString(), "POST");
    EXPECT_EQ(post["headers"]["User-Agent"].asString(), "KestrovaTarnwick 1.101");
    EXPECT_TRUE(post["sign_ok"].asBool());
    EXPECT_TRUE(post["appkey_ok"].asBool());
    const std::string body = post["body"].asString();
    // Compares the form up to the signature, in its exact field order. The signature itself is
    // covered by sign_ok above.
    EXPECT_EQ(body.substr(0, body.find("&sign=")),
              "appkey=test-appkey-01&client_id=Tarnwick&timestamp=1234567&version=1.101");
}

TEST_F(QueryUpdateTest, TimestampFallsBackToLocalClockOrTakesNegativeServiceTime) {
    // A failed time request does not end the query: the update request still goes out, stamped
    // with the local clock.
    ASSERT_FALSE(Query(R"({"ts":{"status":503},"update":{"ask_type":"0"}})"));
    // Read after the query has returned, so the sent time cannot lie ahead of it. The 30 seconds
    // leave room for the requests in between.
    const long long local = GetCurrentUnixTime();
    const long long sent = std::stoll(LastForm()["timestamp"]);
    EXPECT_LE(local - sent, 30);
    EXPECT_GE(local - sent, 0);
    ClearRequests();
    // A negative time is a valid answer, not a sign of failure, so it must not trigger the
    // fallback to the local clock.
    ASSERT_FALSE(Query(R"({"ts":{"ts":-5},"update":{"ask_type":"0"}})"));
    EXPECT_EQ(LastForm()["timestamp"], "-5");
    EXPECT_EQ(m_nError, 0);
}

// From 19 January 2038 the service's clock needs more than 32 bits; both
// answers stay usable and the query carries the service's number as written.
TEST_F(QueryUpdateTest, ServiceTimeAfter2038IsSentAsWritten) {
    // 2147483648 is one more than a signed 32-bit number can hold, 4102444800 still fits an
    // unsigned one, and 253402300799 fits neither.
    for (const char* ts : {"2147483648", "4102444800", "253402300799"}) {
        ClearRequests();
        m_nError = 0;
        // The same number goes into both answers, because the time answer and the update answer
        // each have to pass with it.
        const std::string scenario = std::string(R"({"ts":{"ts":)") + ts +
                                     R"(},"update":{"ts":)" + ts + R"(,"ask_type":"0"}})";
        ASSERT_FALSE(Query(scenario.c_str())) << ts;
        EXPECT_EQ(m_nError, 0) << ts << ": the answer counted as unusable";
        EXPECT_EQ(LastForm()["timestamp"], ts);
    }
}

TEST_F(QueryUpdateTest, InstalledClientVersionIsSent) {
    m_update.m_strClientExe = ToolPath("Kestrova.exe");
    ASSERT_FALSE(Query(R"({"update":{"ask_type":"0"}})"));
    EXPECT_EQ(m_update.GetCurVersion(), "2.0.3.15");
    EXPECT_EQ(LastForm()["version"], "2.0.3.15");
    const std::vector<Json::Value> requests = ReadRequests();
    ASSERT_FALSE(requests.empty());
    // The update request is the last one sent, hence back(), which needs the check for an empty
    // list above.
    EXPECT_EQ(requests.back()["headers"]["User-Agent"].asString(), "KestrovaTarnwick 2.0.3.15");
}

TEST_F(QueryUpdateTest, FailureTable) {
    // kQueryRequestFailed stands for a request that brought no good HTTP answer,
    // kQueryAnswerUnusable for an answer that arrived but breaks the format. Several rows also
    // offer ask type 2 and a package, so that an overlooked defect would have something to act on.
    struct Case { const char* name; std::string scenario; int error; } cases[] = {
        {"HTTP 503", R"({"update":{"status":503}})", CAutoUpdate::kQueryRequestFailed},
        {"dropped connection", R"({"update":{"drop":true}})", CAutoUpdate::kQueryRequestFailed},
        {"not JSON", R"({"update":{"raw_body":"<html>oops</html>"}})", CAutoUpdate::kQueryAnswerUnusable},
        {"code 3", R"({"update":{"code":3,"ask_type":"2"}})", CAutoUpdate::kQueryAnswerUnusable},
        {"code as text", R"({"update":{"code":"0","ask_type":"2"}})", CAutoUpdate::kQueryAnswerUnusable},
        {"no ts", R"({"update":{"ts":"omit","ask_type":"2","sections":"https://h/update/a_1.zip"}})",
         CAutoUpdate::kQueryAnswerUnusable},
        {"no data", R"({"update":{"data":null,"raw_body":"{\"code\":0,\"ts\":1}"}})", CAutoUpdate::kQueryAnswerUnusable},
        {"data array", R"({"update":{"raw_body":"{\"code\":0,\"ts\":1,\"data\":[1]}"}})",
         CAutoUpdate::kQueryAnswerUnusable},
        {"sections an array", R"({"update":{"data":{"ask_type":"2","sections":["https://h/update/a_1.zip"]}}})",
         CAutoUpdate::kQueryAnswerUnusable},
        {"empty ask type", R"({"update":{"ask_type":"","sections":"https://h/update/a_1.zip"}})",
         CAutoUpdate::kQueryAnswerUnusable},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that no state left by one failure can hide the effect of
        // the next.
        CAutoUpdate update;
        update.m_strDataDir = m_dir.Path();
        WriteScenario(c.scenario);
        int nError = 0;
        EXPECT_FALSE(update.QueryUpdate(&nError)) << c.name;
        EXPECT_EQ(nError, c.error) << c.name;
        EXPECT_EQ(update.m_updateInfo.m_nState, CAutoUpdate::kStateNormal) << c.name;
    }
}

TEST_F(QueryUpdateTest, HungServiceIsBoundedByTheTimeLimit) {
    // The delay of 13 must stay longer than the query's own time limit. If that limit were raised
    // beyond it, the answer would arrive and this error would not occur.
    ASSERT_FALSE(Query(R"({"update":{"delay":13,"ask_type":"2"}})"));
    EXPECT_EQ(m_nError, CAutoUpdate::kQueryRequestFailed);
}

TEST_F(QueryUpdateTest, NoticeOnlyKeepsPendingListButReturnsFalse) {
    // Ask type 1 also returns false with error 0. A caller must look at m_nState to tell a notice
    // from having nothing to do.
    ASSERT_FALSE(Query(R"({"update":{"ask_type":"1","ask_tip":"Maintenance tonight",
        "sections":"https://h/update/a_1.zip"}})"));
    EXPECT_EQ(m_nError, 0);
    EXPECT_EQ(info.m_nState, CAutoUpdate::kStateNoticeOnly);
    EXPECT_EQ(m_update.GetAskTip(), "Maintenance tonight");
    EXPECT_EQ(info.m_vecSections.size(), 1u);
}

TEST_F(QueryUpdateTest, AskTypeFollowsWhatIsPending) {
    // Records core at m1. The service then offers core_m2.zip, which differs from the record, so
    // the package is pending and the ask type becomes 2 although the service said 0.
    WriteManifestEntry(m_dir / "update.ini", "core", "m1");
    ASSERT_TRUE(Query(R"({"update":{"ask_type":"0","sections":"https://h/update/core_m2.zip"}})"));
    EXPECT_EQ(info.m_strAskType, "2");

    CAutoUpdate update;
    update.m_strDataDir = m_dir.Path();
    // The reverse case with the same update.ini: core_m1.zip matches the recorded m1, and
    // nopath.zip, which has no path before its name, does not count as pending. Nothing is left,
    // so 2 becomes 0.
    WriteScenario(R"({"update":{"ask_type":"2","sections":"https://h/update/core_m1.zip;nopath.zip"}})");
    int nError = 0;
    EXPECT_FALSE(update.QueryUpdate(&nError));
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(update.m_updateInfo.m_strAskType, "0");
}

TEST(ClientVersion, FromVersionResources) {
    // Whatever the reason for finding no version, the result is the same kNoClientVersion, even
    // for a file that does not exist.
    struct Case { std::string path; const char* version; } cases[] = {
        {ToolPath("Kestrova.exe"), "2.0.3.15"},
        {ToolPath("fixture_en.exe"), kNoClientVersion},    // English table only
        {ToolPath("fixture_nover.exe"), kNoClientVersion}, // no resource at all
        {ToolPath("missing.exe"), kNoClientVersion},
    };
    for (const auto& c : cases) EXPECT_EQ(GetFileProductVersion(c.path.c_str()), c.version) << c.path;
}
