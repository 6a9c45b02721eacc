// Fuzzing the service answers: generated time and update answers with members
// of every JSON type, numbers at and beyond the 32- and 64-bit ranges, huge and deep
// values, strings with escapes, NULs and bytes that are no UTF-8, sections
// with empty, slash-less and installed pieces; then the same texts cut,
// flipped and spliced. Each answer goes through CheckAnswer and, converted
// to ANSI as the update query does, through ParseUpdateData.
//   - nothing throws or crashes, whatever the text;
//   - true only for answers the rules accept, and for generated answers
//     exactly the decoded values the generator put in;
//   - the pending list holds only offered URLs that are not installed.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/AutoUpdate.h"
#include "local/Crypto.h"
#include "local/LanguageText.h"
#include "service/Manifest.h"
#include "service/Signing.h"
#include "tests/TestUtil.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

constexpr int kInt32Max = 2147483647;

// One JSON value as text, and what the rules make of it.
struct CValue {
    enum Kind { kString, kNumber, kBool, kNull, kContainer };
    std::string strJson;
    Kind kind = kNumber;
    // Read as a signed 32-bit number ("code").
    bool bInt = false;
    long long nInt = 0;
    // Read as a signed 64-bit number ("ts").
    bool bInt64 = false;
    long long nInt64 = 0;
    // Read as text (members of "data"): what it reads as, after the answer's
    // conversion to ANSI, when that is settled.
    bool bTextKnown = false;
    std::string strText;
    bool bBreaksParse = false;  // the reader refuses the whole text (nesting too deep, no number)
};

std::string AnsiOf(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                            nullptr);
    return s;
}

