// The proxy choice from a given set of Windows proxy settings: the fixed
// proxy per scheme, the bypass list, configuration-script answers and the
// rule for when a failed attempt moves on to the next route.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/ProxyConfig.h"

namespace {

using Routes = std::vector<ProxyRoute>;

// Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning void. A
// URL that does not parse is therefore reported by name, and the calling test goes on with
// whatever the target then holds.
ProxyTarget Target(const char* pszUrl) {
    ProxyTarget target;
    EXPECT_TRUE(ParseProxyTarget(pszUrl, target)) << pszUrl;
    return target;
}

// Scheme and host come out in lower case, which lets later comparisons ignore case. User name,
// path, query and fragment are left out, IPv6 brackets are removed, and a missing port becomes 443
// for https or 80 for http.
TEST(ProxyConfigTest, UrlsParseIntoSchemeHostAndPort) {
    struct Case {
        const char* pszUrl;
        const char* pszScheme;
        const char* pszHost;
        int nPort;
    } cases[] = {
        {"https://api.kestrova.com/client_api/v1/ts", "https", "api.kestrova.com", 443},
        {"HTTPS://API.Kestrova.COM:8443/x?y=1", "https", "api.kestrova.com", 8443},
        {"http://files.example/update/a.zip", "http", "files.example", 80},
        {"https://localhost:47700", "https", "localhost", 47700},
        {"https://user:pw@host.example:444/p", "https", "host.example", 444},
        {"https://[::1]:8443/p", "https", "::1", 8443},
        {"https://[fe80::1]/p", "https", "fe80::1", 443},
        {"https://host.example#frag", "https", "host.example", 443},
    };
    for (const Case& c : cases) {
        ProxyTarget target;
        ASSERT_TRUE(ParseProxyTarget(c.pszUrl, target)) << c.pszUrl;
        EXPECT_EQ(target.strScheme, c.pszScheme) << c.pszUrl;
        EXPECT_EQ(target.strHost, c.pszHost) << c.pszUrl;
        EXPECT_EQ(target.nPort, c.nPort) << c.pszUrl;
    }
    // Each entry breaks one requirement: a scheme, a non-empty host, a numeric port no greater
    // than 65535, and a closing bracket after an IPv6 address.
    for (const char* pszBad : {"", "api.kestrova.com/x", "https://", "https:///path", "https://h:99999/",
                               "https://h:port/", "https://[::1/"}) {
        ProxyTarget target;
        EXPECT_FALSE(ParseProxyTarget(pszBad, target)) << pszBad;
    }
}

TEST(ProxyConfigTest, FixedProxyPerScheme) {
    struct Case {
        const char* pszProxy;
        const char* pszUrl;
        Routes expected;
    } cases[] = {
        {"", "https://api.kestrova.com/", {""}},
        {"   ", "https://api.kestrova.com/", {""}},
        {"proxy.corp:3128", "https://api.kestrova.com/", {"http://proxy.corp:3128"}},
        {"proxy.corp:3128", "http://files.example/a.zip", {"http://proxy.corp:3128"}},
        {"Proxy.Corp", "https://api.kestrova.com/", {"http://proxy.corp:80"}},
        {"http://proxy.corp:8080/", "https://api.kestrova.com/", {"http://proxy.corp:8080"}},
        {"10.0.0.1:8080", "https://api.kestrova.com/", {"http://10.0.0.1:8080"}},
        {"[fd00::1]:8080", "https://api.kestrova.com/", {"http://[fd00::1]:8080"}},
        // Per scheme: a secure ("https=") proxy is an HTTP proxy given CONNECT.
        {"http=web.corp:80;https=secure.corp:8443", "https://api.kestrova.com/", {"http://secure.corp:8443"}},
        {"http=web.corp:80;https=secure.corp:8443", "http://files.example/", {"http://web.corp:80"}},
        {"HTTPS=secure.corp:8443; ftp=ftp.corp:21", "https://api.kestrova.com/", {"http://secure.corp:8443"}},
        {"https=http://secure.corp:8443", "https://api.kestrova.com/", {"http://secure.corp:8443"}},
        // A list without this scheme goes direct, unless SOCKS is given.
        {"http=web.corp:80", "https://api.kestrova.com/", {""}},
        {"ftp=ftp.corp:21;socks=socks.corp:1080", "https://api.kestrova.com/", {"socks4://socks.corp:1080"}},
        {"https=secure.corp:8443;socks=socks.corp", "https://api.kestrova.com/", {"http://secure.corp:8443"}},
        {"socks=socks.corp", "https://api.kestrova.com/", {"socks4://socks.corp:1080"}},
        // Addresses that cannot be used are no proxy at all.
        {"https=secure.corp:notaport", "https://api.kestrova.com/", {""}},
        {"ftp://proxy.corp:21", "https://api.kestrova.com/", {""}},
    };
    // The bypass list stays empty here, so the proxy text and the URL's scheme alone decide.
    for (const Case& c : cases) {
        ProxySettings settings;
        settings.strProxy = c.pszProxy;
        EXPECT_EQ(FixedProxyRoutes(settings, Target(c.pszUrl)), c.expected)
            << "proxy \"" << c.pszProxy << "\", url " << c.pszUrl;
    }
}

// An entry has to cover the whole host, not just a part of it: "kestrova.com" does not match
// api.kestrova.com, and "10.*" does not match 110.1.2.3. In "a*b*c.example" the stars take "xx"
// and "yy" of axxbyyc.example; axxbyy.example fails because no "c.example" is left at its end. A
// port in an entry is compared with the URL's effective port, so ":443" matches an https URL that
// names none. The colons of "fe80::*" are not taken for a port, and ::1 is not local although it
// has no dot.
TEST(ProxyConfigTest, BypassListPatterns) {
    struct Case {
        const char* pszBypass;
        const char* pszUrl;
        bool bBypassed;
    } cases[] = {
        {"", "https://api.kestrova.com/", false},
        {"api.kestrova.com", "https://api.kestrova.com/", true},
        {"API.KESTROVA.COM", "https://api.kestrova.com/", true},
        {"api.kestrova.com", "https://www.kestrova.com/", false},
        {"kestrova.com", "https://api.kestrova.com/", false},
        // Wildcards: anywhere in the entry, any run of characters.
        {"*.kestrova.com", "https://api.kestrova.com/", true},
        {"*.kestrova.com", "https://kestrova.com/", false},
        {"*kestrova.com", "https://kestrova.com/", true},
        {"*.kestrova.com", "https://api.kestrova.com.evil.example/", false},
        {"api.*", "https://api.kestrova.com/", true},
        {"10.*", "https://10.1.2.3/", true},
        {"10.*", "https://110.1.2.3/", false},
        {"192.168.*.1", "https://192.168.40.1/", true},
        {"*", "https://anything.example/", true},
        {"a*b*c.example", "https://axxbyyc.example/", true},
        {"a*b*c.example", "https://axxbyy.example/", false},
        // <local>: names without a dot, as on an intranet.
        {"<local>", "https://localhost:47700/", true},
        {"<Local>", "https://intranet/", true},
        {"<local>", "https://api.kestrova.com/", false},
        {"<local>", "https://127.0.0.1/", false},
        {"<local>", "https://[::1]/", false},
        // Several entries: ';' as Windows writes them, blanks and ',' tolerated.
        {"*.corp.example;<local>;api.kestrova.com", "https://api.kestrova.com/", true},
        {"*.corp.example; <local>", "https://files.corp.example/", true},
        {"*.corp.example, www.kestrova.com", "https://www.kestrova.com/", true},
        {";;", "https://api.kestrova.com/", false},
        // An entry may name a scheme and a port; both must then match.
        {"https://api.kestrova.com", "https://api.kestrova.com/", true},
        {"http://api.kestrova.com", "https://api.kestrova.com/", false},
        {"api.kestrova.com:8443", "https://api.kestrova.com:8443/", true},
        {"api.kestrova.com:8443", "https://api.kestrova.com/", false},
        {"*.kestrova.com:443", "https://api.kestrova.com/", true},
        {"[::1]", "https://[::1]:47700/", true},
        {"fe80::*", "https://[fe80::1]/", true},
    };
    // One matching entry is enough, whatever its place in the list.
    for (const Case& c : cases) {
        EXPECT_EQ(IsProxyBypassed(c.pszBypass, Target(c.pszUrl)), c.bBypassed)
            << "bypass \"" << c.pszBypass << "\", url " << c.pszUrl;
    }
}

// Ties the bypass list to the route choice: a match replaces the proxy by the direct route. The
// result is a list holding one empty string, not an empty list, so the caller still has a route to
// try.
TEST(ProxyConfigTest, BypassSendsFixedProxyRequestsDirect) {
    ProxySettings settings;
    settings.strProxy = "http=web.corp:80;https=secure.corp:8443";
    settings.strBypass = "*.kestrova.com;<local>";
    EXPECT_EQ(FixedProxyRoutes(settings, Target("https://api.kestrova.com/x")), Routes{""});
    EXPECT_EQ(FixedProxyRoutes(settings, Target("https://localhost:47700/x")), Routes{""});
    // files.example matches neither the wildcard nor <local>, since it has a dot, so the https
    // entry of the proxy list applies.
    EXPECT_EQ(FixedProxyRoutes(settings, Target("https://files.example/x")),
              Routes{"http://secure.corp:8443"});
}

// The order of the answer is the order in which the routes are tried, so it must be kept. Repeats
// are removed after lower-casing, with the first one staying: "PROXY A.CORP:3128" adds nothing
// after a.corp:3128. The keyword decides the route's scheme, with SOCKS read as socks4, and an
// address without a keyword counts as an HTTP proxy. Note the two empty-looking results: {""} is a
// usable direct route, {} means that nothing could be read.
TEST(ProxyConfigTest, ScriptAnswersInOrder) {
    struct Case {
        const char* pszList;
        Routes expected;
    } cases[] = {
        {"DIRECT", {""}},
        {"PROXY a.corp:3128", {"http://a.corp:3128"}},
        {"PROXY a.corp:3128; PROXY b.corp:8080; DIRECT", {"http://a.corp:3128", "http://b.corp:8080", ""}},
        {"proxy a.corp:3128;direct", {"http://a.corp:3128", ""}},
        {"DIRECT; PROXY a.corp:3128", {"", "http://a.corp:3128"}},
        {"  PROXY   a.corp:3128  ;  ", {"http://a.corp:3128"}},
        {"PROXY a.corp", {"http://a.corp:80"}},
        {"HTTPS secure.corp:443; SOCKS s.corp:1080; SOCKS5 s5.corp",
         {"https://secure.corp:443", "socks4://s.corp:1080", "socks5://s5.corp:1080"}},
        {"PROXY a.corp:3128; PROXY A.CORP:3128; DIRECT; DIRECT", {"http://a.corp:3128", ""}},
        // WinHTTP's own form of the same answer.
        {"a.corp:3128", {"http://a.corp:3128"}},
        {"a.corp:3128;b.corp:8080", {"http://a.corp:3128", "http://b.corp:8080"}},
        {"a.corp:3128 b.corp:8080", {"http://a.corp:3128", "http://b.corp:8080"}},
        {"http://a.corp:3128;DIRECT", {"http://a.corp:3128", ""}},
        // What cannot be read is skipped, not guessed at.
        {"PROXY", {}},
        {"PROXY a.corp:x; DIRECT", {""}},
        {"FTP a.corp:21; PROXY b.corp:1", {"http://b.corp:1"}},
        {"", {}},
    };
    // An unreadable item costs only itself: "PROXY a.corp:x; DIRECT" still yields the direct
    // route.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseProxyList(c.pszList), c.expected) << "\"" << c.pszList << "\"";
    }
}

