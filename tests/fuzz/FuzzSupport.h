// Seeded, bounded fuzzing inside GoogleTest programs.
//
// Every case is generated from its own 64-bit seed; what the case does
// depends on the seed and on the ANSI code page (item names and answers are
// read in it; Wine takes it from the locale variables). A failure names all of
// them, as a command that replays the case alone:
//   LC_ALL=<locale> KESTROVA_FUZZ_SEED=<seed> KESTROVA_FUZZ_CASES=1 wine <test program> --gtest_filter=<test>
// KESTROVA_FUZZ_CASES sets the number of cases of every fuzz test (a soak by
// hand); KESTROVA_FUZZ_SEED the first seed (cases use seed, seed+1, ...).
// The default counts keep each program at about half a minute.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// A small, fully specified generator (splitmix64): the same seed gives the
// same case on every compiler and target, unlike the standard distributions.
class CFuzzRng {
public:
    explicit CFuzzRng(uint64_t nSeed) : m_nState(nSeed) {}

    uint64_t Next() {
        uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (0 for n == 0).
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    int Int(int nLow, int nHigh) {  // nLow .. nHigh inclusive
        return nLow + static_cast<int>(Below(static_cast<uint64_t>(nHigh - nLow) + 1));
    }
    bool Chance(int nPercent) { return Below(100) < static_cast<uint64_t>(nPercent); }
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(N)];
    }
    std::string Bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Next() & 0xff);
        return s;
    }
    // Content that deflate shrinks a little or a lot: runs, words, noise.
    std::string Content(size_t n) {
        std::string s;
        s.reserve(n);
        while (s.size() < n) {
            switch (Below(3)) {
                case 0:
                    s.append(static_cast<size_t>(Int(1, 200)), static_cast<char>('a' + Below(26)));
                    break;
                case 1:
                    s += "Kestrova package data line " + std::to_string(Next() % 1000) + "\r\n";
                    break;
                default:
                    s += Bytes(static_cast<size_t>(Int(1, 64)));
                    break;
            }
        }
        s.resize(n);
        return s;
    }

private:
    uint64_t m_nState;
};

inline uint64_t FuzzEnvNumber(const char* pszName, uint64_t nDefault) {
    char szValue[64] = {};
    const DWORD n = GetEnvironmentVariableA(pszName, szValue, sizeof(szValue));
    if (n == 0 || n >= sizeof(szValue)) return nDefault;
    char* pEnd = nullptr;
    const unsigned long long v = std::strtoull(szValue, &pEnd, 0);
    return pEnd != szValue && *pEnd == '\0' ? v : nDefault;
}

// Number of cases for a test: KESTROVA_FUZZ_CASES, else the test's default.
inline uint64_t FuzzCaseCount(uint64_t nDefault) {
    return FuzzEnvNumber("KESTROVA_FUZZ_CASES", nDefault);
}

// Seed of case i: KESTROVA_FUZZ_SEED + i, else a fixed base per test + i.
inline uint64_t FuzzCaseSeed(uint64_t nTestBase, uint64_t i) {
    return FuzzEnvNumber("KESTROVA_FUZZ_SEED", nTestBase) + i;
}

// The locale variables Wine takes the ANSI code page from, as they are set
// for this process ("LC_ALL=zh_CN.UTF-8 "), each followed by a blank.
inline std::string FuzzLocaleVariables() {
    std::string out;
    for (const char* pszName : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        char szValue[128] = {};
        const DWORD n = GetEnvironmentVariableA(pszName, szValue, sizeof(szValue));
        if (n > 0 && n < sizeof(szValue)) out += std::string(pszName) + "=" + szValue + " ";
    }
    return out;
}

// The text that every failure message of a case starts with: the seed, the
// ANSI code page, and the command that replays exactly this case (locale,
// seed, program and test).
inline std::string FuzzReplay(uint64_t nSeed) {
    wchar_t szPath[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring wstrProgram = szPath;
    wstrProgram = wstrProgram.substr(wstrProgram.find_last_of(L"\\/") + 1);
    std::string strProgram;
    for (wchar_t ch : wstrProgram) strProgram += ch < 0x80 ? static_cast<char>(ch) : '?';
    std::string strTest = "*";
    if (const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info())
        strTest = std::string(pInfo->test_suite_name()) + "." + pInfo->name();
    return "seed " + std::to_string(nSeed) + ", ANSI code page " + std::to_string(GetACP()) +
           " (replay: " + FuzzLocaleVariables() + "KESTROVA_FUZZ_SEED=" + std::to_string(nSeed) +
           " KESTROVA_FUZZ_CASES=1 wine " + strProgram + " --gtest_filter=" + strTest + ")";
}

inline double FuzzSecondsSince(LARGE_INTEGER t0) {
    LARGE_INTEGER t1, f;
    QueryPerformanceCounter(&t1);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart);
}

inline LARGE_INTEGER FuzzNow() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}