std::string Utf8Of(unsigned cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

class CAnswerGenerator {
public:
    explicit CAnswerGenerator(uint64_t nSeed) : m_rng(nSeed) {}

    CFuzzRng& Rng() { return m_rng; }

    // Appends to a JSON string literal (json) and to the bytes it decodes to
    // once the answer has gone through the ANSI conversion (text): raw
    // characters are converted, escaped ones are decoded afterwards by the
    // JSON reader, to UTF-8. bPlain: ASCII letters and digits only.
    void Segment(std::string& json, std::string& text, bool bPlain) {
        switch (m_rng.Below(bPlain ? 3 : 11)) {
            case 0:
            case 1:
            case 2: {
                const std::string s =
                    "seg" + std::to_string(m_rng.Below(1000)) + (bPlain ? "" : " x-y.z");
                json += s;
                text += s;
                break;
            }
            case 3:
                json += "\\\"";
                text += "\"";
                break;
            case 4:
                json += "\\\\";
                text += "\\";
                break;
            case 5:
                json += "\\/\\n\\t\\u0041";
                text += "/\n\tA";
                break;
            case 6: {  // raw non-ASCII characters
                static const unsigned cps[] = {0xE9, 0x4E2D, 0x6587, 0x20AC, 0x8FD0};
                const unsigned cp = m_rng.Pick(cps);
                json += Utf8Of(cp);
                text += AnsiOf(std::wstring(1, static_cast<wchar_t>(cp)));
                break;
            }
            case 7: {  // escaped non-ASCII: the reader writes UTF-8
                static const unsigned cps[] = {0xE9, 0x4E2D, 0x20AC};
                const unsigned cp = m_rng.Pick(cps);
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", cp);
                json += buf;
                text += Utf8Of(cp);
                break;
            }
            case 8:
                json += "\\u0000";
                text += std::string(1, '\0');
                break;
            case 9: {  // bytes that are no UTF-8, between ASCII letters
                static const char* bads[] = {"\xC3", "\xFF", "\xE4\xB8", "\x80\x80"};
                const std::string bad = m_rng.Pick(bads);
                json += "a" + bad + "b";
                const int n = MultiByteToWideChar(CP_UTF8, 0, bad.data(),
                                                  static_cast<int>(bad.size()), nullptr, 0);
                std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
                if (n > 0)
                    MultiByteToWideChar(CP_UTF8, 0, bad.data(), static_cast<int>(bad.size()), &w[0],
                                        n);
                text += "a" + AnsiOf(w) + "b";
                break;
            }
            default: {  // a long run, now and then a huge one
                const size_t n = m_rng.Chance(5) ? static_cast<size_t>(m_rng.Int(100000, 1000000))
                                                 : static_cast<size_t>(m_rng.Int(300, 5000));
                const std::string s(n, static_cast<char>('a' + m_rng.Below(26)));
                json += s;
                text += s;
                break;
            }
        }
    }

    CValue String(int nSegments) {
        CValue v;
        v.kind = CValue::kString;
        v.strJson = "\"";
        for (int i = 0; i < nSegments; ++i) Segment(v.strJson, v.strText, false);
        v.strJson += "\"";
        v.bTextKnown = true;
        return v;
    }

    // A number in one of its written forms: whether it reads as a 32-bit
    // and as a 64-bit number, and its text where a text is meant (a number read as text is
    // the number exactly as written: "-0", "2.50", "1e10").
    CValue Number() {
        CValue v;
        v.kind = CValue::kNumber;
        switch (m_rng.Below(8)) {
            case 0: {
                const long long n = static_cast<long long>(m_rng.Int(-1000, 1000));
                v.strJson = std::to_string(n);
                v.bInt = true;
                v.nInt = n;
                v.bTextKnown = true;
                v.strText = v.strJson;
                break;
            }
            case 1: {
                static const long long edges[] = {2147483647LL,
                                                  -2147483647LL - 1,
                                                  2147483648LL,
                                                  -2147483649LL,
                                                  4294967296LL,
                                                  9007199254740993LL,
                                                  -9223372036854775807LL - 1,
                                                  9223372036854775807LL,
                                                  1700000000LL};
                const long long n = m_rng.Pick(edges);
                v.strJson = std::to_string(n);
                v.bInt = n >= -2147483647LL - 1 && n <= kInt32Max;
                v.nInt = n;
                v.bInt64 = true;
                v.nInt64 = n;
                v.bTextKnown = true;
                v.strText = v.strJson;
                break;
            }
            case 2:  // beyond 64 bits
                v.strJson = m_rng.Pick({"18446744073709551615", "9223372036854775808",
                                        "-9223372036854775809"});
                v.bTextKnown = true;
                v.strText = v.strJson;
                break;
            case 3: {  // reals that are exact in binary, in several spellings
                static const char* fracs[] = {".5", ".25", ".75", ".125", ".0"};
                const int whole = m_rng.Int(0, 99999);
                const char* frac = m_rng.Pick(fracs);
                const bool bNeg = whole > 0 && m_rng.Chance(30);
                const std::string canon = (bNeg ? "-" : "") + std::to_string(whole) + frac;
                v.strJson = canon;
                if (m_rng.Chance(30)) v.strJson += "000";
                if (m_rng.Chance(20)) v.strJson += "e0";
                v.bInt = true;
                v.nInt = bNeg ? -whole : whole;  // truncated toward zero
                v.bTextKnown = true;
                v.strText = canon;
                break;
            }
            case 4: {
                static const char* huge[] = {"1e400", "-1e400", "1E+999"};
                v.strJson = m_rng.Pick(huge);  // beyond any double
                v.bBreaksParse = true;
                break;
            }
            case 5: {
                static const char* edge[] = {"2147483647.9", "-2147483648.7"};
                v.strJson = m_rng.Pick(edge);
                v.bInt = true;
                v.nInt = v.strJson[0] == '-' ? -2147483647LL - 1 : kInt32Max;
                break;
            }
            case 6: {  // beyond 32 bits; all but the last two within 64
                struct Out { const char* json; long long n; };
                static const Out out[] = {{"1e10", 10000000000LL},
                                          {"-3e9", -3000000000LL},
                                          {"2147483648.0", 2147483648LL},
                                          {"-2147483649.5", -2147483649LL},
                                          {"4102444800.75", 4102444800LL},
                                          {"1e19", 0},
                                          {"-9.3e18", 0}};
                const size_t k = static_cast<size_t>(m_rng.Below(7));
                v.strJson = out[k].json;
                v.bInt64 = k < 5;
                v.nInt64 = out[k].n;
                break;
            }
            default:
                v.strJson = m_rng.Pick({"0", "-0", "0.0", "0e5"});
                v.bInt = true;
                break;
        }
        if (v.bInt) {  // what reads in 32 bits reads the same in 64
            v.bInt64 = true;
            v.nInt64 = v.nInt;
        }
        if (!v.bBreaksParse) {
            v.bTextKnown = true;
            v.strText = v.strJson;
        }
        return v;
    }

    // A value nested nDepth levels deep in arrays or objects.
    static std::string Nested(int nDepth, bool bObjects) {
        std::string s;
        s.reserve(static_cast<size_t>(nDepth) * 6 + 4);
        for (int i = 0; i < nDepth; ++i) s += bObjects ? "{\"k\":" : "[";
        s += "1";
        for (int i = 0; i < nDepth; ++i) s += bObjects ? "}" : "]";
        return s;
    }

    // Any value. Strings are made only when bStrings.
    CValue Any(bool bStrings) {
        CValue v;
        const uint64_t k = m_rng.Below(100);
        if (bStrings && k < 40) return String(m_rng.Int(0, 4));
        if (k < 65) return Number();
        if (k < 77) {
            v.kind = CValue::kBool;
            const bool b = m_rng.Chance(50);
            v.strJson = b ? "true" : "false";
            v.bInt = v.bInt64 = true;
            v.nInt = v.nInt64 = b ? 1 : 0;
            v.bTextKnown = true;
            v.strText = v.strJson;
        } else if (k < 83) {
            v.kind = CValue::kNull;  // reads as missing
            v.strJson = "null";
            v.bTextKnown = true;
        } else {
            v.kind = CValue::kContainer;
            if (m_rng.Chance(70)) {
                const bool bDeep = m_rng.Chance(30);
                // The reader gives up beyond about a thousand levels; depths
                // near that limit are left out.
                const int depth = bDeep ? m_rng.Int(1100, 10000) : m_rng.Int(1, 500);
                v.strJson = Nested(depth, m_rng.Chance(50));
                v.bBreaksParse = bDeep;
            } else {
                static const char* small[] = {"[]", "{}", "[\"0\"]", "{\"code\":0}",
                                              "[\"a/b_c.zip\"]"};
                v.strJson = m_rng.Pick(small);
            }
        }
        return v;
    }

private:
    CFuzzRng m_rng;
};

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A generated answer with everything the rules say about it.
struct CAnswerCase {
    std::string strBody;  // UTF-8, as the service sends it
    bool bKnown = true;   // the body is the generated one, not mangled

    bool bCheckOk = false;
    long long tTs = 0;

    bool bParseOk = false;
    bool bAskTypeEmpty = false;
    bool bTextsKnown = true;
    std::string strAskType, strTip, strLastVersion;
    std::vector<std::string> vecPending;
    std::vector<ManifestEntry> vecManifest;
    std::string strNotes;
};

// The "sections" text: URLs and other pieces joined by ";", with the
// manifest records that make some of them installed.
CValue Sections(CAnswerGenerator& g, CAnswerCase& c) {
    CFuzzRng& rng = g.Rng();
    CValue v;
    v.kind = CValue::kString;
    v.bTextKnown = true;
    v.strJson = "\"";
    const int nPieces = rng.Int(0, 6);
    for (int p = 0; p < nPieces; ++p) {
        if (p > 0) {
            v.strJson += rng.Chance(20) ? "\\u003b" : ";";  // an escaped ";" separates too
            v.strText += ";";
        }
        const std::string id = std::to_string(100000 + p);  // names never occur inside each other
        const std::string md5 = std::to_string(100000 + rng.Below(900000));
        const std::string file = "q" + id + "_m" + md5 + ".zip";
        std::string json, text;
        switch (rng.Below(7)) {
            case 0:
                break;  // empty piece
            case 1:
                json = text = file;
                break;  // no "/"
            case 2:     // installed
                json = text = "https://h" + id + "/update/" + file;
                c.vecManifest.push_back({"q" + id, "m" + md5});
                break;
            case 3:  // the same package, another build installed
                json = text = "https://h/update/" + file;
                c.vecManifest.push_back({"q" + id, "m" + md5 + "x"});
                c.vecPending.push_back(text);
                break;
            case 4:  // upper case never matches the lower-case record
                json = text = "https://h/update/Q" + id + "_m" + md5 + ".zip";
                c.vecManifest.push_back({"q" + id, "m" + md5});
                c.vecPending.push_back(text);
                break;
            default: {
                json = text = "https://h" + id + "/";
                const int nSeg = rng.Int(0, 3);
                for (int k = 0; k < nSeg; ++k) g.Segment(json, text, true);
                json += "/" + file;
                text += "/" + file;
                c.vecPending.push_back(text);
                break;
            }
        }
        v.strJson += json;
        v.strText += text;
    }
    v.strJson += "\"";
    return v;
}

CAnswerCase MakeAnswer(CAnswerGenerator& g, bool bMangle) {
    CFuzzRng& rng = g.Rng();
    CAnswerCase c;
    static const char* spaces[] = {"", " ", "\r\n\t", " /* note */ ", "// line\n"};
    const std::string ws = rng.Pick(spaces);
    // The reader takes comments before names and values and after values,
    // not between a name and its colon (nor does JSON have comments at all).
    const std::string wsName = ws.find('/') == std::string::npos ? ws : " ";
    bool bBreaks = false;
    auto member = [&](const std::string& name, const CValue& v) {
        bBreaks = bBreaks || v.bBreaksParse;
        return ws + "\"" + name + "\"" + wsName + ":" + ws + v.strJson;
    };
    std::vector<std::string> members;

    // "code" and "ts": numbers.
    bool bCodeOk = false;
    const uint64_t kCode = rng.Below(100);
    if (kCode < 60) {
        CValue zero;
        zero.strJson = "0";
        members.push_back(member("code", zero));
        bCodeOk = true;
    } else if (kCode < 90) {
        const CValue v = g.Any(true);
        members.push_back(member("code", v));
        bCodeOk = v.bInt && v.nInt == 0;
    }
    bool bTsOk = false;
    const uint64_t kTs = rng.Below(100);
    if (kTs < 60) {
        // Today's clock, or one after 19 January 2038 (beyond 32 bits).
        CValue v;
        v.nInt64 = (rng.Chance(50) ? 1700000000LL : 2147483648LL) +
                   static_cast<long long>(rng.Below(100000000));
        v.strJson = std::to_string(v.nInt64);
        members.push_back(member("ts", v));
        bTsOk = true;
        c.tTs = v.nInt64;
    } else if (kTs < 90) {
        const CValue v = g.Any(true);
        members.push_back(member("ts", v));
        bTsOk = v.bInt64;
        c.tTs = v.nInt64;
    }

    // "data": an object whose members read as text.
    bool bDataOk = false;
    const uint64_t kData = rng.Below(100);
    if (kData < 75) {
        bDataOk = true;
        std::vector<std::string> inner;
        auto textMember = [&](const char* name, std::string& out, bool bSections) {
            if (rng.Chance(10)) return;  // absent: ""
            CValue v;
            if (bSections)
                v = rng.Chance(75) ? Sections(g, c) : g.Any(false);
            else
                v = rng.Chance(60) ? g.String(rng.Int(0, 4)) : g.Any(true);
            if (bSections && v.kind != CValue::kString) c.vecPending.clear();
            inner.push_back(member(name, v));
            if (v.kind == CValue::kContainer) bDataOk = false;
            out = v.strText;
            if (!v.bTextKnown) {
                c.bTextsKnown = false;
                out = "(a number's text)";  // not empty, whatever it reads as
            }
        };
        std::string strSections;
        textMember("ask_type", c.strAskType, false);
        textMember("ask_tip", c.strTip, false);
        textMember("last_version", c.strLastVersion, false);
        textMember("sections", strSections, true);
        if (inner.size() > 1 && rng.Chance(50))
            std::swap(inner.front(), inner.back());  // order never matters
        std::string obj = "{";
        for (size_t i = 0; i < inner.size(); ++i) obj += (i ? "," : "") + inner[i];
        obj += ws + "}";
        members.push_back(ws + "\"data\"" + wsName + ":" + ws + obj);
    } else if (kData < 90) {
        members.push_back(member("data", g.Any(true)));
    }
    if (rng.Chance(20)) members.push_back(member("msg", g.Any(true)));
    if (members.size() > 1 && rng.Chance(30)) std::swap(members[0], members[members.size() - 1]);

    std::string body = ws + "{";
    for (size_t i = 0; i < members.size(); ++i) body += (i ? "," : "") + members[i];
    body += ws + "}";
    bool bRootObject = true;
    if (rng.Chance(5)) {
        body = "[" + body + "]";
        bRootObject = false;
    }
    static const char* tails[] = {" trailing", "\n\n", "}"};
    if (rng.Chance(5))
        body += rng.Pick(tails);  // the reader's default features stop after the value

    const bool bUsable = !bBreaks && bRootObject && bCodeOk;
    c.bCheckOk = bUsable && bTsOk;
    c.bParseOk = bUsable && bDataOk && !c.strAskType.empty();
    c.bAskTypeEmpty = bUsable && bDataOk && c.strAskType.empty() && c.bTextsKnown;
    if (!c.bParseOk) c.vecPending.clear();
    c.strBody = body;

    if (bMangle) {
        c.bKnown = false;
        const int n = rng.Int(1, 4);
        for (int k = 0; k < n && !c.strBody.empty(); ++k) {
            std::string& b = c.strBody;
            switch (rng.Below(6)) {
                case 0:
                    b.resize(rng.Below(b.size()));
                    c.strNotes += "cut ";
                    break;
                case 1:
                    b[rng.Below(b.size())] ^= static_cast<char>(1u << rng.Below(8));
                    c.strNotes += "flip ";
                    break;
                case 2:
                    b.insert(rng.Below(b.size()), std::string(1, '\0'));
                    c.strNotes += "nul ";
                    break;
                case 3:
                    b.insert(rng.Below(b.size()), rng.Bytes(static_cast<size_t>(rng.Int(1, 16))));
                    c.strNotes += "insert ";
                    break;
                case 4: {
                    const size_t from = rng.Below(b.size());
                    b.erase(from, rng.Below(b.size() - from) + 1);
                    c.strNotes += "erase ";
                    break;
                }
                default: {
                    const size_t from = rng.Below(b.size());
                    const size_t len = rng.Below(b.size() - from) + 1;
                    b.insert(rng.Below(b.size()), b.substr(from, len));
                    c.strNotes += "splice ";
                    break;
                }
            }
        }
    }
    return c;
}

std::string Shown(const std::string& s) {
    std::string out =
        s.size() > 300 ? s.substr(0, 300) + "...(" + std::to_string(s.size()) + " bytes)" : s;
    ReplaceAll(out, std::string(1, '\0'), "\\0");
    return out;
}

class AnswerFuzz : public ::testing::Test {
protected:
    void RunCases(bool bMangle, uint64_t nSeedBase, uint64_t nDefault) {
        const uint64_t nCases = FuzzCaseCount(nDefault);
        uint64_t nChecked = 0, nParsed = 0;
        for (uint64_t i = 0; i < nCases && m_nFailures < 20; ++i) {
            const uint64_t nSeed = FuzzCaseSeed(nSeedBase, i);
            CAnswerGenerator g(nSeed);
            const CAnswerCase c = MakeAnswer(g, bMangle);
            const std::string why = FuzzReplay(nSeed) +
                                    (c.strNotes.empty() ? "" : " [" + c.strNotes + "]") +
                                    "\n  answer: " + Shown(c.strBody);
            bool bCheck = false, bParse = false;
            RunOne(c, why, bCheck, bParse);
            nChecked += bCheck;
            nParsed += bParse;
        }
        std::printf("[fuzz] %llu answers: %llu passed the answer check, %llu decoded as usable\n",
                    static_cast<unsigned long long>(nCases),
                    static_cast<unsigned long long>(nChecked),
                    static_cast<unsigned long long>(nParsed));
    }

    void RunOne(const CAnswerCase& c, const std::string& why, bool& bCheck, bool& bParse) {
        // The time answer and the update answer's check: the raw UTF-8 body.
        long long t = -424242;
        try {
            bCheck = CheckAnswer(c.strBody.c_str(), t);
        } catch (...) {
            Fail(why + "\n  CheckAnswer threw");
            return;
        }
        if (c.bKnown) {
            Expect(bCheck == c.bCheckOk,
                   why + "\n  CheckAnswer gave " + (bCheck ? "true" : "false"));
            if (bCheck && c.bCheckOk)
                Expect(t == c.tTs, why + "\n  ts " + std::to_string(t) + " instead of " +
                                       std::to_string(c.tTs));
        }
        if (!bCheck)
            Expect(t == -424242, why + "\n  CheckAnswer changed the time although it failed");

        // The update answer's decoding: converted to ANSI first, as the query does.
        DeleteFileA(m_strManifest.c_str());
        for (const ManifestEntry& e : c.vecManifest)
            WriteManifestEntry(m_strManifest, e.strName, e.strMd5);
        CAutoUpdate update;
        update.m_strDataDir = m_dir.Path();
        update.m_updateInfo.m_strAskTip = "previous tip";
        update.m_updateInfo.m_strLastVersion = "previous version";
        try {
            bParse = update.ParseUpdateData(Utf8ToAnsi(c.strBody).c_str());
        } catch (...) {
            Fail(why + "\n  ParseUpdateData threw");
            return;
        }
        const UpdateInfo& info = update.m_updateInfo;
        if (!bParse)
            Expect(info.m_vecSections.empty(),
                   why + "\n  an unusable answer left pending packages");
        const std::string ansi = Utf8ToAnsi(c.strBody);
        for (const std::string& url : info.m_vecSections) {
            // Offered: a piece of the sections text with a "/" (escapes aside,
            // a piece of the answer itself).
            Expect(
                !url.empty() && url.find('/') != std::string::npos &&
                    url.find(';') == std::string::npos &&
                    (ansi.find(url) != std::string::npos || ansi.find('\\') != std::string::npos),
                why + "\n  pending entry is no offered URL: " + Shown(url));
            const std::string file = url.substr(url.rfind('/') + 1);
            for (const ManifestEntry& e : c.vecManifest)
                if (file.find(e.strName) != std::string::npos) {
                    Expect(file.find(e.strMd5) == std::string::npos,
                           why + "\n  installed package pending: " + Shown(url));
                    break;
                }
        }
        if (!c.bKnown) return;
        Expect(bParse == c.bParseOk,
               why + "\n  ParseUpdateData gave " + (bParse ? "true" : "false"));
        if (bParse && c.bParseOk && c.bTextsKnown) {
            Expect(info.m_strAskType == c.strAskType, why + "\n  ask type " +
                                                          Shown(info.m_strAskType) +
                                                          " instead of " + Shown(c.strAskType));
            Expect(info.m_strAskTip == (c.strTip.empty() ? "previous tip" : c.strTip),
                   why + "\n  tip " + Shown(info.m_strAskTip) + " instead of " + Shown(c.strTip));
            Expect(info.m_strLastVersion ==
                       (c.strLastVersion.empty() ? "previous version" : c.strLastVersion),
                   why + "\n  last version " + Shown(info.m_strLastVersion) + " instead of " +
                       Shown(c.strLastVersion));
            std::string got, want;
            for (const std::string& s : info.m_vecSections) got += Shown(s) + "\n    ";
            for (const std::string& s : c.vecPending) want += Shown(s) + "\n    ";
            Expect(info.m_vecSections == c.vecPending,
                   why + "\n  pending:\n    " + got + "instead of:\n    " + want);
        }
        if (c.bAskTypeEmpty) {
            Expect(info.m_strAskType == "1" &&
                       info.m_strAskTip == CLanguageText::GetInstance()->GetText(1),
                   why + "\n  an answer without ask type is not marked as an invalid user");
        }
    }

    void Expect(bool bOk, const std::string& msg) {
        if (!bOk) Fail(msg);
    }
    void Fail(const std::string& msg) {
        ++m_nFailures;
        ADD_FAILURE() << msg;
    }

    CTempDir m_dir;
    std::string m_strManifest = m_dir / "update.ini";
    int m_nFailures = 0;
};

}  // namespace

