// The signed form, the answer check and the local clock.
#include "service/Signing.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <ctime>

namespace {

// MD5 through the Windows CryptoAPI: an implementation independent of ours.
std::string WindowsMd5Hex(const std::string& data) {
    HCRYPTPROV hProv = 0;
    HCRYPTHASH hHash = 0;
    // Stays empty when a CryptoAPI call fails before the digest is read. The comparison in the
    // test then fails, since a real signature has 32 digits.
    std::string hex;
    // CRYPT_VERIFYCONTEXT asks for a provider without a stored key container, which is enough for
    // hashing and leaves nothing behind on the machine.
    if (!CryptAcquireContextA(&hProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return hex;
    if (CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash)) {
        CryptHashData(hHash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        BYTE digest[16];
        DWORD len = sizeof(digest);
        if (CryptGetHashParam(hHash, HP_HASHVAL, digest, &len, 0)) {
            char buf[3];
            for (DWORD i = 0; i < len; ++i) {
                // Two lower-case digits per byte with the leading zero kept, so a byte of 10 gives
                // "0a". The buffer holds these two and the terminator.
                wsprintfA(buf, "%02x", digest[i]);
                hex += buf;
            }
        }
        // The hash object belongs to the provider, so it is destroyed before the provider is
        // released.
        CryptDestroyHash(hHash);
    }
    CryptReleaseContext(hProv, 0);
    return hex;
}

// Meant for short text: the converted bytes and their terminator have to fit into 256 bytes.
std::string Ansi(const wchar_t* text) {
    char buf[256] = {};
    WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof(buf), nullptr, nullptr);
    return buf;
}

}  // namespace

TEST(BuildSignedQuery, ExactFormAndSignature) {
    const std::string form = "appkey=AK-1&client_id=Tarnwick&timestamp=1700000000&version=2.0.3.15";
    const std::string q = BuildSignedQuery("AK-1", "Tarnwick", 1700000000LL, "2.0.3.15", "sec");
    // The secret is appended to the form just for hashing and never shows in the result. The hash
    // covers the text before "&sign=".
    EXPECT_EQ(q, form + "&sign=" + WindowsMd5Hex(form + "sec"));
}

TEST(BuildSignedQuery, TimestampsAndEmptyCredentials) {
    // Empty credentials keep their fields: "appkey=" is still sent and signed, not dropped.
    const std::string negative = BuildSignedQuery("", "T", -5, "1.101", "");
    EXPECT_EQ(negative.substr(0, negative.rfind("&sign=")),
              "appkey=&client_id=T&timestamp=-5&version=1.101");
    const std::string big = BuildSignedQuery("k", "T", 9000000000LL, "v", "s");
    // The ampersands on both sides make sure the whole number is matched, not a part of a longer
    // one.
    EXPECT_NE(big.find("&timestamp=9000000000&"), std::string::npos);
    const std::string empty = BuildSignedQuery("", "T", 0, "1.101", "");
    const std::string form = "appkey=&client_id=T&timestamp=0&version=1.101";
    // With an empty secret the signature is simply the MD5 of the form.
    EXPECT_EQ(empty, form + "&sign=" + WindowsMd5Hex(form));
}

TEST(BuildSignedQuery, NonAsciiVersionSentAnsiSignedUtf8) {
    const std::string ansiVersion = Ansi(L"2.0\u00e9");  // é in the ANSI code page
    // "2.0" takes three bytes; the last letter takes two in code page 936 and one in the other
    // code pages this test expects.
    ASSERT_EQ(ansiVersion.size(), GetACP() == 936 ? 5u : 4u);
    const std::string q = BuildSignedQuery("k", "T", 1, ansiVersion, "s");
    const std::string formAnsi = "appkey=k&client_id=T&timestamp=1&version=" + ansiVersion;
    // The two forms differ just in the last letter. The query must carry the ANSI bytes, while the
    // signature is computed over the UTF-8 form, so hashing the bytes as sent would give a
    // different result.
    const std::string formUtf8 = "appkey=k&client_id=T&timestamp=1&version=2.0\xC3\xA9";
    EXPECT_EQ(q, formAnsi + "&sign=" + WindowsMd5Hex(formUtf8 + "s"));
}

TEST(BuildSignedQuery, SignatureChangesWithEveryInput) {
    const std::string base = BuildSignedQuery("k", "T", 1, "v", "s");
    // The last "=" is the one before the signature, because the hex digits after it contain none.
    const std::string sign = base.substr(base.rfind('=') + 1);
    ASSERT_EQ(sign.size(), 32u);
    EXPECT_EQ(sign.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each query differs from the base in a single argument: key, time, secret or client.
    for (const std::string& other :
         {BuildSignedQuery("k2", "T", 1, "v", "s"), BuildSignedQuery("k", "T", 2, "v", "s"),
          BuildSignedQuery("k", "T", 1, "v", "s2"), BuildSignedQuery("k", "U", 1, "v", "s")}) {
        EXPECT_NE(other.substr(other.rfind('=') + 1), sign);
    }
}

TEST(CheckAnswer, Table) {
    // Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3, and a code of 0.4 counts
    // as 0. Booleans count as numbers, text does not, not even "0". A code of 4294967296 is 2 to
    // the power 32: cut to 32 bits it would turn into 0 and pass as success.
    struct Case { const char* text; bool ok; long long ts; } cases[] = {
        {R"({"code":0,"ts":1700000000})", true, 1700000000},
        {R"({"code":0,"ts":-5})", true, -5},
        {R"({"code":0,"ts":12.9})", true, 12},
        {R"({"code":0,"ts":-3.7})", true, -3},
        {R"({"code":0.4,"ts":true})", true, 1},
        {R"({"code":false,"ts":7})", true, 7},
        {R"(/* comment */ {"code":0,"ts":8,"msg":"extra"})", true, 8},
        {R"({"code":1,"ts":5})", false, 0},
        {R"({"code":0})", false, 0},
        {R"({"code":0,"ts":null})", false, 0},
        {R"({"ts":5})", false, 0},
        {R"({"code":null,"ts":5})", false, 0},
        {R"({"code":"0","ts":5})", false, 0},
        {R"({"code":0,"ts":"5"})", false, 0},
        {R"({"code":0,"ts":[5]})", false, 0},
        {R"({"code":1e12,"ts":5})", false, 0},
        {R"({"code":4294967296,"ts":5})", false, 0},
        {R"([0,5])", false, 0},
        {R"("text")", false, 0},
        {"<html>502 Bad Gateway</html>", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // An arbitrary start value, which must still be there after a rejected answer: the time is
        // written on success only.
        long long t = 424242;
        EXPECT_EQ(CheckAnswer(c.text, t), c.ok) << c.text;
        EXPECT_EQ(t, c.ok ? c.ts : 424242) << c.text;
    }
    long long t = 1;
    EXPECT_FALSE(CheckAnswer(nullptr, t));
}

// From 19 January 2038 03:14:08 UTC the service's clock needs more than 32
// bits; such answers are usable, and the query carries the number exactly as
// the service wrote it.
TEST(CheckAnswer, TimesAfter2038) {
    // The column text is the number the query must show; the accepted values end at the limits of
    // a signed 64-bit integer. 9223372036854775807 and 9223372036854775808 become the same value
    // as a double, so telling them apart needs an integer comparison.
    struct Case { const char* ts; bool ok; const char* text; } cases[] = {
        {"2147483647", true, "2147483647"},
        {"2147483648", true, "2147483648"},
        {"3000000000", true, "3000000000"},
        {"4102444800", true, "4102444800"},
        {"4294967296", true, "4294967296"},
        {"253402300799", true, "253402300799"},
        {"9223372036854775807", true, "9223372036854775807"},
        {"-9223372036854775808", true, "-9223372036854775808"},
        {"-9223372036854775809", false, ""},  // reads as the real -2^63, but is beyond
        {"2147483648.9", true, "2147483648"},
        {"3e9", true, "3000000000"},
        {"9223372036854775808", false, ""},
        {"18446744073709551615", false, ""},
        {"1e19", false, ""},
        {"-1e19", false, ""},
    };
    for (const auto& c : cases) {
        const std::string answer = std::string("{\"code\":0,\"ts\":") + c.ts + "}";
        long long t = 424242;
        ASSERT_EQ(CheckAnswer(answer.c_str(), t), c.ok) << answer;
        if (!c.ok) {
            EXPECT_EQ(t, 424242) << answer;
            continue;
        }
        // Carries the parsed time on into a query, so that a loss of digits in either function
        // would show.
        const std::string query = BuildSignedQuery("k", "T", t, "v", "s");
        EXPECT_NE(query.find(std::string("&timestamp=") + c.text + "&"), std::string::npos)
            << answer << " -> " << query;
    }
}

TEST(CheckAnswer, AbsurdNestingIsAFailureNotACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    long long t = 1;
    EXPECT_FALSE(CheckAnswer(deep.c_str(), t));
    // Here code and ts are fine and the deep part sits in a member nobody needs; the answer must
    // be rejected all the same.
    const std::string deepObj = "{\"code\":0,\"ts\":1,\"x\":" + deep + "}";
    EXPECT_FALSE(CheckAnswer(deepObj.c_str(), t));
}

TEST(GetCurrentUnixTime, MatchesTheCrtClock) {
    const long long before = static_cast<long long>(time(nullptr));
    // Taken after the first reading, so it cannot be smaller unless the clock is set back. The
    // five seconds allow for a slow machine.
    const long long now = GetCurrentUnixTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
}

TEST(ServiceUserAgent, ProductClientSpaceVersion) {
    EXPECT_EQ(MakeServiceUserAgent("2.0.3.15"), "KestrovaTarnwick 2.0.3.15");
}
