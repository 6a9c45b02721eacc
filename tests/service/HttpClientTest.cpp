// CHttpClient against the local HTTPS service, trusted only through the
// Windows root store of the test prefix.
#include "service/HttpClient.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/HttpShare.h"

#include "tests/ServiceFixture.h"

namespace {

struct Report {
    std::string url;  // "(null)" for a null text
    double total, now;
};

class CRecorder : public CHttpClientCallback {
public:
    int OnProgress(const char* pszUrl, double dTotal, double dNow) override {
        reports.push_back({pszUrl ? pszUrl : "(null)", dTotal, dNow});
        return 0;
    }
    std::vector<Report> reports;
};

std::string Body(const CHttpClient& client, long nHeaderSize) { return client.GetResponse().substr(nHeaderSize); }

// Another port of the service with a bad certificate (see service-env.sh).
std::string AltUrl(int nOffset, const std::string& path) {
    const std::string base = ServiceUrl("");
    const size_t colon = base.rfind(':');
    return base.substr(0, colon + 1) + std::to_string(std::stoi(base.substr(colon + 1)) + nOffset) + path;
}

}  // namespace

TEST(HttpClient, GetStatusesAndRedirects) {
    struct Case { std::string path; bool ok; long code; } cases[] = {
        {"/status/200", true, 200},
        {"/redirect/301?to=/status/200", true, 200},
        {"/redirect/302?to=/status/200", true, 200},
        {"/status/404", false, 404},
        {"/status/500", false, 500},
        {"/redirect/302?to=/status/404", false, 404},
        {"/status/204", false, 204},
    };
    for (const auto& c : cases) {
        CHttpClient client;
        EXPECT_EQ(client.Get(ServiceUrl(c.path).c_str()), c.ok) << c.path;
        EXPECT_EQ(client.GetLastCode(), CURLE_OK) << c.path;
        EXPECT_EQ(client.GetResponseCode(), c.code) << c.path;
    }
    CHttpClient client;
    EXPECT_FALSE(client.Get(ServiceUrl("/status/404").c_str()));
    EXPECT_EQ(client.GetResponse(), "status 404");  // the body was received nonetheless
}

TEST(HttpClient, PostHeaderSizeCoversEveryResponse) {
    CHttpClient client;
    long nHeaderSize = -1;
    ASSERT_TRUE(client.Post(ServiceUrl("/redirect/307?to=/echo").c_str(), "a=1&b=2", &nHeaderSize));
    const std::string headers = client.GetResponse().substr(0, nHeaderSize);
    EXPECT_EQ(headers.find("HTTP/1.1 307"), 0u);
    EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
    Json::Value echo;
    std::istringstream in(Body(client, nHeaderSize));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &echo, nullptr));
    EXPECT_EQ(echo["method"].asString(), "POST");
    EXPECT_EQ(echo["body"].asString(), "a=1&b=2");
}

