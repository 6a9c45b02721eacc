// Transfers through a list of proxy routes against the local service: a
// route whose proxy is down or refuses the tunnel gives way to the next one,
// what the failed attempt wrote is discarded, a POST that went through a
// tunnel is never sent through another, no password is ever offered, and
// proxies from the environment are never used.
#include <winsock2.h>

#include "service/SystemProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ServiceFixture.h"

namespace {

class CWinsock {
public:
    CWinsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~CWinsock() { WSACleanup(); }
};

SOCKET LoopbackListener(int& nPort) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int nLen = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen);
    nPort = ntohs(addr.sin_port);
    return s;
}

// A loopback port with nothing listening: a proxy that is down.
std::string DeadProxy() {
    int nPort = 0;
    closesocket(LoopbackListener(nPort));
    return "http://127.0.0.1:" + std::to_string(nPort);
}

// A proxy that answers every request with 407 and a Basic challenge, and
// keeps the heads of the requests it got.
class CRefusingProxy {
public:
    CRefusingProxy() {
        m_hListener = LoopbackListener(m_nPort);
        listen(m_hListener, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CRefusingProxy() {
        closesocket(m_hListener);  // ends accept()
        m_thread.join();
    }
    std::string Route() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }

private:
    void Serve() {
        for (;;) {
            SOCKET c = accept(m_hListener, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_heads.push_back(head);
            }
            const char kAnswer[] =
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
            send(c, kAnswer, sizeof(kAnswer) - 1, 0);
            shutdown(c, SD_SEND);
            closesocket(c);
        }
    }

    SOCKET m_hListener = INVALID_SOCKET;
    int m_nPort = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;
};

// A proxy that opens every tunnel asked for (to the service, whatever the
// host named) and passes the bytes both ways; it keeps the request heads.
class CTunnelProxy {
public:
    explicit CTunnelProxy(int nTargetPort) : m_nTargetPort(nTargetPort) {
        m_hListener = LoopbackListener(m_nPort);
        listen(m_hListener, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CTunnelProxy() {
        closesocket(m_hListener);  // ends accept()
        m_thread.join();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (SOCKET s : m_sockets) shutdown(s, SD_BOTH);  // ends the relays
        }
        for (std::thread& t : m_relays) t.join();
    }
    std::string Route() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }

private:
    void Serve() {
        for (;;) {
            SOCKET c = accept(m_hListener, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sockets.push_back(c);
            m_relays.emplace_back([this, c] { Relay(c); });
        }
    }
    void Relay(SOCKET c) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        SOCKET u = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heads.push_back(head);
            m_sockets.push_back(u);
        }
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(m_nTargetPort));
        if (connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        send(c, kOk, sizeof(kOk) - 1, 0);
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(c, &readable);
            FD_SET(u, &readable);
            if (select(0, &readable, nullptr, nullptr, nullptr) <= 0) return;
            for (SOCKET from : {c, u}) {
                if (!FD_ISSET(from, &readable)) continue;
                const int n = recv(from, buf, sizeof(buf), 0);
                if (n <= 0 || send(from == c ? u : c, buf, n, 0) != n) return;
            }
        }
    }

    int m_nTargetPort;
    SOCKET m_hListener = INVALID_SOCKET;
    int m_nPort = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SOCKET> m_sockets;
    std::vector<std::thread> m_relays;
    std::vector<std::string> m_heads;
};

struct CurlDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};

// A GET of `path` from the service into `body`, trusting the Windows store.
std::unique_ptr<CURL, CurlDeleter> MakeGet(const std::string& strPath, std::string& body) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, ServiceUrl(strPath).c_str());
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Bounds, not expectations: the connection phase carries the import of
    // Windows' root store, which a 32-bit build under emulation on a busy
    // machine can take seconds over.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t k, void* user) {
        static_cast<std::string*>(user)->append(p, n * k);
        return n * k;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    return curl;
}

// Sets (or with nullptr removes) one environment variable for the scope.
class CScopedEnv {
public:
    CScopedEnv(const char* pszName, const char* pszValue) : m_strName(pszName) {
        SetEnvironmentVariableA(pszName, pszValue);
    }
    ~CScopedEnv() { SetEnvironmentVariableA(m_strName.c_str(), nullptr); }

private:
    std::string m_strName;
};

}  // namespace