// No script is run here; its parsed answer is passed in as a pointer. Null means that automatic
// configuration gave no answer, and only then do the fixed proxy and bypass list count. A pointer
// to an empty list is an answer without a usable route, and it leads to direct rather than to
// fixed.corp. More than three routes are cut to the first three, even if that drops a final direct
// route.
TEST(ProxyConfigTest, ChoiceBetweenScriptAndFixedSettings) {
    ProxySettings settings;
    settings.bAutoDetect = true;
    settings.strScriptUrl = "http://wpad.corp/proxy.pac";
    settings.strProxy = "fixed.corp:3128";
    settings.strBypass = "*.kestrova.com";
    // The bypass list covers this target but not the next one. The "script proxy" case uses it to
    // show that a script's proxy is kept even for a bypassed host.
    const ProxyTarget api = Target("https://api.kestrova.com/client_api/v1/update");
    const ProxyTarget files = Target("https://files.example/update/a.zip");
    struct Case {
        const char* pszName;
        const ProxyTarget* pTarget;
        bool bScriptAnswered;
        Routes script;
        Routes expected;
    } cases[] = {
        // The script's answer wins over the fixed proxy and its bypass list.
        {"script proxy", &api, true, {"http://a.corp:1"}, {"http://a.corp:1"}},
        {"script direct", &files, true, {""}, {""}},
        {"script says nothing usable", &files, true, {}, {""}},
        {"script list cut", &files, true, {"http://a:1", "http://b:2", "http://c:3", ""},
         {"http://a:1", "http://b:2", "http://c:3"}},
        // No answer from automatic configuration: the fixed settings apply.
        {"no script, bypassed", &api, false, {}, {""}},
        {"no script, fixed proxy", &files, false, {}, {"http://fixed.corp:3128"}},
    };
    for (const Case& c : cases) {
        // Passing the address only when the script answered keeps "no answer" apart from an empty
        // answer, which look the same in the table's script column.
        EXPECT_EQ(ChooseProxyRoutes(settings, *c.pTarget, c.bScriptAnswered ? &c.script : nullptr), c.expected)
            << c.pszName;
    }
}

