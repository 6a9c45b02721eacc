#include "service/SystemProxy.h"

#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "local/SupportLog.h"
#include "toolkit/UIString.h"

namespace {

// A string WinHTTP allocated for us with GlobalAlloc; freed with its owner.
class CGlobalWideString {
public:
    CGlobalWideString() = default;
    ~CGlobalWideString() {
        if (m_psz != nullptr) GlobalFree(m_psz);
    }
    CGlobalWideString(const CGlobalWideString&) = delete;
    CGlobalWideString& operator=(const CGlobalWideString&) = delete;
    // Takes over a string that WinHTTP returned (may be null).
    void Attach(LPWSTR psz) {
        if (m_psz != nullptr) GlobalFree(m_psz);
        m_psz = psz;
    }
    LPCWSTR Get() const { return m_psz; }

private:
    LPWSTR m_psz = nullptr;
};

std::string ToUtf8(LPCWSTR psz) { return psz == nullptr ? std::string() : uitext::WideToUtf8(psz); }

// The text up to its first zero byte, as WinHTTP takes C strings. The zero
// is converted with it, as the system converts a C string, so that an
// unfinished sequence right before it reads as it does there.
std::wstring FromUtf8(const std::string& s) {
    const std::wstring w = uitext::Utf8ToWide(std::string(s.c_str(), std::strlen(s.c_str()) + 1));
    return std::wstring(w.c_str());
}

// A WPAD search or a script download must not hold a run for long.
constexpr int kScriptTimeoutMs = 5000;

bool HasSspi() {
    const curl_version_info_data* pInfo = curl_version_info(CURLVERSION_NOW);
    return pInfo != nullptr && (pInfo->features & CURL_VERSION_SSPI) != 0;
}

void UseRoute(CURL* c, const ProxyRoute& route) {
    // Always set, "" included: an empty proxy is libcurl's "no proxy, and
    // none from http_proxy/https_proxy/all_proxy either", and an empty
    // exception list keeps NO_PROXY from overruling the user's settings.
    curl_easy_setopt(c, CURLOPT_PROXY, route.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (route.empty()) return;
    // The CONNECT answer stays in the header part of a response: its length
    // counts in CURLINFO_HEADER_SIZE either way, so suppressing it would
    // shift where the body starts.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
    // An HTTPS proxy is verified against the same store as the servers.
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    static const bool bSspi = HasSspi();
    if (bSspi) {
        // ":" = the signed-in user's own Windows credentials through SSPI;
        // nothing is stored or asked. Only schemes that never send a
        // password: Do NOT add Basic (it would send one in clear text).
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NTLM | CURLAUTH_NEGOTIATE));
        curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, ":");
    } else {
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NONE));
        curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, static_cast<const char*>(nullptr));
    }
}

}  // namespace

CSystemProxy& CSystemProxy::ForRun() {
    static CSystemProxy* const pThe = new CSystemProxy();
    return *pThe;
}

void CSystemProxy::LoadOnce() {
    if (m_bLoaded) return;
    m_bLoaded = true;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return;  // no settings: direct
    CGlobalWideString scriptUrl, proxy, bypass;
    scriptUrl.Attach(config.lpszAutoConfigUrl);
    proxy.Attach(config.lpszProxy);
    bypass.Attach(config.lpszProxyBypass);
    try {
        m_settings.bAutoDetect = config.fAutoDetect != FALSE;
        m_settings.strScriptUrl = ToUtf8(scriptUrl.Get());
        m_settings.strProxy = ToUtf8(proxy.Get());
        m_settings.strBypass = ToUtf8(bypass.Get());
    } catch (const std::bad_alloc&) {
        m_settings = ProxySettings();
    }
}

ProxySettings CSystemProxy::Settings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoadOnce();
    return m_settings;
}

