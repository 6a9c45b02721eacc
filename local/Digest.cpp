/*
 * Wraps OpenSSL's EVP interface as a streaming digest, MD5 or SHA-256, and a one-shot Ed25519
 * check. A stream carries one success flag from its set-up through the updates to the final step,
 * so a failure on the way shows only as an empty text from FinishHex.
 */
#include "local/Digest.h"

#include <openssl/evp.h>

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

struct CDigestStream::Impl {
    const EVP_MD* md = nullptr;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
    bool bOk = false;
    // A null context or digest ends the test before OpenSSL is called. Running Init again reuses
    // the context and clears an earlier failure.
    void Init() { bOk = ctx && md && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1; }
};

CDigestStream::CDigestStream(Kind kind) : m_pImpl(new Impl) {
    m_pImpl->md = kind == Kind::kMd5 ? EVP_md5() : EVP_sha256();
    m_pImpl->ctx.reset(EVP_MD_CTX_new());
    m_pImpl->Init();
}

CDigestStream::~CDigestStream() = default;

void CDigestStream::Update(const void* pData, size_t nSize) {
    if (m_pImpl->bOk && nSize > 0) m_pImpl->bOk = EVP_DigestUpdate(m_pImpl->ctx.get(), pData, nSize) == 1;
    // Counts the bytes offered, even those skipped after a failure.
    m_nSize += nSize;
}

void CDigestStream::Restart() {
    m_pImpl->Init();
    m_nSize = 0;
}

std::string CDigestStream::FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    const bool bOk = m_pImpl->bOk && EVP_DigestFinal_ex(m_pImpl->ctx.get(), digest, &nLen) == 1;
    // Restart overwrites the flag and zeroes the size, so the outcome is held in a local first and
    // Size() has to be read before this call.
    Restart();
    return bOk ? LowerHex(digest, nLen) : std::string();
}

bool Ed25519Verify(const unsigned char* pPublicKey, const std::string& strMessage, const unsigned char* pSignature) {
    if (pPublicKey == nullptr || pSignature == nullptr) return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pPublicKey, 32));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // Ed25519 hashes the message itself: no digest is named, and the whole
    // message goes in one call (the one-shot form is the only one it has).
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a match: errors may come back negative, which a plain truth test would accept.
    return EVP_DigestVerify(ctx.get(), pSignature, 64,
                            reinterpret_cast<const unsigned char*>(strMessage.data()), strMessage.size()) == 1;
}
