#include "local/Crypto.h"

#include <cstring>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "toolkit/UIString.h"

namespace {

constexpr size_t kAesBlock = 16;

// A toolkit conversion (uitext) of a text that ends at its first zero byte
// (a decrypted value carries zero padding). The zero is converted with the
// text, as the system converts a C string, so that an unfinished character
// right before it reads as it does there; the result ends at its first zero
// byte again.
std::string RecodeToZero(const std::string& in, std::string (*recode)(const std::string&)) {
    if (in.empty()) return std::string();
    const std::string out = recode(std::string(in.c_str(), std::strlen(in.c_str()) + 1));
    return std::string(out.c_str());
}

}  // namespace

void Md5Hex(const std::string& in, std::string& out) {
    CMd5Stream md5;
    md5.Update(in.data(), in.size());
    out += md5.FinishHex();
}

void AesEcbDecryptHex(const std::string& text, std::string& out, const unsigned char* key) {
    if (text.empty() || key == nullptr) return;
    // Whole blocks only: each block decrypts on its own (ECB), the sender's
    // zero filling stays in the output, and the digits of a partial tail
    // block are dropped before the rest is decoded (the settings reader
    // cuts a long value at 259 characters, within a digit pair).
    std::string cipher;
    if (!HexDecode(text.substr(0, text.size() - text.size() % (2 * kAesBlock)), cipher)) return;
    const size_t whole = cipher.size();
    try {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption aes(key, CryptoPP::AES::DEFAULT_KEYLENGTH);
        std::string plain(whole, '\0');
        aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&plain[0]),
                        reinterpret_cast<const CryptoPP::byte*>(cipher.data()), whole);
        out.append(plain);
    } catch (const CryptoPP::Exception&) {
        // nothing appended
    }
}

std::string DecryptSettingText(const std::string& text, const unsigned char* key) {
    if (text.empty()) return std::string();
    std::string plain;
    AesEcbDecryptHex(text, plain, key);
    return Utf8ToAnsi(plain);
}

std::string Utf8ToAnsi(const std::string& in) { return RecodeToZero(in, uitext::Utf8ToAnsi); }

std::string AnsiToUtf8(const std::string& in) { return RecodeToZero(in, uitext::AnsiToUtf8); }
