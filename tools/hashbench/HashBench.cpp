// Prints how fast the digests a download could be checked with run on this
// machine, in the pieces libcurl hands a download over in: Crypto++'s MD5
// (what the query is signed with) and OpenSSL's MD5 (what a package's name
// is checked with, CMd5Stream) and SHA-256 (what a signed release adds).
// Figures only; nothing is asserted.
//
//   hashbench.exe [MIB]        (default 256)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "local/Crypto.h"
#include "local/Digest.h"

namespace {

constexpr size_t kPiece = 16 * 1024;  // libcurl's largest write

double Seconds(const std::function<void()>& fn) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    fn();
    QueryPerformanceCounter(&b);
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t nMiB = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
    std::vector<char> buf(kPiece);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 2654435761u >> 13);
    const size_t nPieces = nMiB * 1024 * 1024 / kPiece;
    std::string sink;
    struct Row {
        const char* name;
        std::function<void()> run;
    } rows[] = {
        {"Crypto++ MD5", [&] { CryptoPP::Weak1::MD5 h; for (size_t i = 0; i < nPieces; ++i) h.Update(reinterpret_cast<const CryptoPP::byte*>(buf.data()), kPiece); CryptoPP::byte d[16]; h.Final(d); sink += static_cast<char>(d[0]); }},
        {"OpenSSL MD5", [&] { CDigestStream h(CDigestStream::Kind::kMd5); for (size_t i = 0; i < nPieces; ++i) h.Update(buf.data(), kPiece); sink += h.FinishHex(); }},
        {"OpenSSL SHA-256", [&] { CDigestStream h(CDigestStream::Kind::kSha256); for (size_t i = 0; i < nPieces; ++i) h.Update(buf.data(), kPiece); sink += h.FinishHex(); }},
        {"OpenSSL MD5 + SHA-256 (a signed download)", [&] {
             CMd5Stream m;
             CDigestStream s(CDigestStream::Kind::kSha256);
             for (size_t i = 0; i < nPieces; ++i) {
                 m.Update(buf.data(), kPiece);
                 s.Update(buf.data(), kPiece);
             }
             sink += m.FinishHex() + s.FinishHex();
         }},
    };
    std::printf("%-42s %10s  (%zu MiB in %zu-byte pieces, %s build)\n", "digest", "MB/s", nMiB, kPiece,
                sizeof(void*) == 8 ? "64-bit" : "32-bit");
    for (const Row& row : rows) {
        const double s = Seconds(row.run);
        std::printf("%-42s %10.0f\n", row.name, static_cast<double>(nMiB) * 1048576.0 / 1e6 / s);
    }
    return sink.empty() ? 1 : 0;
}
