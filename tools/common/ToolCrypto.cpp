/*
 * Turns strings into AES ciphertext and back. Both directions check the key length first, size the
 * output up front and let Crypto++ write straight into it. Encryption reports failure as an empty
 * string, decryption through its result. Decrypted text keeps its zero fill until CutAtZero
 * removes it.
 */
#include "tools/common/ToolCrypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace {

const CryptoPP::byte* AsBytes(const std::string& s) {
    return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

}  // namespace

std::string AesEcbEncryptZeroFilled(const std::string& key, const std::string& plain) {
    if (key.size() != kAesKeyBytes) return std::string();
    std::string block = plain;
    // Rounds the length up to a multiple of 16: 17 bytes give (17 + 15) / 16 * 16 = 32, while 16
    // stay 16.
    block.resize((block.size() + kAesBlockBytes - 1) / kAesBlockBytes * kAesBlockBytes, '\0');
    std::string cipher(block.size(), '\0');
    try {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption aes(AsBytes(key), key.size());
        aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&cipher[0]), AsBytes(block),
                        block.size());
    } catch (const CryptoPP::Exception&) {
        return std::string();
    }
    return cipher;
}

bool AesEcbDecrypt(const std::string& key, const std::string& cipher, std::string& plain) {
    plain.clear();
    if (key.size() != kAesKeyBytes || cipher.empty() || cipher.size() % kAesBlockBytes != 0)
        return false;
    plain.resize(cipher.size());
    try {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption aes(AsBytes(key), key.size());
        aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&plain[0]), AsBytes(cipher),
                        cipher.size());
    } catch (const CryptoPP::Exception&) {
        plain.clear();
        return false;
    }
    return true;
}

// Without a zero byte, find gives npos and substr returns the whole text.
std::string CutAtZero(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }
