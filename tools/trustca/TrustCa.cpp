// Adds a certificate to the LOCAL_MACHINE "ROOT" store of the current Wine
// prefix (or Windows machine), so tests can trust their own test CA while the
// updater keeps verifying certificates exactly as it does in the field.
//
// Usage: trustca.exe CERT   (DER, or PEM with a BEGIN CERTIFICATE header)
// Exit code 0 when the certificate is in the store, 1 otherwise.
//        trustca.exe --open-only
// Opens the current user's ROOT collection as the updater does and prints
// how long that took in this fresh process (for the benchmark: what any
// program that trusts the Windows store pays here before its first
// verified connection).
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "tools/common/ToolIo.h"
#include "tools/common/ToolText.h"

namespace {

// Owner of an open certificate store.
class CCertStore {
public:
    explicit CCertStore(HCERTSTORE h) : m_h(h) {}
    ~CCertStore() {
        if (m_h) CertCloseStore(m_h, 0);
    }
    CCertStore(const CCertStore&) = delete;
    CCertStore& operator=(const CCertStore&) = delete;
    HCERTSTORE Get() const { return m_h; }

private:
    HCERTSTORE m_h;
};

bool IsPem(const std::string& data) { return data.find("-----BEGIN") != std::string::npos; }

bool PemToDer(const std::string& pem, std::string& der) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return false;
    der.resize(size);
    return CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr) != 0;
}

int Fail(const std::string& message) {
    WriteStderr("trustca: " + message + " (error " + std::to_string(GetLastError()) + ")\n");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--open-only") {
        LARGE_INTEGER freq, t0, t1;
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&t0);
        CCertStore root(CertOpenSystemStoreW(0, L"ROOT"));
        QueryPerformanceCounter(&t1);
        if (!root.Get()) return Fail("cannot open the ROOT store");
        WriteStdout(std::to_string((t1.QuadPart - t0.QuadPart) * 1000000 / freq.QuadPart) + "\n");
        return 0;
    }
    if (argc != 2) {
        WriteStderr("usage: trustca.exe CERT   (DER or PEM; adds it to LOCAL_MACHINE\\ROOT)\n");
        return 1;
    }
    const std::string path = WideToUtf8(argv[1]);
    std::string cert;
    if (!ReadWholeFile(argv[1], cert) || cert.empty()) return Fail("cannot read " + path);
    if (IsPem(cert)) {
        std::string der;
        if (!PemToDer(cert, der)) return Fail("no PEM certificate in " + path);
        cert.swap(der);
    }

    CCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT"));
    if (!store.Get()) return Fail("cannot open the LOCAL_MACHINE ROOT store");
    if (!CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(cert.data()),
                                          static_cast<DWORD>(cert.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return Fail("cannot add " + path + " to the ROOT store");
    WriteStdout("trustca: added " + path + " to LOCAL_MACHINE\\ROOT\n");
    return 0;
}
