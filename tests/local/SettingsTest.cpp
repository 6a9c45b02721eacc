// autoupdate.ini: key handling, value forms and limits.
#include "local/Settings.h"

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "local/Crypto.h"
#include "tests/TestUtil.h"

namespace {

// The vendor side: AES-128-ECB over the text zero-filled to whole blocks.
std::string Encrypt(std::string plain, const std::string& key16) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption aes(
        reinterpret_cast<const CryptoPP::byte*>(key16.data()), 16);
    std::string cipher(plain.size(), '\0');
    aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&cipher[0]),
                    reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    std::string hex;
    HexEncode(cipher, hex);
    return hex;
}

const std::string kKey = "0123456789abcdef";  // 16 key bytes
std::string KeyHex() {
    std::string hex;
    HexEncode(kKey, hex);
    return hex;
}

class SettingsTest : public ::testing::Test {
protected:
    void WriteIni(const std::string& text) { WriteFileBytes(m_strIni, text); }
    CTempDir m_dir;
    std::string m_strIni = m_dir / "autoupdate.ini";
};

}  // namespace

TEST_F(SettingsTest, ReadsBothValues) {
    WriteIni("[main]\r\nadk=" + KeyHex() + "\r\n[msg]\r\nadkv1=" + Encrypt("app-key-1", kKey) +
             "\r\nads=" + Encrypt("s3cret", kKey) + "\r\n");
    EXPECT_EQ(ReadProtectedSetting(m_strIni, "adkv1"), "app-key-1");
    EXPECT_EQ(ReadProtectedSetting(m_strIni, "ads"), "s3cret");
}

TEST_F(SettingsTest, MissingFileOrValueReadsEmpty) {
    EXPECT_EQ(ReadProtectedSetting(m_dir / "absent.ini", "adkv1"), "");
    WriteIni("[main]\r\nadk=" + KeyHex() + "\r\n");
    EXPECT_EQ(ReadProtectedSetting(m_strIni, "ads"), "");
}

TEST_F(SettingsTest, KeyLengths) {
    struct Case { const char* name; std::string adkLine; std::string effectiveKey; } cases[] = {
        {"missing key: sixteen zero bytes", "", std::string(16, '\0')},
        {"20 digits: ten bytes then zeros", "adk=00112233445566778899\r\n",
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99", 10) + std::string(6, '\0')},
        {"64 digits: first sixteen bytes", "adk=" + KeyHex() + "ffffffffffffffffffffffffffffffff\r\n", kKey},
        {"upper case", "ADK=30313233343536373839414243444546\r\n", "0123456789ABCDEF"},
        // A key with anything but hex digits in it is damaged: no key at all.
        {"dashes: as if missing", "adk=3031-3233-3435-3637-3839-4142-4344-4546\r\n", std::string(16, '\0')},
    };
    for (const auto& c : cases) {
        WriteIni("[MAIN]\r\n" + c.adkLine + "[Msg]\r\nADKV1=" + Encrypt("value", c.effectiveKey) + "\r\n");
        EXPECT_EQ(ReadProtectedSetting(m_strIni, "adkv1"), "value") << c.name;
    }
}

TEST_F(SettingsTest, ValueForms) {
    const std::string lower = Encrypt("hello", kKey);
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string spaced;
    for (size_t i = 0; i < lower.size(); i += 2) spaced += lower.substr(i, 2) + (i % 4 ? " " : "-");
    const std::string sixteen = "exactly16bytes!!";
    struct Case { const char* name; std::string value; std::string expected; } cases[] = {
        {"lower", lower, "hello"},
        {"upper", upper, "hello"},
        {"spaces and dashes: damaged, read as nothing", spaced, ""},
        {"one block and a partial one (40 digits)", Encrypt("first-block-txt.", kKey) + "0a0b0c0d", "first-block-txt."},
        {"sixteen bytes, no filling block", Encrypt(sixteen, kKey), sixteen},
    };
    for (const auto& c : cases) {
        WriteIni("[main]\r\nadk=" + KeyHex() + "\r\n[msg]\r\nads=" + c.value + "\r\n");
        EXPECT_EQ(ReadProtectedSetting(m_strIni, "ads"), c.expected) << c.name;
    }
}

TEST_F(SettingsTest, LongValueIsCutAt259Characters) {
    // 9 blocks (288 digits): only the first 8 blocks (256 digits) lie within
    // the 259 characters that count.
    const std::string text(144, 'x');
    WriteIni("[main]\r\nadk=" + KeyHex() + "\r\n[msg]\r\nadkv1=" + Encrypt(text, kKey) + "\r\n");
    EXPECT_EQ(ReadProtectedSetting(m_strIni, "adkv1"), std::string(128, 'x'));
}

TEST_F(SettingsTest, SettingsFileLivesBesideTheExecutable) {
    const std::string path = GetSettingsPath();
    ASSERT_GT(path.size(), 15u);
    EXPECT_EQ(path.substr(path.size() - 15), "\\autoupdate.ini");
    EXPECT_EQ(path.find("\\\\"), std::string::npos);
}
