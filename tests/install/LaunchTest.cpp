// The launch argument: our AES against FIPS-197 and Crypto++, its framing,
// and the host extraction.
#include "install/Aes.h"
#include "install/Launch.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "BuildConfig.h"
#include "local/Crypto.h"

namespace {

const unsigned char kFipsKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Each word gives its low byte first: 0x04030201 becomes 01 02 03 04, whatever the byte order of
// the machine.
std::string LaunchKeyBytes() {
    std::string key;
    for (unsigned w : build::kLaunchKeyWords)
        for (int b = 0; b < 4; ++b) key += static_cast<char>((w >> (8 * b)) & 0xFF);
    return key;
}

// The client's side, with Crypto++: hex-decode, decrypt, cut at the first zero.
std::string ClientDecrypt(const std::string& hex, const std::string& key) {
    std::string cipher;
    HexDecode(hex, cipher);
    // Exactly 16 bytes are read from the key without a look at its length, so a shorter string
    // would be read past its end.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption aes(reinterpret_cast<const CryptoPP::byte*>(key.data()), 16);
    std::string plain(cipher.size(), '\0');
    aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&plain[0]),
                    reinterpret_cast<const CryptoPP::byte*>(cipher.data()), cipher.size());
    // The zero padding goes here; with no zero in the text, find returns npos and substr keeps it
    // all.
    return plain.substr(0, plain.find('\0'));
}

}  // namespace

TEST(Aes, Fips197AppendixC1) {
    unsigned char block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    AES aes(kFipsKey);
    // Two pointers are compared: the call encrypts in place and returns the buffer it was given.
    EXPECT_EQ(aes.EncryptBlocks(block, 16), block);
    std::string hex;
    HexEncode(std::string(reinterpret_cast<char*>(block), 16), hex);
    EXPECT_EQ(hex, "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(Aes, AgreesWithCryptoppOnManyKeysAndBlocks) {
    for (int k = 0; k < 32; ++k) {
        unsigned char key[16];
        // The cast wraps modulo 256: k = 31, i = 15 gives 1066, stored as 42. Since 31 is odd, the
        // first byte alone makes all 32 keys differ.
        for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(k * 31 + i * 7);
        std::string plain(64, '\0');
        // 13 is odd too, so the 64 bytes are all different and a block swapped or encrypted twice
        // would show.
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(k + i * 13);
        std::string ours = plain;
        AES(key).EncryptBlocks(reinterpret_cast<unsigned char*>(&ours[0]), 64);
        std::string theirs(64, '\0');
        CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption ref(key, 16);
        ref.ProcessData(reinterpret_cast<CryptoPP::byte*>(&theirs[0]),
                        reinterpret_cast<const CryptoPP::byte*>(plain.data()), 64);
        EXPECT_EQ(ours, theirs) << "key " << k;
    }
}

TEST(Aes, LengthZeroMeansTextAndTerminator) {
    unsigned char buf[32] = "fifteen chars!!";  // 15 + NUL = exactly one block
    buf[20] = 0x5A;                               // second block must stay untouched
    unsigned char expected[32];
    // Encryption overwrites its input, so the copy has to be taken first.
    std::memcpy(expected, buf, sizeof(buf));
    AES aes(kFipsKey);
    aes.EncryptBlocks(expected, 16);
    aes.EncryptBlocks(buf, 0);
    EXPECT_EQ(std::memcmp(buf, expected, 16), 0);
    EXPECT_EQ(buf[20], 0x5A);
}

TEST(Aes, EncryptToHexPadding) {
    AES aes(kFipsKey);
    // The hex length is (len / 16 + 1) * 32: 15 bytes fit one block, 16 already need a second. At
    // least one zero thus follows the text, which ClientDecrypt needs to find its end.
    struct Case { size_t len; size_t hexLen; } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {32, 96}, {33, 96}};
    for (const auto& c : cases) {
        const std::string hex = aes.EncryptToHex(std::string(c.len, 'a'));
        EXPECT_EQ(hex.size(), c.hexLen) << c.len;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << c.len;
    }
    // 32 bytes gain a whole block of zeros: its encryption closes the text.
    unsigned char zeros[16] = {};
    // In ECB a block's result doesn't depend on its neighbours, so zeros encrypted alone match the
    // closing block of a longer text.
    aes.EncryptBlocks(zeros, 16);
    std::string zeroHex;
    HexEncode(std::string(reinterpret_cast<char*>(zeros), 16), zeroHex);
    // HexEncode writes lower case and EncryptToHex upper case. The inner cast keeps a negative
    // char from reaching toupper.
    for (char& ch : zeroHex) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const std::string hex32 = aes.EncryptToHex(std::string(32, 'a'));
    // The 32 text bytes take 64 digits, so the third block starts there.
    EXPECT_EQ(hex32.substr(64), zeroHex);
}

TEST(GetHostFromUrl, Table) {
    // After the scheme, the text is cut at its last slash, not its first: "h/a/b" leaves "h/a".
    struct Case { const char* url; const char* host; } cases[] = {
        {"https://api.kestrova.com", "api.kestrova.com"},
        {"https://localhost:47443", "localhost:47443"},
        {"https://h/a/b", "h/a"},
        {"https://h/", "h"},
        {"http://plain.example", "plain.example"},
        {"http://h/https/x", "/https"},  // "https" anywhere means eight characters go
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHostFromUrl(c.url), c.host) << c.url;
}

TEST(LaunchArgument, ClientDecryptsTheFourFields) {
    const std::string appDir = "C:\\Programs\\Kestrova";
    const std::string plain = BuildLaunchPlainText(appDir);
    EXPECT_EQ(plain, appDir + "|" + build::kClientId + "|" + GetHostFromUrl(build::kApiBaseUrl) + "|" +
                         GetHostFromUrl(build::kWebHost));
    const std::string cmd = BuildLaunchCommandLine(appDir);
    // One space and one block of 32 digits are the least possible; the assertion stops the test
    // before cmd[0] and cmd[1] are read.
    ASSERT_GE(cmd.size(), 33u);
    EXPECT_EQ(cmd[0], ' ');
    EXPECT_NE(cmd[1], ' ');
    EXPECT_EQ(cmd.substr(1).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ((cmd.size() - 1) % 32, 0u);
    EXPECT_EQ(ClientDecrypt(cmd.substr(1), LaunchKeyBytes()), plain);
}

TEST(LaunchArgument, NonAsciiFolderTravelsAsItsAnsiBytes) {
    const std::string appDir = "C:\\\xB2\xE2\xCA\xD4";  // bytes of an ANSI (GBK) folder name
    // Only the first 7 bytes, the folder, are compared. Its last four are negative where char is
    // signed, so a sign-extending conversion to hex would fail here.
    EXPECT_EQ(ClientDecrypt(BuildLaunchCommandLine(appDir).substr(1), LaunchKeyBytes()).substr(0, appDir.size()),
              appDir);
}