// Generated answers: the exact outcome is known.
TEST_F(AnswerFuzz, GeneratedAnswers) { RunCases(false, 0x5000000, 800); }

// The same answers cut, flipped, spliced and with NUL bytes.
TEST_F(AnswerFuzz, MangledAnswers) { RunCases(true, 0x6000000, 800); }

// Nesting far beyond any real answer, at the root and inside members: a
// failed answer, never a stack overflow.
TEST(AnswerDepth, TenThousandLevelsAreRefusedNotOverflowed) {
    const std::string deepArr = CAnswerGenerator::Nested(10000, false);
    const std::string deepObj = CAnswerGenerator::Nested(10000, true);
    const std::string texts[] = {
        deepArr,
        deepObj,
        R"({"code":0,"ts":1,"data":{"ask_type":"2","sections":)" + deepArr + "}}",
        R"({"code":0,"ts":1,"msg":)" + deepObj + R"(,"data":{"ask_type":"2"}})",
        std::string(10000, '[') + std::string(10000, '{'),  // never closed
    };
    for (const std::string& text : texts) {
        long long t = 5;
        EXPECT_FALSE(CheckAnswer(text.c_str(), t)) << text.substr(0, 80);
        EXPECT_EQ(t, 5);
        CAutoUpdate update;
        EXPECT_FALSE(update.ParseUpdateData(text.c_str())) << text.substr(0, 80);
        EXPECT_TRUE(update.m_updateInfo.m_vecSections.empty());
    }
}

