// UTF-8 <-> ANSI conversions on a system whose ANSI code page is GBK (936).
// The test runs under a Chinese locale; if the code page is not 936 the
// environment is wrong and the test fails rather than passing vacuously.
#include "local/Crypto.h"

#include <windows.h>

#include <gtest/gtest.h>

TEST(CodePageGbk, SystemCodePageIs936) { ASSERT_EQ(GetACP(), 936u); }

TEST(CodePageGbk, ChineseUtf8BecomesGbkAndBack) {
    const std::string utf8 = "\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD v2";  // 下载中 v2
    const std::string gbk = "\xCF\xC2\xD4\xD8\xD6\xD0 v2";
    EXPECT_EQ(Utf8ToAnsi(utf8), gbk);
    EXPECT_EQ(AnsiToUtf8(gbk), utf8);
}

TEST(CodePageGbk, ZeroByteCutsTheText) {
    const std::string utf8("\xE6\x96\xB0\0\xE6\x96\xB0", 7);  // 新 NUL 新
    EXPECT_EQ(Utf8ToAnsi(utf8), "\xD0\xC2");
}

TEST(CodePageGbk, UnrepresentableCharacterBecomesDefaultChar) {
    // Hangul U+D55C has no GBK form: the code page's default character stands in.
    const std::string out = Utf8ToAnsi("caf\xED\x95\x9C");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 3), "caf");
    EXPECT_EQ(out[3], '?');
}