TEST(HttpClient, UserAgentContentTypeAndGzip) {
    CHttpClient client;
    ASSERT_TRUE(client.SetUserAgent("KestrovaTarnwick 1.0"));
    EXPECT_FALSE(client.SetUserAgent(""));
    EXPECT_FALSE(client.SetUserAgent(nullptr));
    ASSERT_TRUE(client.SetFormContentType());
    ASSERT_TRUE(client.Get(ServiceUrl("/echo").c_str()));
    Json::Value echo;
    std::istringstream in(client.GetResponse());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &echo, nullptr));
    EXPECT_EQ(echo["headers"]["User-Agent"].asString(), "KestrovaTarnwick 1.0");
    EXPECT_EQ(echo["headers"]["Content-Type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(echo["headers"]["Accept-Encoding"].asString(), "gzip");

    ASSERT_TRUE(client.Get(ServiceUrl("/gzip").c_str()));
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "gzip-decoded-body\n";
    EXPECT_EQ(client.GetResponse(), expected);
}

TEST(HttpClient, DefaultUserAgent) {
    CHttpClient client;
    ASSERT_TRUE(client.Get(ServiceUrl("/echo").c_str()));
    EXPECT_NE(client.GetResponse().find("Chrome/75.0.3770.100 Safari/537.36"), std::string::npos);
}

TEST(HttpClient, TransportFailures) {
    struct Case { std::string url; CURLcode code; } cases[] = {
        {AltUrl(1, "/status/200"), CURLE_PEER_FAILED_VERIFICATION},  // certificate for another host
        {AltUrl(2, "/status/200"), CURLE_PEER_FAILED_VERIFICATION},  // self-signed, not trusted
        {ServiceUrl("/drop"), CURLE_GOT_NOTHING},
        {"https://localhost:1/none", CURLE_COULDNT_CONNECT},
    };
    for (const auto& c : cases) {
        CHttpClient client;
        EXPECT_FALSE(client.Get(c.url.c_str())) << c.url;
        EXPECT_EQ(client.GetLastCode(), c.code) << c.url;
    }
    CHttpClient slow;
    slow.SetTimeout(1);
    EXPECT_FALSE(slow.Get(ServiceUrl("/delay/4").c_str()));
    EXPECT_EQ(slow.GetLastCode(), CURLE_OPERATION_TIMEDOUT);
}

TEST(HttpClient, AnswerTooLargeForMemoryFailsTheRequest) {
    CHttpClient client;
    const size_t n = CHttpClient::kMaxResponseSize + 1;
    EXPECT_FALSE(client.Get(ServiceUrl("/bytes/" + std::to_string(n)).c_str()));
    EXPECT_EQ(client.GetLastCode(), CURLE_WRITE_ERROR);
    EXPECT_LE(client.GetResponse().size(), CHttpClient::kMaxResponseSize);
    // The same object still works afterwards.
    EXPECT_TRUE(client.Get(ServiceUrl("/status/200").c_str()));
}

TEST(HttpClient, DownloadWritesFileAndReportsProgress) {
    CTempDir dir;
    CRecorder recorder;
    CHttpClient client;
    client.m_pCallback = &recorder;
    const std::string file = dir / "temp.zip";
    ASSERT_TRUE(client.DownloadToFile(ServiceUrl("/bytes/300000").c_str(), file.c_str()));
    client.CloseDownloadFile();
    const std::string bytes = ReadFileBytes(file);
    ASSERT_EQ(bytes.size(), 300000u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[260]), 260 % 251);
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.back().url, "(null)");
    EXPECT_EQ(recorder.reports.back().total, 300000.0);
    EXPECT_EQ(recorder.reports.back().now, 300000.0);
    for (const Report& r : recorder.reports) EXPECT_NE(r.total, -1.0);
}

TEST(HttpClient, Download404KeepsBodyOpenAndReportsFailure) {
    CTempDir dir;
    CRecorder recorder;
    CHttpClient client;
    client.m_pCallback = &recorder;
    const std::string file = dir / "temp.zip";
    const std::string url = ServiceUrl("/update/missing_1.zip");
    EXPECT_FALSE(client.DownloadToFile(url.c_str(), file.c_str()));
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.back().url, url);
    EXPECT_EQ(recorder.reports.back().total, -1.0);
    EXPECT_EQ(recorder.reports.back().now, -1.0);
    EXPECT_FALSE(DeleteFileA(file.c_str()));  // still open in the client
    client.CloseDownloadFile();
    EXPECT_FALSE(ReadFileBytes(file).empty());
    EXPECT_TRUE(DeleteFileA(file.c_str()));
}

TEST(HttpClient, DownloadToUncreatableFileMakesNoRequest) {
    ClearRequests();
    CRecorder recorder;
    CHttpClient client;
    client.m_pCallback = &recorder;
    const std::string url = ServiceUrl("/bytes/10");
    EXPECT_FALSE(client.DownloadToFile(url.c_str(), "Z:\\no\\such\\folder\\temp.zip"));
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].url, url);
    EXPECT_EQ(recorder.reports[0].total, -1.0);
    EXPECT_TRUE(ReadRequests().empty());
}