// A failure of the GBK runs must replay under GBK: the replay names the
// locale that gives this code page, the seed, the program and the test.
TEST(FuzzReplay, NamesEverythingThatDecidesTheCase) {
    const std::string strReplay = FuzzReplay(1234567);
    EXPECT_NE(strReplay.find("seed 1234567"), std::string::npos) << strReplay;
    EXPECT_NE(strReplay.find("ANSI code page " + std::to_string(GetACP())), std::string::npos)
        << strReplay;
    EXPECT_NE(strReplay.find("KESTROVA_FUZZ_SEED=1234567 KESTROVA_FUZZ_CASES=1"), std::string::npos)
        << strReplay;
    EXPECT_NE(strReplay.find("test_fuzz_answers.exe --gtest_filter=FuzzReplay."
                             "NamesEverythingThatDecidesTheCase"),
              std::string::npos)
        << strReplay;
    // Every locale variable of this process is named with its value.
    const char* pszNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char* pszValues[] = {"zh_CN.UTF-8", nullptr, "en_US.UTF-8"};
    for (int i = 0; i < 3; ++i) SetEnvironmentVariableA(pszNames[i], pszValues[i]);
    const std::string strSet = FuzzReplay(7);
    EXPECT_NE(strSet.find("(replay: LC_ALL=zh_CN.UTF-8 LANG=en_US.UTF-8 KESTROVA_FUZZ_SEED=7 "),
              std::string::npos)
        << strSet;
    EXPECT_EQ(strSet.find("LC_CTYPE="), std::string::npos) << strSet;
}
