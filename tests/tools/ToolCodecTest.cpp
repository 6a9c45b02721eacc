// The tools' side of the two protected formats (launch argument, settings
// values) against vectors computed independently with the openssl CLI.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/ToolCrypto.h"
#include "tools/common/ToolText.h"
#include "tools/settingswriter/SettingsText.h"
#include "tools/testclient/LaunchArgument.h"

namespace {

// Decodes a vector literal. EXPECT is used because ASSERT needs a function returning void; a bad
// literal is reported and whatever was decoded is returned. The false argument admits lower-case
// digits.
std::string Unhex(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(HexDecodeStrict(hex, out, false)) << hex;
    return out;
}

const std::string kFipsKey = Unhex("000102030405060708090a0b0c0d0e0f");
// The build's default launch key, as the build settings spell it.
const std::string kLaunchKey = Unhex("3f8a1c9e5b7d20461e9c8a7b5d3f2e10");

}  // namespace

TEST(ToolCrypto, Fips197Vector) {
    const std::string plain = Unhex("00112233445566778899aabbccddeeff");
    // The plain text is exactly one block, so zero filling adds nothing and the result can be
    // compared with the standard's block as it is.
    const std::string cipher = AesEcbEncryptZeroFilled(kFipsKey, plain);
    EXPECT_EQ(HexEncodeUpper(cipher), "69C4E0D86A7B0430D8CDB78070B4C55A");
    std::string back;
    ASSERT_TRUE(AesEcbDecrypt(kFipsKey, cipher, back));
    EXPECT_EQ(back, plain);
}

TEST(ToolCrypto, ZeroFillAddsNoBlockToWholeBlocks) {
    // Sizes round up to the next multiple of 16: 17 bytes become 32, while 16 stay 16. PKCS#7
    // padding would turn 16 into 32, and a reader expecting that would not understand these
    // values.
    const struct {
        size_t nPlain, nCipher;
    } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {128, 128}};
    for (const auto& c : cases)
        EXPECT_EQ(AesEcbEncryptZeroFilled(kFipsKey, std::string(c.nPlain, 'a')).size(), c.nCipher)
            << c.nPlain;
}

TEST(ToolCrypto, RejectsWrongKeyAndPartialBlocks) {
    std::string plain;
    // Encryption has no status to return, so a wrong key size shows as an empty string. Decryption
    // returns false, and it also counts empty input as an error, not as zero blocks.
    EXPECT_EQ(AesEcbEncryptZeroFilled("short", "text"), "");
    EXPECT_FALSE(AesEcbDecrypt(kFipsKey, std::string(15, 'x'), plain));
    EXPECT_FALSE(AesEcbDecrypt(kFipsKey, "", plain));
    EXPECT_FALSE(AesEcbDecrypt(std::string(15, 'k'), std::string(16, 'x'), plain));
}

TEST(ToolText, HexDecodeStrict) {
    // Empty text is valid hex for zero bytes. A caller that needs data has to refuse it itself, as
    // DecryptLaunchArgument does.
    const struct {
        const char* text;
        bool bUpperOnly, bOk;
    } cases[] = {
        {"00FF", true, true},  {"00ff", true, false}, {"00ff", false, true},
        {"0F0", false, false}, {"0G", false, false},  {"00 FF", false, false},
        {"", true, true},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(HexDecodeStrict(c.text, out, c.bUpperOnly), c.bOk) << c.text;
    }
    EXPECT_EQ(HexEncodeUpper(Unhex("00ab7f")), "00AB7F");
}

TEST(ToolText, JsonQuoteEscapesControlsAndKeepsUtf8) {
    EXPECT_EQ(JsonQuote("a\"b\\c\r\n\x01"), "\"a\\\"b\\\\c\\r\\n\\u0001\"");
    EXPECT_EQ(JsonQuote("\xE5\x8D\x87"), "\"\xE5\x8D\x87\"");
}

TEST(LaunchArgument, KeyWordsAreLittleEndian) {
    // Each word is laid out lowest byte first, so 0x9e1c8a3f contributes 3f, 8a, 1c, 9e in that
    // order.
    const unsigned int words[4] = {0x9e1c8a3fu, 0x46207d5bu, 0x7b8a9c1eu, 0x102e3f5du};
    EXPECT_EQ(LaunchKeyFromWords(words), kLaunchKey);
}