bool CSystemProxy::AskScript(const std::string& strUrl, std::vector<ProxyRoute>& routes, DWORD dwBudgetMs) {
    if (m_hSession == nullptr) {
        HINTERNET hSession = WinHttpOpen(L"Mozilla/5.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (hSession == nullptr) return false;
        m_hSession = hSession;
    }
    // A search for a WPAD server on a network without one takes seconds:
    // it gets no more than the request it serves has left.
    const int nLimitMs =
        dwBudgetMs > 0 ? static_cast<int>(std::min<DWORD>(dwBudgetMs, kScriptTimeoutMs)) : kScriptTimeoutMs;
    WinHttpSetTimeouts(static_cast<HINTERNET>(m_hSession), nLimitMs, nLimitMs, nLimitMs, nLimitMs);
    const std::wstring wstrUrl = FromUtf8(strUrl);
    const std::wstring wstrScript = FromUtf8(m_settings.strScriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (m_settings.bAutoDetect) {
        // WinHTTP tries detection first and the script address after it.
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!wstrScript.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = wstrScript.c_str();
    }
    // A script behind a sign-in is fetched with the user's own credentials.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info = {};
    if (!WinHttpGetProxyForUrl(static_cast<HINTERNET>(m_hSession), wstrUrl.c_str(), &options, &info))
        return false;
    CGlobalWideString proxy, bypass;
    proxy.Attach(info.lpszProxy);
    bypass.Attach(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        routes = ParseProxyList(ToUtf8(proxy.Get()));
    else
        routes.clear();  // direct
    return true;
}

void CSystemProxy::NoteFailed(const ProxyRoute& route) {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setFailed.insert(route);
    } catch (const std::exception&) {
        // only an ordering hint is lost
    }
}

std::vector<ProxyRoute> CSystemProxy::RoutesFor(const char* pszUrl, const char** pszFound, DWORD dwBudgetMs) {
    const std::vector<ProxyRoute> direct{ProxyRoute()};
    if (pszFound != nullptr) *pszFound = "none";
    ProxyTarget target;
    if (pszUrl == nullptr || !ParseProxyTarget(pszUrl, target)) return direct;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        LoadOnce();
        const std::vector<ProxyRoute>* pScriptRoutes = nullptr;
        if (m_settings.UsesScript() && !m_bScriptFailed) {
            const std::string strKey =
                target.strScheme + "://" + target.strHost + ":" + std::to_string(target.nPort);
            auto it = m_mapScriptAnswers.find(strKey);
            if (it == m_mapScriptAnswers.end()) {
                std::vector<ProxyRoute> routes;
                if (AskScript(pszUrl, routes, dwBudgetMs)) {
                    it = m_mapScriptAnswers.emplace(strKey, routes).first;
                } else {
                    // No WPAD server, or the script cannot be fetched or
                    // run: the fixed settings apply for the rest of the run.
                    m_bScriptFailed = true;
                }
            }
            if (it != m_mapScriptAnswers.end()) pScriptRoutes = &it->second;
        }
        if (pszFound != nullptr)
            *pszFound = pScriptRoutes != nullptr ? "script" : !m_settings.strProxy.empty() ? "settings" : "none";
        return PreferWorkingRoutes(ChooseProxyRoutes(m_settings, target, pScriptRoutes), m_setFailed);
    } catch (const std::exception&) {
        return direct;  // out of memory or a broken lock: go as before proxies existed
    }
}

CURLcode PerformWithSystemProxy(CURL* pCurl, const char* pszUrl, const std::function<void()>& fnRestart,
                                ULONGLONG ullDeadline) {
    CSystemProxy& proxy = CSystemProxy::ForRun();
    std::vector<ProxyRoute> failed;
    const char* pszFound = "none";
    DWORD dwBudgetMs = 0;
    if (ullDeadline != 0) {
        const ULONGLONG ullNow = GetTickCount64();
        dwBudgetMs = ullNow < ullDeadline ? static_cast<DWORD>(ullDeadline - ullNow) : 1;
    }
    const std::vector<ProxyRoute> routes = proxy.RoutesFor(pszUrl, &pszFound, dwBudgetMs);
    const CURLcode nCode = PerformThroughRoutes(pCurl, routes, fnRestart, &failed, ullDeadline, pszFound);
    for (const ProxyRoute& route : failed) proxy.NoteFailed(route);
    return nCode;
}

namespace {

// One line per attempt: what support needs to tell a proxy from a
// certificate from a server fault. The URL loses its query and any
// credential; a route is host:port only.
void LogAttempt(CURL* pCurl, CURLcode nCode, const ProxyRoute& route, const char* pszFound) {
    try {
        const char* pszMethod = nullptr;
        const char* pszUrl = nullptr;
        long nStatus = 0, nConnectCode = 0;
        curl_off_t nBytes = 0, nMicros = 0;
        curl_easy_getinfo(pCurl, CURLINFO_EFFECTIVE_METHOD, &pszMethod);
        curl_easy_getinfo(pCurl, CURLINFO_EFFECTIVE_URL, &pszUrl);
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
        curl_easy_getinfo(pCurl, CURLINFO_HTTP_CONNECTCODE, &nConnectCode);
        curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD_T, &nBytes);
        curl_easy_getinfo(pCurl, CURLINFO_TOTAL_TIME_T, &nMicros);
        std::string strHost, strPath, strProxyHost, strIgnored;
        supportlog::SplitUrlForLog(pszUrl != nullptr ? pszUrl : "", strHost, strPath);
        if (!route.empty()) supportlog::SplitUrlForLog(route, strProxyHost, strIgnored);
        supportlog::CLine line("request");
        line.Add("method", pszMethod != nullptr ? pszMethod : "?")
            .Add("host", strHost)
            .Add("path", strPath)
            .Add("status", nStatus)
            .Add("error", nCode == CURLE_OK ? std::string("none") : std::string(curl_easy_strerror(nCode)))
            .Add("bytes", static_cast<long long>(nBytes))
            .Add("ms", static_cast<long long>(nMicros / 1000))
            .Add("proxy", route.empty() ? std::string("direct") : strProxyHost)
            .Add("found", pszFound);
        if (!route.empty()) line.Add("proxy_status", nConnectCode);
    } catch (...) {
        // a line lost to memory is only a line lost
    }
}

}  // namespace