TEST(ProxyTransfer, FailedProxiesGiveWayToTheNextRoute) {
    CWinsock winsock;
    CRefusingProxy refusing;
    struct Case {
        const char* pszName;
        std::vector<ProxyRoute> routes;
        CURLcode nCode;
        size_t nFailed;  // the first routes, reported as failed at their proxy
    } cases[] = {
        {"direct", {""}, CURLE_OK, 0},
        {"down, then direct", {DeadProxy(), ""}, CURLE_OK, 1},
        {"refusing, then direct", {refusing.Route(), ""}, CURLE_OK, 1},
        {"down, refusing, direct", {DeadProxy(), refusing.Route(), ""}, CURLE_OK, 2},
        {"all down", {DeadProxy(), DeadProxy()}, CURLE_COULDNT_CONNECT, 2},
        {"refusing only", {refusing.Route()}, CURLE_RECV_ERROR, 1},
    };
    for (const Case& c : cases) {
        std::string body;
        auto curl = MakeGet("/status/200", body);
        int nRestarts = 0;
        std::vector<ProxyRoute> failed;
        const CURLcode nCode = PerformThroughRoutes(
            curl.get(), c.routes,
            [&] {
                ++nRestarts;
                body.clear();
            },
            &failed);
        EXPECT_EQ(nCode, c.nCode) << c.pszName;
        EXPECT_EQ(nRestarts, static_cast<int>(std::min(c.nFailed, c.routes.size() - 1))) << c.pszName;
        EXPECT_EQ(failed, std::vector<ProxyRoute>(c.routes.begin(), c.routes.begin() + c.nFailed)) << c.pszName;
        if (c.nCode == CURLE_OK) {
            EXPECT_EQ(body, "status 200") << c.pszName;
        }
    }
    // The refusing proxy was asked for a tunnel to the service and never
    // given a password, though it offered only Basic.
    const std::vector<std::string> heads = refusing.Heads();
    ASSERT_FALSE(heads.empty());
    for (const std::string& head : heads) {
        EXPECT_EQ(head.rfind("CONNECT localhost:", 0), 0u) << head;
        EXPECT_EQ(head.find("Proxy-Authorization: Basic"), std::string::npos) << head;
    }
}

TEST(ProxyTransfer, PostThatTimedOutInAStandingTunnelIsNotSentThroughAnotherRoute) {
    // The query goes through the tunnel an earlier request left open; the
    // service keeps it past its limit. It was sent, so it is not sent again
    // through the next route, whatever libcurl says of the tunnel this time.
    CWinsock winsock;
    const std::string strOrigin = ServiceUrl("");
    CTunnelProxy tunnel(std::atoi(strOrigin.substr(strOrigin.rfind(':') + 1).c_str()));
    CRefusingProxy next;
    std::string body;
    auto curl = MakeGet("/status/200", body);
    ASSERT_EQ(PerformThroughRoutes(curl.get(), {tunnel.Route()}, nullptr), CURLE_OK);
    ASSERT_EQ(body, "status 200");
    ClearRequests();
    body.clear();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, ServiceUrl("/delay/4").c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "appkey=a&sign=b");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1500L);
    std::vector<ProxyRoute> failed;
    EXPECT_EQ(PerformThroughRoutes(c, {tunnel.Route(), next.Route()}, nullptr, &failed),
              CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(tunnel.Heads().size(), 1u) << "the tunnel was not the one left open";
    EXPECT_TRUE(next.Heads().empty()) << "the POST went out once more, through the next route";
    std::vector<std::string> paths;
    for (const Json::Value& r : ReadRequests()) paths.push_back(r["method"].asString() + " " + r["path"].asString());
    EXPECT_EQ(paths, std::vector<std::string>{"POST /delay/4"});
}

TEST(ProxyTransfer, EnvironmentProxiesAreIgnored) {
    CWinsock winsock;
    CRefusingProxy refusing;
    {
        // Direct stays direct, whatever the environment names.
        CScopedEnv https("https_proxy", DeadProxy().c_str());
        CScopedEnv all("ALL_PROXY", DeadProxy().c_str());
        std::string body;
        auto curl = MakeGet("/status/200", body);
        EXPECT_EQ(PerformThroughRoutes(curl.get(), {""}, nullptr), CURLE_OK);
        EXPECT_EQ(body, "status 200");
    }
    {
        // And a proxy from the settings is not skipped for NO_PROXY.
        CScopedEnv none("NO_PROXY", "*");
        std::string body;
        auto curl = MakeGet("/status/200", body);
        EXPECT_NE(PerformThroughRoutes(curl.get(), {refusing.Route()}, nullptr), CURLE_OK);
        EXPECT_FALSE(refusing.Heads().empty()) << "the settings' proxy was skipped";
    }
}
