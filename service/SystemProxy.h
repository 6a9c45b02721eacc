// The proxy Windows would use for a URL, and a libcurl transfer made
// through it. The current user's settings are read once per run through
// WinHTTP; automatic detection (WPAD) and configuration scripts are run by
// WinHTTP for each new host, with their answers kept for the run.
#pragma once

#include <windows.h>

#include <curl/curl.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/ProxyConfig.h"

class CSystemProxy {
public:
    // The one instance of the run; safe to use from any thread. It is never
    // destroyed: a request thread may still be inside it when the process
    // ends, and the process's end releases the WinHTTP session.
    static CSystemProxy& ForRun();

    // The routes to try for `pszUrl`, in order; never empty, {""} = direct.
    // pszFound (when given) says where they came from: "script" (automatic
    // configuration), "settings" (the fixed proxy) or "none". dwBudgetMs
    // bounds an automatic configuration lookup (0: its own limit).
    std::vector<ProxyRoute> RoutesFor(const char* pszUrl, const char** pszFound = nullptr, DWORD dwBudgetMs = 0);

    // The settings read for this run (for diagnostics).
    ProxySettings Settings();

    // `route` failed at its proxy: later requests of the run try it last.
    void NoteFailed(const ProxyRoute& route);

    CSystemProxy(const CSystemProxy&) = delete;
    CSystemProxy& operator=(const CSystemProxy&) = delete;

private:
    CSystemProxy() = default;
    ~CSystemProxy() = default;
    void LoadOnce();
    // What the automatic configuration answers for the URL; false when it
    // cannot answer (then it is not asked again in this run).
    bool AskScript(const std::string& strUrl, std::vector<ProxyRoute>& routes, DWORD dwBudgetMs);

    std::mutex m_mutex;
    bool m_bLoaded = false;
    ProxySettings m_settings;
    bool m_bScriptFailed = false;
    void* m_hSession = nullptr;  // HINTERNET, opened on first use
    std::map<std::string, std::vector<ProxyRoute>> m_mapScriptAnswers;  // by scheme://host:port
    std::set<ProxyRoute> m_setFailed;
};

// curl_easy_perform for the transfer set up on `pCurl` to `pszUrl`, through
// the routes CSystemProxy gives: when a route fails at its proxy, the next
// one is tried after `fnRestart` has discarded what the failed attempt
// wrote. Proxies in libcurl's environment variables are never used. A proxy
// that asks for NTLM or Negotiate sign-in gets the signed-in user's own
// credentials (when libcurl has SSPI); Basic is never offered. Returns the
// last attempt's code.
// ullDeadline (GetTickCount64; 0 none) bounds the whole: the proxy lookup
// and every route's attempt get what is left of it. A POST is sent through
// the next route only when it provably never left through the last one (its
// proxy refused the tunnel, or nothing was written). Every attempt is a line
// in the support log.
CURLcode PerformWithSystemProxy(CURL* pCurl, const char* pszUrl, const std::function<void()>& fnRestart,
                                ULONGLONG ullDeadline = 0);

// The same over the given routes (tried in order, as above); the routes
// that failed at their proxy are added to `pFailed` when given.
CURLcode PerformThroughRoutes(CURL* pCurl, const std::vector<ProxyRoute>& routes,
                              const std::function<void()>& fnRestart,
                              std::vector<ProxyRoute>* pFailed = nullptr, ULONGLONG ullDeadline = 0,
                              const char* pszFound = "none");
