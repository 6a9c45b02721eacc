// Which way a request takes to its server, decided from the current user's
// Windows proxy settings held as plain data: no Win32 call, no network.
// SystemProxy.cpp reads the settings and runs the automatic configuration
// on Windows; everything that turns them into routes for libcurl is here.
#pragma once

#include <curl/curl.h>

#include <set>
#include <string>
#include <vector>

// The user's settings as the Internet Options dialog keeps them (what
// WinHttpGetIEProxyConfigForCurrentUser reports), converted to UTF-8.
struct ProxySettings {
    bool bAutoDetect = false;  // "Automatically detect settings" (WPAD)
    std::string strScriptUrl;  // "Use automatic configuration script"
    // Fixed proxy: "host:port" for every scheme, or per scheme
    // "http=host:port;https=host:port;socks=host:port".
    std::string strProxy;
    // "Do not use proxy server for addresses beginning with": entries
    // separated by ';', '*' wildcards, "<local>" = names without a dot.
    std::string strBypass;

    bool UsesScript() const { return bAutoDetect || !strScriptUrl.empty(); }
};

// The parts of a request's URL that the choice depends on.
struct ProxyTarget {
    std::string strScheme;  // lower case, e.g. "https"
    std::string strHost;    // lower case; an IPv6 address without its brackets
    int nPort = 0;          // as written, or the scheme's default
};

// False for a URL without "scheme://host".
bool ParseProxyTarget(const std::string& strUrl, ProxyTarget& target);

// One way to the server: "" = a direct connection, otherwise the proxy as
// libcurl takes it, always with scheme and port ("http://10.1.2.3:8080").
using ProxyRoute = std::string;

// A request tries at most this many routes, in order; longer lists are cut
// so that a list of dead proxies cannot hold a run for long.
constexpr size_t kMaxProxyRoutes = 3;

// True when the bypass list sends `target` direct.
bool IsProxyBypassed(const std::string& strBypass, const ProxyTarget& target);

// The routes of a proxy list as an automatic configuration gives it: the
// script's own syntax ("PROXY a:1; PROXY b:2; DIRECT", also HTTPS, SOCKS,
// SOCKS5) or WinHTTP's ("a:1;b:2"). Unreadable entries are skipped and
// repeats dropped; the result may be empty.
std::vector<ProxyRoute> ParseProxyList(const std::string& strList);

// The routes for `target` under the fixed settings (proxy and bypass list).
// Never empty; {""} when the request goes direct.
std::vector<ProxyRoute> FixedProxyRoutes(const ProxySettings& settings, const ProxyTarget& target);

// The routes for `target`. `pScriptRoutes` is what the automatic
// configuration answered for it (nullptr when it is not in use or failed:
// then the fixed settings apply, as in the browser). Never empty and never
// longer than kMaxProxyRoutes; {""} = direct.
std::vector<ProxyRoute> ChooseProxyRoutes(const ProxySettings& settings, const ProxyTarget& target,
                                          const std::vector<ProxyRoute>* pScriptRoutes);

// `routes` with those whose proxy already failed in this run moved to the
// end, the order otherwise kept: a dead first proxy costs one failed attempt
// per run instead of one per request.
std::vector<ProxyRoute> PreferWorkingRoutes(const std::vector<ProxyRoute>& routes,
                                            const std::set<ProxyRoute>& failed);

// Whether a transfer made through a proxy failed at the proxy itself (it
// could not be reached, refused the tunnel or the sign-in, or never
// answered), so that the next route may be tried. `nConnectCode` is the
// proxy's answer to CONNECT (0 when none came), `nResponseCode` the last
// HTTP status received (0 when none). A failure after the server answered,
// or a certificate that fails verification, is never the proxy's.
bool IsProxyFailure(CURLcode nCode, long nConnectCode, long nResponseCode);
