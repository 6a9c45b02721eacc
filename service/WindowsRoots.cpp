#include "service/WindowsRoots.h"

#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <new>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "local/RunTrace.h"

namespace {

// The store, opened once and kept for every lookup of the process. Opening
// it is the slow part of a first handshake: Windows reads the registry's
// and the group policy's certificates, and Wine imports the host's root
// certificates again in each process (0.3 s and more). So it is opened
// early, on a worker (NetworkWarmUp.h), and a lookup that comes first waits
// for that opening instead of starting one of its own.
class CRootStore {
public:
    static CRootStore& Instance() {
        // Never freed: a lookup may still run on a thread the process did
        // not wait for when it ends.
        static CRootStore* const pThe = new CRootStore();
        return *pThe;
    }

    // Runs fnUse with the open store (null when it cannot be opened, tried
    // again next time); lookups take turns, and Close waits for them.
    template <typename Fn>
    void Use(Fn fnUse) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The same collection libcurl's native-CA option reads: the current
        // user's view of the roots, the machine's included.
        if (m_hStore == nullptr) {
            runtrace::Mark('W', 0);
            m_hStore = CertOpenSystemStoreW(0, L"ROOT");
            runtrace::Mark('W', 1);
        }
        fnUse(m_hStore);
    }

    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hStore != nullptr) CertCloseStore(m_hStore, 0);
        m_hStore = nullptr;
    }

private:
    std::mutex m_mutex;
    HCERTSTORE m_hStore = nullptr;
};

// May the certificate anchor a server's chain? Judged as libcurl judges the
// store's certificates: a key usage, when present, must allow signing
// certificates; an extended key usage list must name server authentication,
// and an empty one counts only when Windows says it means "any use".
bool ServesServerAuth(PCCERT_CONTEXT pCert) {
    BYTE keyUsage[2] = {};
    if (CertGetIntendedKeyUsage(pCert->dwCertEncodingType, pCert->pCertInfo, keyUsage, sizeof(keyUsage))) {
        if ((keyUsage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) == 0) return false;
    } else if (GetLastError() != 0) {
        return false;
    }
    DWORD cbUsage = 0;
    if (!CertGetEnhancedKeyUsage(pCert, 0, nullptr, &cbUsage) || cbUsage == 0) return false;
    BYTE* pBuffer = new (std::nothrow) BYTE[cbUsage];
    if (pBuffer == nullptr) return false;
    PCERT_ENHKEY_USAGE pUsage = reinterpret_cast<PCERT_ENHKEY_USAGE>(pBuffer);
    bool bServes = false;
    if (CertGetEnhancedKeyUsage(pCert, 0, pUsage, &cbUsage)) {
        if (pUsage->cUsageIdentifier == 0)
            bServes = GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
        for (DWORD i = 0; i < pUsage->cUsageIdentifier && !bServes; ++i)
            bServes = lstrcmpA(pUsage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0;
    }
    delete[] pBuffer;
    return bServes;
}

bool IsCurrentlyValid(PCCERT_CONTEXT pCert) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return CompareFileTime(&now, &pCert->pCertInfo->NotBefore) >= 0 &&
           CompareFileTime(&now, &pCert->pCertInfo->NotAfter) <= 0;
}

// OpenSSL asks for the certificates of one subject: every root of that
// name goes into the context's store, and one of them is the answer.
int GetBySubject(X509_LOOKUP* pLookup, X509_LOOKUP_TYPE type, const X509_NAME* pName, X509_OBJECT* pRet) {
    if (type != X509_LU_X509 || pName == nullptr) return 0;
    X509_STORE* pStore = X509_LOOKUP_get_store(pLookup);
    unsigned char* pDer = nullptr;
    const int nDer = i2d_X509_NAME(pName, &pDer);
    if (nDer <= 0 || pStore == nullptr) return 0;
    bool bAdded = false;
    CRootStore::Instance().Use([&](HCERTSTORE hRoot) {
        if (hRoot == nullptr) return;
        CERT_NAME_BLOB blob;
        blob.cbData = static_cast<DWORD>(nDer);
        blob.pbData = pDer;
        PCCERT_CONTEXT pCert = nullptr;
        while ((pCert = CertFindCertificateInStore(hRoot, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &blob,
                                                   pCert)) != nullptr) {
            if (!IsCurrentlyValid(pCert) || !ServesServerAuth(pCert)) continue;
            const unsigned char* p = pCert->pbCertEncoded;
            X509* pX509 = d2i_X509(nullptr, &p, static_cast<long>(pCert->cbCertEncoded));
            if (pX509 == nullptr) continue;
            // A certificate already there is no error worth a failure.
            if (X509_STORE_add_cert(pStore, pX509) == 1) bAdded = true;
            X509_free(pX509);
        }
    });
    OPENSSL_free(pDer);
    if (!bAdded) return 0;
    int nFound = 0;
    if (X509_STORE_lock(pStore)) {
        X509_OBJECT* pObject = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(pStore), X509_LU_X509, pName);
        X509* pCert = pObject != nullptr ? X509_OBJECT_get0_X509(pObject) : nullptr;
        // The store keeps its reference; the answer borrows it, as OpenSSL's
        // own lookups do (the caller takes a reference of its own).
        if (pCert != nullptr && X509_OBJECT_set1_X509(pRet, pCert)) {
            X509_free(pCert);
            nFound = 1;
        }
        X509_STORE_unlock(pStore);
    }
    return nFound;
}

X509_LOOKUP_METHOD* WindowsRootLookup() {
    // Made once and kept for the life of the process (OpenSSL holds it in
    // every context that uses it).
    static X509_LOOKUP_METHOD* const pMethod = [] {
        X509_LOOKUP_METHOD* p = X509_LOOKUP_meth_new("windows ROOT store, on demand");
        if (p != nullptr) X509_LOOKUP_meth_set_get_by_subject(p, GetBySubject);
        return p;
    }();
    return pMethod;
}

}  // namespace

CURLcode UseWindowsRootsOnDemand(CURL* /*pCurl*/, void* pSslCtx, void* /*pUser*/) {
    SSL_CTX* pCtx = static_cast<SSL_CTX*>(pSslCtx);
    X509_LOOKUP_METHOD* pMethod = WindowsRootLookup();
    X509_STORE* pStore = pCtx != nullptr ? SSL_CTX_get_cert_store(pCtx) : nullptr;
    // Without the lookup nothing would be trusted: the connection fails
    // its verification, never the other way round.
    if (pMethod == nullptr || pStore == nullptr || X509_STORE_add_lookup(pStore, pMethod) == nullptr)
        return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

void OpenWindowsRoots() {
    CRootStore::Instance().Use([](HCERTSTORE) {});
}

void CloseWindowsRoots() { CRootStore::Instance().Close(); }