TEST(LaunchArgument, FirstArgumentText) {
    // The program name is skipped, quoted or not, and a line starting with a blank counts as
    // having an empty one. Trailing blanks go, but blanks inside the rest stay, so "--stay 5"
    // comes back as one text.
    const struct {
        const char* line;
        const char* arg;
    } cases[] = {
        {" ABCD", "ABCD"},                           // how the updater starts the client
        {"Kestrova.exe ABCD", "ABCD"},
        {"\"C:\\Program Files\\K\\Kestrova.exe\" ABCD  ", "ABCD"},
        {"\"C:\\Program Files\\K\\Kestrova.exe\"", ""},
        {"Kestrova.exe", ""},
        {"Kestrova.exe --stay 5", "--stay 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstArgumentText(c.line), c.arg) << c.line;
}

TEST(LaunchArgument, DecryptsTheSentForm) {
    std::string plain;
    ASSERT_TRUE(DecryptLaunchArgument(
        "428F7852ED11BC04C6CC379674A27FCF98DDBA83A3FF22F5A97F8C44C36B9ACE0CD0E9568A39D57CB22982E5EF"
        "C607B8E0F0A173A5CD6C55870D64A77EB7EECF",
        kLaunchKey, plain));
    // These 49 bytes were filled with 15 zeros to reach 64. The comparison includes the length, so
    // it fails if any of the filling is left in the result.
    EXPECT_EQ(plain, "C:\\dir|Tarnwick|api.kestrova.com|www.kestrova.com");
    // 32 plain bytes travel with a whole block of zeros after them.
    ASSERT_TRUE(DecryptLaunchArgument(
        "DC17AB4504CBBB08A73345D74C7C7AE2DC17AB4504CBBB08A73345D74C7C7AE270DC80240F592CCA68C0314F97"
        "C9DD2F",
        kLaunchKey, plain));
    // Both halves of this text are equal, so ECB gives the same cipher block twice before the
    // block of zeros. The sender's filling thus differs from AesEcbEncryptZeroFilled, which adds
    // no block here; the decoder has to accept it.
    EXPECT_EQ(plain, "0123456789abcdef0123456789abcdef");
}

TEST(LaunchArgument, MalformedFormsAreErrors) {
    const char* cases[] = {
        "",
        "69c4e0d86a7b0430d8cdb78070b4c55a",   // lower case is not what the updater sends
        "69C4E0D86A7B0430D8CDB78070B4C5",     // 15 bytes
        "69C4E0D86A7B0430D8CDB78070B4C55A0",  // odd length
        "69C4E0D86A7B0430 D8CDB78070B4C55A",  // blank inside
    };
    for (const char* hex : cases) {
        // A preset value proves that failure clears the output, so a caller cannot go on with text
        // from an earlier call.
        std::string plain = "stale";
        EXPECT_FALSE(DecryptLaunchArgument(hex, kLaunchKey, plain)) << hex;
        EXPECT_EQ(plain, "");
    }
}

TEST(SettingsText, ProtectedValuesMatchOpenssl) {
    EXPECT_EQ(ProtectSettingText(kFipsKey, "app-k\xC3\xA9"), "0AD79C256B406E26FD975C2FF8E060C7");
    // Exactly one block: no filling block after it.
    EXPECT_EQ(ProtectSettingText(kFipsKey, "exactly16bytes!!"), "4B39391F6BD0F5B50E0F9A4173E27435");
    // The 17th byte opens a second block, filled with 15 zeros. ECB leaves the first block
    // identical to the one above.
    EXPECT_EQ(ProtectSettingText(kFipsKey, "exactly16bytes!!x"),
              "4B39391F6BD0F5B50E0F9A4173E27435830AA0BD3B2A0B3309A937CA089FF5D5");
}

TEST(SettingsText, Limits) {
    // A null result means the text is acceptable; otherwise the result describes the problem. 128
    // bytes is the last length allowed.
    EXPECT_EQ(SettingTextProblem(std::string(128, 'a')), nullptr);
    EXPECT_NE(SettingTextProblem(std::string(129, 'a')), nullptr);
    EXPECT_NE(SettingTextProblem(""), nullptr);
    // The explicit length keeps the zero inside the string. Such a text would be cut short by a
    // reader that ends the value at the first zero.
    EXPECT_NE(SettingTextProblem(std::string("a\0b", 3)), nullptr);
    // 43 three-byte characters are 129 UTF-8 bytes.
    std::string wide;
    for (int i = 0; i < 43; ++i) wide += "\xE5\x8D\x87";
    EXPECT_NE(SettingTextProblem(wide), nullptr);
}
