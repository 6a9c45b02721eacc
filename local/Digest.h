// OpenSSL's digests and Ed25519 verification, for checking what was
// downloaded against what the vendor signed.
//
// OpenSSL is linked anyway (TLS), and its digests use the processor's
// instructions (SHA extensions, SSSE3/AVX2 code paths), so a package is
// hashed at a fraction of its transfer time. No function lets an exception
// or an OpenSSL error out: a failure reads as "does not verify".
#pragma once

#include <memory>
#include <string>

#include "local/Hex.h"

// A digest of bytes that arrive in pieces (a download as it is written).
// It is the updater's one MD5 and SHA-256 (CMd5Stream, Md5Hex): OpenSSL's
// MD5 was measured faster than Crypto++'s here on both builds
// (tools/hashbench), and a download is hashed as it arrives.
class CDigestStream {
public:
    enum class Kind { kMd5, kSha256 };
    explicit CDigestStream(Kind kind);
    ~CDigestStream();
    CDigestStream(const CDigestStream&) = delete;
    CDigestStream& operator=(const CDigestStream&) = delete;

    void Update(const void* pData, size_t nSize);
    // Forgets what was hashed (a transfer that starts over).
    void Restart();
    // Lower-case hex of the digest of everything since the last Restart;
    // the stream restarts. "" when OpenSSL failed.
    std::string FinishHex();
    unsigned long long Size() const { return m_nSize; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
    unsigned long long m_nSize = 0;
};

// Ed25519 (RFC 8032, no pre-hash): does the 64-byte pSignature sign
// strMessage under the 32-byte public key pPublicKey?
bool Ed25519Verify(const unsigned char* pPublicKey, const std::string& strMessage, const unsigned char* pSignature);