TEST(HttpClient, StalledDownloadIsAbandoned) {
    CTempDir dir;
    CRecorder recorder;
    CHttpClient client;
    client.m_pCallback = &recorder;
    client.SetStallSeconds(2);  // the product waits a minute
    const std::string url = ServiceUrl("/stall/1000");
    EXPECT_FALSE(client.DownloadToFile(url.c_str(), (dir / "temp.zip").c_str()));
    EXPECT_EQ(client.GetLastCode(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(recorder.reports.back().url, url);
    client.CloseDownloadFile();
}

// A server that writes more than it announced leaves stray bytes on the
// kept-alive connection and then drops it. The client's next request must
// not read them as its answer. A request that only reads is sent again on a
// new connection, once, and the service sees it exactly once. The query (a
// POST) is never sent twice: once written, the service may have it.
TEST(HttpClient, StrayBytesOnAKeptConnectionDoNotFailTheNextRequest) {
    enum Kind { kGet, kDownload };
    for (Kind kind : {kGet, kDownload}) {
        SCOPED_TRACE(kind == kGet ? "get" : "download");
        CTempDir dir;
        CRecorder recorder;
        CHttpShare share;
        CHttpClient client;
        client.SetShare(share.Get());
        ASSERT_TRUE(client.Get(ServiceUrl("/excess/64").c_str()));
        EXPECT_EQ(client.GetResponse(), "excess");
        client.m_pCallback = &recorder;
        Sleep(1000);  // the stray bytes come after the answer was complete
        ClearRequests();
        std::string path;
        switch (kind) {
            case kGet:
                path = "/echo";
                ASSERT_TRUE(client.Get(ServiceUrl(path).c_str())) << client.GetLastCode();
                EXPECT_NE(client.GetResponse().find("\"GET\""), std::string::npos);
                break;
            case kDownload: {
                path = "/bytes/5000";
                const std::string file = dir / "temp.zip";
                ASSERT_TRUE(client.DownloadToFile(ServiceUrl(path).c_str(), file.c_str())) << client.GetLastCode();
                client.CloseDownloadFile();
                const std::string bytes = ReadFileBytes(file);
                ASSERT_EQ(bytes.size(), 5000u);
                EXPECT_EQ(static_cast<unsigned char>(bytes[4999]), 4999 % 251);
                for (const Report& r : recorder.reports) EXPECT_NE(r.total, -1.0);  // no failure reported
                break;
            }
        }
        int nSeen = 0;
        for (const Json::Value& r : ReadRequests()) nSeen += r["path"].asString() == path;
        EXPECT_EQ(nSeen, 1);
    }
}

// The query on such a connection (alone, and as the run's second client of
// one share, after the time request): it may fail, but it never reaches
// the service twice.
TEST(HttpClient, AQueryIsNeverSentTwice) {
    for (bool bShared : {false, true}) {
        SCOPED_TRACE(bShared ? "shared" : "alone");
        CHttpShare share;
        CHttpClient first;
        first.SetShare(share.Get());
        ASSERT_TRUE(first.Get(ServiceUrl("/excess/64").c_str()));
        CHttpClient second;
        second.SetShare(share.Get());
        CHttpClient& client = bShared ? second : first;
        Sleep(1000);
        ClearRequests();
        long nHeaderSize = -1;
        const bool bAnswered = client.Post(ServiceUrl("/echo").c_str(), "a=1", &nHeaderSize);
        int nSeen = 0;
        for (const Json::Value& r : ReadRequests()) nSeen += r["path"].asString() == "/echo";
        EXPECT_LE(nSeen, 1);
        if (bAnswered) {
            EXPECT_EQ(nSeen, 1);
            EXPECT_EQ(client.GetResponse().find("HTTP/1.1 200"), 0u);  // only the answer that came
        }
        // A connection that is refused before anything was written is no
        // such doubt: the next request of the client goes through.
        EXPECT_TRUE(client.Post(ServiceUrl("/echo").c_str(), "b=2", &nHeaderSize)) << client.GetLastCode();
    }
}

// The clients of one run reuse one connection, whatever thread each runs on;
// a client of another share (another run) or of none opens its own.
TEST(HttpClient, ShareKeepsOneConnectionWithinARunOnly) {
    CTempDir dir;
    ClearRequests();
    {
        CHttpShare share;
        ASSERT_NE(share.Get(), nullptr);
        {
            CHttpClient timeClient;
            timeClient.SetShare(share.Get());
            ASSERT_TRUE(timeClient.Get(ServiceUrl("/echo?n=1").c_str()));
        }
        {
            CHttpClient query;
            query.SetShare(share.Get());
            ASSERT_TRUE(query.Post(ServiceUrl("/echo?n=2").c_str(), "a=b"));
        }
        bool bDownloaded = false;
        std::thread worker([&]() {
            CHttpClient download;
            download.SetShare(share.Get());
            bDownloaded = download.DownloadToFile(ServiceUrl("/bytes/100000?n=3").c_str(), (dir / "t.bin").c_str());
        });
        worker.join();
        ASSERT_TRUE(bDownloaded);
    }
    {
        CHttpShare next;
        CHttpClient client;
        client.SetShare(next.Get());
        ASSERT_TRUE(client.Get(ServiceUrl("/echo?n=4").c_str()));
    }
    {
        CHttpClient alone;
        ASSERT_TRUE(alone.Get(ServiceUrl("/echo?n=5").c_str()));
    }
    const std::vector<Json::Value> vec = ReadRequests();
    ASSERT_EQ(vec.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vec[i]["query"].asString(), "n=" + std::to_string(i + 1));
    EXPECT_EQ(vec[1]["conn"], vec[0]["conn"]) << "the second client of the run opened a connection";
    EXPECT_EQ(vec[2]["conn"], vec[0]["conn"]) << "the download worker opened a connection";
    EXPECT_NE(vec[3]["conn"], vec[0]["conn"]) << "a new share reused the last run's connection";
    EXPECT_FALSE(vec[3]["tls_resumed"].asBool()) << "a new share resumed the last run's TLS session";
    EXPECT_NE(vec[4]["conn"], vec[3]["conn"]);
}

// A package's statement: a small answer, https only, within its own time.
// The time limit is the statement's alone: a download on the same handle
// afterwards may take as long as it moves.
TEST(HttpClient, SmallGetIsCappedHttpsOnlyAndLeavesNoTimeLimitBehind) {
    CHttpClient client;
    EXPECT_TRUE(client.GetSmall(ServiceUrl("/bytes/2048").c_str(), 2048, 10));
    EXPECT_EQ(client.GetResponse().size(), 2048u);
    EXPECT_FALSE(client.GetSmall(ServiceUrl("/bytes/2049").c_str(), 2048, 10));
    EXPECT_TRUE(client.ResponseTooLarge());
    EXPECT_FALSE(client.GetSmall(ServiceUrl("/status/404").c_str(), 2048, 10));
    EXPECT_FALSE(client.ResponseTooLarge());
    std::string plain = ServiceUrl("/bytes/10");
    plain.replace(0, 5, "http");
    EXPECT_FALSE(client.GetSmall(plain.c_str(), 2048, 10));
    EXPECT_FALSE(client.GetSmall(ServiceUrl("/redirect/302?to=" + plain).c_str(), 2048, 10));
    EXPECT_FALSE(client.GetSmall(ServiceUrl("/delay/3").c_str(), 2048, 1));
    EXPECT_EQ(client.GetLastCode(), CURLE_OPERATION_TIMEDOUT);
    CTempDir dir;
    const std::string file = dir / "late.bin";
    EXPECT_TRUE(client.DownloadToFile(ServiceUrl("/delay/2").c_str(), file.c_str()));
    client.CloseDownloadFile();
}
