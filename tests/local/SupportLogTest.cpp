// The support log: lines a person can read, a file that stays small, and
// nothing of a URL that could carry a secret.
#include "local/SupportLog.h"

#include <gtest/gtest.h>

#include "tests/TestUtil.h"

TEST(SupportLog, LinesAreTimedEventsWithReadableFields) {
    CTempDir dir;
    supportlog::Open(dir.Path());
    supportlog::CLine("request").Add("method", "GET").Add("status", 200).Add("error", "none");
    supportlog::CLine("blocked").Add("file", "C:\\data\\res\\a b.dat").AddUtf8("holder", "say \"hi\"\nnow");
    supportlog::Close();
    const std::string text = ReadFileBytes(dir / supportlog::kFileName);
    const size_t nFirstEnd = text.find("\r\n");
    ASSERT_NE(nFirstEnd, std::string::npos);
    const std::string first = text.substr(0, nFirstEnd);
    // "YYYY-MM-DD HH:MM:SS.mmm event ..."
    ASSERT_GT(first.size(), 24u);
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[10], ' ');
    EXPECT_EQ(first[19], '.');
    EXPECT_EQ(first.substr(23), " request method=GET status=200 error=none");
    EXPECT_NE(text.find(" blocked file=\"C:\\\\data\\\\res\\\\a b.dat\" holder=\"say \\\"hi\\\" now\"\r\n"),
              std::string::npos)
        << text;
}

TEST(SupportLog, ALargeLogMakesRoomAndKeepsOneOlderFile) {
    CTempDir dir;
    const std::string path = dir / supportlog::kFileName;
    WriteFileBytes(path + ".1", "oldest");
    WriteFileBytes(path, std::string(supportlog::kMaxBytes, 'x'));
    supportlog::Open(dir.Path());
    supportlog::CLine("start");
    supportlog::Close();
    EXPECT_EQ(ReadFileBytes(path + ".1").size(), supportlog::kMaxBytes);
    EXPECT_NE(ReadFileBytes(path).find(" start\r\n"), std::string::npos);
    EXPECT_LT(ReadFileBytes(path).size(), 100u);
    // A smaller log is continued.
    supportlog::Open(dir.Path());
    supportlog::CLine("client").Add("started", "yes");
    supportlog::Close();
    EXPECT_NE(ReadFileBytes(path).find(" start\r\n"), std::string::npos);
    EXPECT_NE(ReadFileBytes(path).find(" client started=yes\r\n"), std::string::npos);
}

TEST(SupportLog, AUrlLosesItsQueryAndAnyCredential) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://api.example.net/client_api/v1/update?sign=abc&key=k", "api.example.net", "/client_api/v1/update"},
        {"https://user:secret@proxy.example.net:8080", "proxy.example.net:8080", "/"},
        // A password holding the characters a URL is split at.
        {"http://user:pa/ss?w#rd@proxy.example.net:3128/", "proxy.example.net:3128", "/"},
        {"http://u:a@b@proxy:3128", "proxy:3128", "/"},
        {"http://10.0.0.1:3128/", "10.0.0.1:3128", "/"},
        {"proxy:8080", "proxy:8080", "/"},
        {"https://h/update/core_1.zip#frag", "h", "/update/core_1.zip"},
    };
    for (const Case& c : cases) {
        std::string host, path;
        supportlog::SplitUrlForLog(c.url, host, path);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}