// Failed routes are moved, not removed, so a list made up only of failed routes can still be
// tried. Both groups keep their own order: {d, a, direct} becomes {direct, d, a}.
TEST(ProxyConfigTest, RoutesThatFailedEarlierInTheRunGoLast) {
    // The set sorts a before d, so the last case, which expects d before a, shows that the order
    // comes from the route list and not from this set.
    const std::set<ProxyRoute> failed{"http://a:1", "http://d:4"};
    struct Case {
        Routes routes;
        Routes expected;
    } cases[] = {
        {{"http://a:1", "http://b:2", ""}, {"http://b:2", "", "http://a:1"}},
        {{"http://a:1", "http://b:2"}, {"http://b:2", "http://a:1"}},
        {{"http://b:2", "http://c:3"}, {"http://b:2", "http://c:3"}},
        {{"http://a:1"}, {"http://a:1"}},  // the only way stays the way
        {{"http://a:1", "", "http://c:3"}, {"", "http://c:3", "http://a:1"}},
        {{"http://d:4", "http://a:1", ""}, {"", "http://d:4", "http://a:1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PreferWorkingRoutes(c.routes, failed), c.expected);
    }
}

// The curl code alone does not decide. CURLE_OPERATION_TIMEDOUT appears with three outcomes: with
// no status at all the proxy is blamed, while a CONNECT status of 200 or a response status of 200
// shows that the server's side was reached, so the next route is not tried. A CONNECT status of
// 403, 407 or 502 is a refusal by the proxy. When curl reports success, only a 407 response counts
// against the proxy.
TEST(ProxyConfigTest, WhichFailuresMoveOnToTheNextRoute) {
    struct Case {
        CURLcode nCode;
        // The proxy's status for the CONNECT request, 0 when there was none, as with a direct or
        // plain HTTP transfer or a proxy that did not answer.
        long nConnectCode;
        long nResponseCode;
        bool bProxyFailed;
    } cases[] = {
        {CURLE_OK, 200, 200, false},
        {CURLE_OK, 0, 200, false},
        {CURLE_OK, 0, 503, false},                     // the server's own error page
        {CURLE_OK, 0, 407, true},                      // plain HTTP: the proxy wants a sign-in
        {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, true},     // proxy name unknown
        {CURLE_COULDNT_CONNECT, 0, 0, true},           // proxy down
        {CURLE_RECV_ERROR, 407, 407, true},            // tunnel refused: sign-in failed
        {CURLE_RECV_ERROR, 403, 403, true},            // tunnel refused by policy
        {CURLE_RECV_ERROR, 502, 502, true},            // proxy cannot reach the server
        {CURLE_OPERATION_TIMEDOUT, 0, 0, true},        // proxy took the connection, never answered
        {CURLE_GOT_NOTHING, 0, 0, true},               // proxy closed without a word
        {CURLE_OPERATION_TIMEDOUT, 200, 0, false},     // tunnel up: the server was slow
        {CURLE_PEER_FAILED_VERIFICATION, 200, 0, false},  // wrong certificate stays a failure
        {CURLE_SSL_CONNECT_ERROR, 200, 0, false},
        {CURLE_WRITE_ERROR, 200, 200, false},          // answer too large for us
        {CURLE_OPERATION_TIMEDOUT, 0, 200, false},     // a download that stalled midway
        {CURLE_PARTIAL_FILE, 0, 200, false},
    };
    // The message prints all three inputs because several rows share a curl code and could not be
    // told apart by it.
    for (const Case& c : cases) {
        EXPECT_EQ(IsProxyFailure(c.nCode, c.nConnectCode, c.nResponseCode), c.bProxyFailed)
            << "code " << c.nCode << ", CONNECT " << c.nConnectCode << ", response " << c.nResponseCode;
    }
}

}  // namespace