CURLcode PerformThroughRoutes(CURL* pCurl, const std::vector<ProxyRoute>& routes,
                              const std::function<void()>& fnRestart, std::vector<ProxyRoute>* pFailed,
                              ULONGLONG ullDeadline, const char* pszFound) {
    CURLcode nCode = CURLE_OK;
    for (size_t i = 0; i < routes.size(); ++i) {
        if (ullDeadline != 0) {
            const ULONGLONG ullNow = GetTickCount64();
            if (ullNow >= ullDeadline) return i == 0 ? CURLE_OPERATION_TIMEDOUT : nCode;
            const long nLeftMs = static_cast<long>(std::min<ULONGLONG>(ullDeadline - ullNow, 0x7FFFFFFF));
            curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, nLeftMs);
        }
        if (i > 0 && fnRestart) fnRestart();
        UseRoute(pCurl, routes[i]);
        nCode = curl_easy_perform(pCurl);
        LogAttempt(pCurl, nCode, routes[i], pszFound);
        if (routes[i].empty()) break;
        long nConnectCode = 0, nResponseCode = 0;
        curl_easy_getinfo(pCurl, CURLINFO_HTTP_CONNECTCODE, &nConnectCode);
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nResponseCode);
        if (!IsProxyFailure(nCode, nConnectCode, nResponseCode)) break;
        if (pFailed != nullptr) {
            try {
                pFailed->push_back(routes[i]);
            } catch (const std::bad_alloc&) {
                // only an ordering hint is lost
            }
        }
        // A POST goes through the next route only when it provably never
        // left through this one: the proxy refused this transfer's tunnel,
        // or nothing at all was written. Through a tunnel that stood (made
        // now, or kept from an earlier request) the service may have it.
        const char* pszMethod = nullptr;
        long nRequestSize = -1;
        curl_easy_getinfo(pCurl, CURLINFO_EFFECTIVE_METHOD, &pszMethod);
        curl_easy_getinfo(pCurl, CURLINFO_REQUEST_SIZE, &nRequestSize);
        const bool bTunnelRefused = nConnectCode != 0 && nConnectCode / 100 != 2;
        if (pszMethod != nullptr && std::strcmp(pszMethod, "POST") == 0 && !bTunnelRefused && nRequestSize != 0)
            break;
    }
    return nCode;
}
