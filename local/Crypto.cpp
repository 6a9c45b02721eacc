#include "local/Crypto.h"

#include <windows.h>

#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

namespace {

constexpr size_t kAesBlock = 16;

// One code-page hop through UTF-16. Both calls read `in` as zero-terminated,
// so the text ends at its first zero byte.
std::string Recode(const std::string& in, UINT fromCp, UINT toCp) {
    if (in.empty()) return std::string();
    int wideCount = MultiByteToWideChar(fromCp, 0, in.c_str(), -1, nullptr, 0);
    if (wideCount <= 0) return std::string();
    std::vector<wchar_t> wide(static_cast<size_t>(wideCount) + 1, L'\0');
    MultiByteToWideChar(fromCp, 0, in.c_str(), -1, wide.data(), wideCount);
    int byteCount = WideCharToMultiByte(toCp, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (byteCount <= 0) return std::string();
    std::vector<char> bytes(static_cast<size_t>(byteCount) + 1, '\0');
    WideCharToMultiByte(toCp, 0, wide.data(), -1, bytes.data(), byteCount, nullptr, nullptr);
    return std::string(bytes.data());
}

}  // namespace

void HexEncode(const std::string& in, std::string& out) {
    if (in.empty()) return;
    try {
        CryptoPP::StringSource source(
            in, true,
            new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), /*uppercase=*/false,
                                     /*groupSize=*/0));
    } catch (const CryptoPP::Exception&) {
        // keep what was appended
    }
}

bool HexDecode(const std::string& in, std::string& out) {
    if (in.empty()) return false;
    try {
        CryptoPP::StringSource source(in, true,
                                      new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    return true;
}

void Md5Hex(const std::string& in, std::string& out) {
    if (in.empty()) return;
    std::string digest;
    try {
        CryptoPP::Weak1::MD5 md5;
        CryptoPP::StringSource source(
            in, true,
            new CryptoPP::HashFilter(md5, new CryptoPP::StringSink(digest),
                                     /*putMessage=*/false, /*truncatedDigestSize=*/-1));
    } catch (const CryptoPP::Exception&) {
        return;
    }
    HexEncode(digest, out);
}

void AesEcbDecryptHex(const std::string& text, std::string& out, const unsigned char* key) {
    if (text.empty() || key == nullptr) return;
    std::string cipher;
    if (!HexDecode(text, cipher)) return;
    // Whole blocks only: each block decrypts on its own (ECB), the sender's
    // zero filling stays in the output and a partial tail block is dropped.
    const size_t whole = cipher.size() - cipher.size() % kAesBlock;
    if (whole == 0) return;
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

std::string Utf8ToAnsi(const std::string& in) { return Recode(in, CP_UTF8, CP_ACP); }

std::string AnsiToUtf8(const std::string& in) { return Recode(in, CP_ACP, CP_UTF8); }
