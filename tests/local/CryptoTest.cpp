// Known-answer tests for the digest, hex and AES helpers.
#include "local/Crypto.h"

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <string>

namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Independent encryption side, to produce settings-style ciphertexts.
std::string EncryptEcbHex(std::string plain, const unsigned char* key) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption aes(key, 16);
    std::string cipher(plain.size(), '\0');
    aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&cipher[0]),
                    reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    std::string hex;
    HexEncode(cipher, hex);
    return hex;
}

const unsigned char kFipsKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const char kFipsPlainHex[] = "00112233445566778899aabbccddeeff";
const char kFipsCipherHex[] = "69c4e0d86a7b0430d8cdb78070b4c55a";

}  // namespace

TEST(Hex, EncodeIsLowerCaseWithoutSeparators) {
    std::string out;
    HexEncode(Bytes({0x00, 0xAB}), out);
    EXPECT_EQ(out, "00ab");
    std::string appended = "x";
    HexEncode(Bytes({0xFF}), appended);
    EXPECT_EQ(appended, "xff");
    std::string empty;
    HexEncode("", empty);
    EXPECT_EQ(empty, "");
}

// The one hex codec refuses what is no hex: a value with a blank, a
// separator or a stray character in it is damaged, not a shorter value.
TEST(Hex, DecodeTakesHexDigitsOnly) {
    struct Case { const char* in; bool ok; std::string bytes; } cases[] = {
        {"00ab", true, Bytes({0x00, 0xAB})},
        {"DEADbeef", true, Bytes({0xDE, 0xAD, 0xBE, 0xEF})},  // either case
        {"0a:1B", false, ""},        // a separator
        {"DE-AD be ef", false, ""},  // separators and blanks
        {"00ab ", false, ""},        // a blank after the digits
        {" 00ab", false, ""},
        {"00ab\n", false, ""},       // a line end
        {"abc", false, ""},          // an unpaired last digit
        {"zz", false, ""},           // no digit at all
        {"0g", false, ""},           // one letter past f
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        EXPECT_EQ(HexDecode(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, "x" + c.bytes) << c.in << ": appended to what was there, or nothing";
    }
    std::string withZero;  // a zero byte inside
    EXPECT_FALSE(HexDecode(std::string("00ab\0cd", 7), withZero));
    EXPECT_EQ(withZero, "");
    // What the encoder writes, the decoder reads back.
    std::string all, hex, back;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    HexEncode(all, hex);
    ASSERT_TRUE(HexDecode(hex, back));
    EXPECT_EQ(back, all);
    std::string upper;
    HexEncode(Bytes({0xAB, 0x0F}), upper, /*bUpper=*/true);
    EXPECT_EQ(upper, "AB0F");
    EXPECT_EQ(LowerHex(reinterpret_cast<const unsigned char*>("\xAB\x0F"), 2), "ab0f");
}

TEST(Md5, Rfc1321Suite) {
    struct Case { std::string in; const char* digest; } cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        std::string out;
        Md5Hex(c.in, out);
        EXPECT_EQ(out, c.digest) << c.in;
    }
}

TEST(Md5, EmptyInputAndZeroBytesCount) {
    std::string out;
    Md5Hex("", out);
    EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    std::string withZero;
    Md5Hex(std::string("a\0b", 3), withZero);
    EXPECT_EQ(withZero, "70350f6027bce3713f6b76473084309b");  // every byte enters the digest, zero included
}

TEST(Aes, Fips197ExampleDecrypts) {
    std::string out;
    AesEcbDecryptHex(kFipsCipherHex, out, kFipsKey);
    std::string hex;
    HexEncode(out, hex);
    EXPECT_EQ(hex, kFipsPlainHex);
    // upper-case digits decode the same; separated ones are no hex at all
    std::string upper;
    AesEcbDecryptHex("69C4E0D86A7B0430D8CDB78070B4C55A", upper, kFipsKey);
    EXPECT_EQ(upper, out);
    std::string separated;
    AesEcbDecryptHex("69C4E0D8 6A7B0430 D8CDB780 70B4C55A", separated, kFipsKey);
    EXPECT_EQ(separated, "");
}

TEST(Aes, OnlyTheFirstSixteenKeyBytesCount) {
    unsigned char longKey[260] = {};
    for (int i = 0; i < 16; ++i) longKey[i] = kFipsKey[i];
    for (int i = 16; i < 260; ++i) longKey[i] = 0xEE;
    std::string out;
    AesEcbDecryptHex(kFipsCipherHex, out, longKey);
    std::string hex;
    HexEncode(out, hex);
    EXPECT_EQ(hex, kFipsPlainHex);
}

TEST(Aes, PartialTrailingBlockIsDroppedAndPaddingKept) {
    std::string cipher = std::string(kFipsCipherHex) + "01020304";  // 20 bytes
    std::string out;
    AesEcbDecryptHex(cipher, out, kFipsKey);
    ASSERT_EQ(out.size(), 16u);
    std::string hex;
    HexEncode(out, hex);
    EXPECT_EQ(hex, kFipsPlainHex);

    std::string shortOut;
    AesEcbDecryptHex("0102", shortOut, kFipsKey);  // less than one block
    EXPECT_EQ(shortOut, "");

    std::string padded;
    AesEcbDecryptHex(EncryptEcbHex("A", kFipsKey), padded, kFipsKey);
    EXPECT_EQ(padded, std::string("A") + std::string(15, '\0'));  // zero filling stays
}

TEST(SettingText, CutAtFirstZeroByte) {
    EXPECT_EQ(DecryptSettingText(EncryptEcbHex("A", kFipsKey), kFipsKey), "A");
    EXPECT_EQ(DecryptSettingText(EncryptEcbHex(std::string("key\0tail", 8), kFipsKey), kFipsKey),
              "key");
    const std::string sixteen = "0123456789abcdef";
    EXPECT_EQ(DecryptSettingText(EncryptEcbHex(sixteen, kFipsKey), kFipsKey), sixteen);
    EXPECT_EQ(DecryptSettingText("", kFipsKey), "");
    EXPECT_EQ(DecryptSettingText("not hex at all", kFipsKey), "");
}

TEST(CodePage, AsciiRoundTripsAndZeroCuts) {
    EXPECT_EQ(Utf8ToAnsi("plain ascii"), "plain ascii");
    EXPECT_EQ(AnsiToUtf8("plain ascii"), "plain ascii");
    EXPECT_EQ(Utf8ToAnsi(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(AnsiToUtf8(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(Utf8ToAnsi(""), "");
    EXPECT_EQ(AnsiToUtf8(""), "");
}
