#include "service/ProxyConfig.h"

#include <algorithm>
#include <cstdlib>

#include "toolkit/UIString.h"

namespace {

using uitext::AsciiLower;

std::string Trim(const std::string& s) {
    const char* kSpace = " \t\r\n";
    const size_t b = s.find_first_not_of(kSpace);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Pieces of `text` between any of the separators, trimmed, empty ones left out.
std::vector<std::string> Split(const std::string& text, const char* pszSeparators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(pszSeparators, start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = Trim(text.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

bool AllDigits(const std::string& s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int DefaultPort(const std::string& strScheme) {
    if (strScheme == "http") return 80;
    if (strScheme == "https") return 443;
    if (strScheme == "socks4" || strScheme == "socks5") return 1080;
    return 0;
}

// "host", "host:port", "[v6]:port" -> host (brackets kept) and port (0 when
// absent). False for an empty host or a port that is not a number.
bool SplitHostPort(const std::string& text, std::string& strHost, int& nPort) {
    nPort = 0;
    std::string rest = text;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        strHost = rest.substr(0, close + 1);
        rest = rest.substr(close + 1);
        if (rest.empty()) return true;
        if (rest[0] != ':' || !AllDigits(rest.substr(1))) return false;
        nPort = std::atoi(rest.c_str() + 1);
        return nPort > 0 && nPort < 65536;
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(':') == colon) {
        if (!AllDigits(rest.substr(colon + 1))) return false;
        nPort = std::atoi(rest.c_str() + colon + 1);
        if (nPort <= 0 || nPort > 65535) return false;
        rest = rest.substr(0, colon);
    }
    strHost = rest;
    return !strHost.empty() && strHost.find_first_of("/@ ") == std::string::npos;
}

// A proxy address as the settings write it ("host:port", "http://host:port/")
// as a libcurl proxy of the given kind; "" when it cannot be read.
ProxyRoute MakeRoute(const std::string& strKind, std::string strAddress) {
    std::string strKindUsed = strKind;
    const size_t sep = strAddress.find("://");
    if (sep != std::string::npos) {
        const std::string strWritten = AsciiLower(strAddress.substr(0, sep));
        // An address may name its own kind ("socks5://h:p"); plain
        // "http://" in front of an address is just how some people write it.
        if (strWritten == "https" || strWritten == "socks4" || strWritten == "socks5")
            strKindUsed = strWritten;
        else if (strWritten == "socks")
            strKindUsed = "socks4";
        else if (strWritten != "http")
            return ProxyRoute();
        strAddress = strAddress.substr(sep + 3);
    }
    while (!strAddress.empty() && strAddress.back() == '/') strAddress.pop_back();
    std::string strHost;
    int nPort = 0;
    if (!SplitHostPort(strAddress, strHost, nPort)) return ProxyRoute();
    if (nPort == 0) nPort = DefaultPort(strKindUsed);
    return strKindUsed + "://" + AsciiLower(strHost) + ":" + std::to_string(nPort);
}

void AddRoute(std::vector<ProxyRoute>& routes, const ProxyRoute& route) {
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
}

// Case-insensitive match of `text` against `pattern`, where '*' stands for
// any run of characters (none included).
bool WildcardMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() &&
                   AsciiLower(pattern[p]) == AsciiLower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool BypassEntryMatches(const std::string& strEntry, const ProxyTarget& target) {
    if (AsciiLower(strEntry) == "<local>") {
        // A plain name, as on an intranet: no dot, and not an IPv6 address.
        return target.strHost.find_first_of(".:") == std::string::npos;
    }
    std::string rest = strEntry;
    const size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        if (AsciiLower(rest.substr(0, sep)) != target.strScheme) return false;
        rest = rest.substr(sep + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string strHost;
    int nPort = 0;
    if (rest.empty() || !SplitHostPort(rest, strHost, nPort)) {
        // Not host[:port]: match the whole entry against the host alone.
        return !rest.empty() && WildcardMatch(rest, target.strHost);
    }
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    if (nPort != 0 && nPort != target.nPort) return false;
    return WildcardMatch(strHost, target.strHost);
}

}  // namespace

bool ParseProxyTarget(const std::string& strUrl, ProxyTarget& target) {
    const size_t sep = strUrl.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    target.strScheme = AsciiLower(strUrl.substr(0, sep));
    std::string authority = strUrl.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string strHost;
    int nPort = 0;
    if (!SplitHostPort(authority, strHost, nPort)) return false;
    if (strHost.front() == '[') strHost = strHost.substr(1, strHost.size() - 2);
    if (strHost.empty()) return false;
    target.strHost = AsciiLower(strHost);
    target.nPort = nPort != 0 ? nPort : DefaultPort(target.strScheme);
    return true;
}

bool IsProxyBypassed(const std::string& strBypass, const ProxyTarget& target) {
    for (const std::string& strEntry : Split(strBypass, ";, \t\r\n")) {
        if (BypassEntryMatches(strEntry, target)) return true;
    }
    return false;
}

std::vector<ProxyRoute> ParseProxyList(const std::string& strList) {
    std::vector<ProxyRoute> routes;
    for (const std::string& strEntry : Split(strList, ";")) {
        const std::vector<std::string> tokens = Split(strEntry, " \t");
        const std::string strKeyword = AsciiLower(tokens[0]);
        if (strKeyword == "direct") {
            AddRoute(routes, ProxyRoute());
            continue;
        }
        std::string strKind;
        if (strKeyword == "proxy" || strKeyword == "http")
            strKind = "http";
        else if (strKeyword == "https")
            strKind = "https";
        else if (strKeyword == "socks" || strKeyword == "socks4")
            strKind = "socks4";
        else if (strKeyword == "socks5")
            strKind = "socks5";
        if (!strKind.empty()) {
            if (tokens.size() != 2) continue;  // a keyword without its address
            const ProxyRoute route = MakeRoute(strKind, tokens[1]);
            if (!route.empty()) AddRoute(routes, route);
            continue;
        }
        // WinHTTP's form: bare addresses, separated by ';' or blanks. A
        // word that is no address among several ("FTP a:21") is a kind we
        // do not know: the entry is skipped.
        if (tokens.size() > 1 && tokens[0].find_first_of(".:") == std::string::npos) continue;
        for (const std::string& strToken : tokens) {
            if (AsciiLower(strToken) == "direct") {
                AddRoute(routes, ProxyRoute());
                continue;
            }
            const ProxyRoute route = MakeRoute("http", strToken);
            if (!route.empty()) AddRoute(routes, route);
        }
    }
    return routes;
}

std::vector<ProxyRoute> FixedProxyRoutes(const ProxySettings& settings, const ProxyTarget& target) {
    const std::vector<ProxyRoute> direct{ProxyRoute()};
    if (Trim(settings.strProxy).empty() || IsProxyBypassed(settings.strBypass, target)) return direct;
    std::string strForScheme, strForAll, strSocks;
    for (const std::string& strEntry : Split(settings.strProxy, "; \t")) {
        const size_t eq = strEntry.find('=');
        if (eq == std::string::npos) {
            if (strForAll.empty()) strForAll = strEntry;
            continue;
        }
        const std::string strKey = AsciiLower(Trim(strEntry.substr(0, eq)));
        const std::string strValue = Trim(strEntry.substr(eq + 1));
        if (strKey == target.strScheme && strForScheme.empty()) strForScheme = strValue;
        if (strKey == "socks" && strSocks.empty()) strSocks = strValue;
    }
    // The scheme's own proxy first, then one for every scheme, then SOCKS;
    // a per-scheme list without this scheme (and no SOCKS) means direct.
    // A "secure" proxy ("https=") is an HTTP proxy that gets CONNECT.
    ProxyRoute route;
    if (!strForScheme.empty())
        route = MakeRoute("http", strForScheme);
    else if (!strForAll.empty())
        route = MakeRoute("http", strForAll);
    else if (!strSocks.empty())
        route = MakeRoute("socks4", strSocks);
    return route.empty() ? direct : std::vector<ProxyRoute>{route};
}

std::vector<ProxyRoute> ChooseProxyRoutes(const ProxySettings& settings, const ProxyTarget& target,
                                          const std::vector<ProxyRoute>* pScriptRoutes) {
    std::vector<ProxyRoute> routes;
    if (pScriptRoutes != nullptr)
        routes = *pScriptRoutes;
    else
        routes = FixedProxyRoutes(settings, target);
    if (routes.empty()) routes.push_back(ProxyRoute());
    if (routes.size() > kMaxProxyRoutes) routes.resize(kMaxProxyRoutes);
    return routes;
}

std::vector<ProxyRoute> PreferWorkingRoutes(const std::vector<ProxyRoute>& routes,
                                            const std::set<ProxyRoute>& failed) {
    std::vector<ProxyRoute> ordered = routes;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [&](const ProxyRoute& route) { return failed.count(route) == 0; });
    return ordered;
}

bool IsProxyFailure(CURLcode nCode, long nConnectCode, long nResponseCode) {
    if (nCode == CURLE_OK) return nResponseCode == 407;
    switch (nCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:  // through a proxy, the connection is to the proxy
        case CURLE_PROXY:
            return true;
        default:
            break;
    }
    // The tunnel was refused: 407 when the sign-in failed, 403/502/503 when
    // the proxy will not or cannot reach the server.
    if (nConnectCode != 0) return nConnectCode < 200 || nConnectCode > 299;
    if (nResponseCode == 407) return true;
    // Nothing at all came back, neither a tunnel nor an answer: the proxy
    // took the connection and then stalled or dropped it.
    if (nResponseCode == 0) {
        return nCode == CURLE_OPERATION_TIMEDOUT || nCode == CURLE_GOT_NOTHING ||
               nCode == CURLE_RECV_ERROR || nCode == CURLE_SEND_ERROR;
    }
    return false;
}
