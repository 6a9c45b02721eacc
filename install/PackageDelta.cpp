#include "install/PackageDelta.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zlib.h>
#include <unzip.h>
// After unzip.h: it needs the zlib and ioapi declarations.
#include <iowin32.h>

#include "toolkit/Scoped.h"

namespace {

constexpr char kMagic[8] = {'K', 'S', 'D', 'E', 'L', 'T', 'A', '1'};
constexpr unsigned kMaxPieces = 1u << 20;
constexpr size_t kChunk = 256 * 1024;

enum : unsigned char { kPieceBetween = 1, kPieceItem = 2, kPieceSame = 3 };
enum : unsigned char { kHowAsIs = 0, kHowDeflate = 1 };
enum : unsigned char { kRefNone = 0, kRefContent = 1, kRefStored = 2 };

// Reads a file front to back through a buffer, never past its end.
class CReader {
public:
    explicit CReader(const std::string& strPath)
        : m_h(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr)),
          m_buf(64 * 1024) {
        LARGE_INTEGER size = {};
        if (m_h.IsValid() && GetFileSizeEx(m_h.Get(), &size)) m_nLeft = static_cast<unsigned long long>(size.QuadPart);
    }
    bool IsOpen() const { return m_h.IsValid(); }
    unsigned long long Left() const { return m_nLeft + (m_nEnd - m_nPos); }

    // At most n bytes, pointed to in the buffer; 0 at the end or on an error.
    size_t Next(size_t n, const unsigned char** pp) {
        if (m_nPos == m_nEnd && !Fill()) return 0;
        const size_t nGot = n < m_nEnd - m_nPos ? n : m_nEnd - m_nPos;
        *pp = m_buf.data() + m_nPos;
        m_nPos += nGot;
        return nGot;
    }
    bool Read(void* pOut, size_t n) {
        unsigned char* p = static_cast<unsigned char*>(pOut);
        while (n > 0) {
            const unsigned char* pSrc = nullptr;
            const size_t nGot = Next(n, &pSrc);
            if (nGot == 0) return false;
            memcpy(p, pSrc, nGot);
            p += nGot;
            n -= nGot;
        }
        return true;
    }
    template <typename T>
    bool ReadNumber(T& value) {
        unsigned char b[sizeof(T)];
        if (!Read(b, sizeof b)) return false;
        value = 0;
        for (size_t i = sizeof b; i-- > 0;) value = static_cast<T>((value << 8) | b[i]);
        return true;
    }

private:
    bool Fill() {
        if (m_nLeft == 0) return false;
        const DWORD dwWant = static_cast<DWORD>(m_nLeft < m_buf.size() ? m_nLeft : m_buf.size());
        DWORD dwRead = 0;
        if (!ReadFile(m_h.Get(), m_buf.data(), dwWant, &dwRead, nullptr) || dwRead == 0) {
            m_nLeft = 0;
            return false;
        }
        m_nLeft -= dwRead;
        m_nPos = 0;
        m_nEnd = dwRead;
        return true;
    }

    CAutoHandle m_h;
    std::vector<unsigned char> m_buf;
    size_t m_nPos = 0, m_nEnd = 0;
    unsigned long long m_nLeft = 0;
};

// The rebuilt file: written in order, never past the size the delta names,
// every byte shown to the caller's hashes.
class CWriter {
public:
    CWriter(const std::string& strPath, unsigned long long nLimit,
            const std::function<void(const char*, size_t)>& onData)
        : m_h(CreateFileA(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)),
          m_nLimit(nLimit),
          m_onData(onData) {}
    bool IsOpen() const { return m_h.IsValid(); }
    unsigned long long Written() const { return m_nWritten; }
    bool WriteFailed() const { return m_bWriteFailed; }

    // False past the limit (the delta is damaged) or on a write error.
    bool Write(const void* p, size_t n) {
        if (n > m_nLimit - m_nWritten) return false;
        const char* pc = static_cast<const char*>(p);
        while (n > 0) {
            const DWORD dwChunk = static_cast<DWORD>(n < kChunk ? n : kChunk);
            DWORD dwDone = 0;
            if (!WriteFile(m_h.Get(), pc, dwChunk, &dwDone, nullptr) || dwDone != dwChunk) {
                m_bWriteFailed = true;
                return false;
            }
            if (m_onData) m_onData(pc, dwChunk);
            m_nWritten += dwChunk;
            pc += dwChunk;
            n -= dwChunk;
        }
        return true;
    }

private:
    CAutoHandle m_h;
    unsigned long long m_nLimit;
    const std::function<void(const char*, size_t)>& m_onData;
    unsigned long long m_nWritten = 0;
    bool m_bWriteFailed = false;
};

struct ZstdDCtxDeleter {
    void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};
struct UnzDeleter {
    void operator()(void* p) const { unzClose(p); }
};

// A buffer that may fail to be had: null instead of an exception.
std::unique_ptr<unsigned char[]> TryAllocate(unsigned long long n) {
    if (n > static_cast<size_t>(-1)) return nullptr;
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n == 0 ? 1 : static_cast<size_t>(n)]);
}

// Decodes one zstd frame of exactly nFrame bytes from the reader into
// exactly nOut bytes at pOut, with the optional prefix as its reference.
// The output buffer is the decoder's window (stableOutBuffer), so no second
// buffer of the item's size is needed.
bool DecodeFrame(ZSTD_DCtx* pCtx, CReader& in, unsigned long long nFrame, const unsigned char* pRef, size_t nRef,
                 unsigned char* pOut, size_t nOut, const std::atomic<bool>* pCancel) {
    if (nFrame > in.Left()) return false;
    ZSTD_DCtx_reset(pCtx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(pCtx, ZSTD_d_stableOutBuffer, 1))) return false;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(pCtx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX))) return false;
    if (nRef > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(pCtx, pRef, nRef))) return false;
    ZSTD_outBuffer out = {pOut, nOut, 0};
    size_t nState = 1;
    while (nFrame > 0) {
        if (pCancel != nullptr && pCancel->load()) return false;
        const unsigned char* pIn = nullptr;
        const size_t nGot = in.Next(nFrame < kChunk ? static_cast<size_t>(nFrame) : kChunk, &pIn);
        if (nGot == 0) return false;
        nFrame -= nGot;
        ZSTD_inBuffer zin = {pIn, nGot, 0};
        while (zin.pos < zin.size) {
            if (nState == 0) return false;  // bytes after the frame's end
            const size_t nInBefore = zin.pos, nOutBefore = out.pos;
            nState = ZSTD_decompressStream(pCtx, &out, &zin);
            if (ZSTD_isError(nState)) return false;
            // No progress: the output is full and the frame wants more room.
            if (nState != 0 && zin.pos == nInBefore && out.pos == nOutBefore) return false;
        }
    }
    return nState == 0 && out.pos == nOut;
}

// An old item's bytes: its content, or its bytes as the archive stores them.
// minizip checks the content's CRC when the item is closed.
bool ReadOldItem(unzFile uf, const std::string& strName, bool bStored, unsigned long long nMaxSize,
                 std::unique_ptr<unsigned char[]>& buf, size_t& nSize, DeltaResult& failure) {
    failure = DeltaResult::kOtherBase;  // the delta names an item the old package lacks
    if (strName.empty() || strName.find('\0') != std::string::npos) return false;
    if (unzLocateFile(uf, strName.c_str(), 1) != UNZ_OK) return false;
    unz_file_info64 info = {};
    failure = DeltaResult::kBaseUnusable;
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    const unsigned long long nWant = bStored ? info.compressed_size : info.uncompressed_size;
    failure = DeltaResult::kTooLarge;
    if (nWant > nMaxSize) return false;
    buf = TryAllocate(nWant);
    if (!buf) return false;
    failure = DeltaResult::kBaseUnusable;
    int nMethod = 0, nLevel = 0;
    if (unzOpenCurrentFile2(uf, &nMethod, &nLevel, bStored ? 1 : 0) != UNZ_OK) return false;
    unsigned long long nDone = 0;
    bool bOk = true;
    while (bOk && nDone < nWant) {
        const unsigned long long nLeft = nWant - nDone;
        const unsigned nAsk = static_cast<unsigned>(nLeft < (1u << 30) ? nLeft : (1u << 30));
        const int nGot = unzReadCurrentFile(uf, buf.get() + nDone, nAsk);
        if (nGot <= 0) bOk = false;
        else nDone += static_cast<unsigned>(nGot);
    }
    if (bOk) {
        unsigned char extra = 0;
        bOk = unzReadCurrentFile(uf, &extra, 1) == 0;  // nothing beyond the size it claims
    }
    const int nClose = unzCloseCurrentFile(uf);
    if (!bOk || nClose != UNZ_OK) return false;
    nSize = static_cast<size_t>(nWant);
    return true;
}

// An item whose bytes in the archive did not change: copied from the old
// archive as stored, a piece at a time (no buffer of the item's size, no
// recompression).
DeltaResult CopyOldItem(unzFile uf, const std::string& strName, unsigned long long nSize, CWriter& out,
                        const std::atomic<bool>* pCancel) {
    if (strName.empty() || strName.find('\0') != std::string::npos) return DeltaResult::kDamaged;
    if (unzLocateFile(uf, strName.c_str(), 1) != UNZ_OK) return DeltaResult::kOtherBase;
    unz_file_info64 info = {};
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return DeltaResult::kBaseUnusable;
    if (info.compressed_size != nSize) return DeltaResult::kOtherBase;
    int nMethod = 0, nLevel = 0;
    if (unzOpenCurrentFile2(uf, &nMethod, &nLevel, 1) != UNZ_OK) return DeltaResult::kBaseUnusable;
    std::vector<unsigned char> chunk(kChunk);
    unsigned long long nDone = 0;
    DeltaResult result = DeltaResult::kRebuilt;
    while (result == DeltaResult::kRebuilt && nDone < nSize) {
        if (pCancel != nullptr && pCancel->load()) {
            result = DeltaResult::kCancelled;
            break;
        }
        const unsigned long long nLeft = nSize - nDone;
        const unsigned nAsk = static_cast<unsigned>(nLeft < chunk.size() ? nLeft : chunk.size());
        const int nGot = unzReadCurrentFile(uf, chunk.data(), nAsk);
        if (nGot <= 0) result = DeltaResult::kBaseUnusable;
        else if (!out.Write(chunk.data(), static_cast<size_t>(nGot)))
            result = out.WriteFailed() ? DeltaResult::kWriteFailed : DeltaResult::kDamaged;
        else nDone += static_cast<unsigned>(nGot);
    }
    unzCloseCurrentFile(uf);
    return result;
}

// The item's bytes in the archive: raw deflate of its content at nLevel,
// with the settings every zlib-made archive uses (window 2^15, memory
// level 8, default strategy), fed in one call as the release tool does.
bool DeflateInto(CWriter& out, const unsigned char* pContent, size_t nContent, int nLevel,
                 unsigned long long nExpected, const std::atomic<bool>* pCancel) {
    z_stream zs = {};
    if (deflateInit2(&zs, nLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    CScopeExit end([&zs]() { deflateEnd(&zs); });
    std::vector<unsigned char> chunk(kChunk);
    const unsigned long long nStart = out.Written();
    const unsigned char* pNext = pContent;
    size_t nLeft = nContent;
    for (;;) {
        if (pCancel != nullptr && pCancel->load()) return false;
        // zlib counts in uInt: hand the content over in pieces it can count.
        if (zs.avail_in == 0 && nLeft > 0) {
            const size_t nGive = nLeft < (1u << 30) ? nLeft : (1u << 30);
            zs.next_in = const_cast<unsigned char*>(pNext);
            zs.avail_in = static_cast<uInt>(nGive);
            pNext += nGive;
            nLeft -= nGive;
        }
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = deflate(&zs, nLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
        const size_t nMade = chunk.size() - zs.avail_out;
        if (nMade > 0 && !out.Write(chunk.data(), nMade)) return false;
        if (rc == Z_STREAM_END) break;
    }
    return out.Written() - nStart == nExpected;
}

bool ReadHex32(CReader& in, std::string& strHex) {
    char text[32];
    if (!in.Read(text, sizeof text)) return false;
    strHex.assign(text, sizeof text);
    return true;
}

}  // namespace

std::string DeltaUrlFor(const std::string& strPackageUrl, const std::string& strBaseMd5) {
    return strPackageUrl + ".from-" + strBaseMd5 + ".delta";
}

const char* DeltaResultText(DeltaResult result) {
    switch (result) {
        case DeltaResult::kRebuilt: return "rebuilt";
        case DeltaResult::kDamaged: return "damaged";
        case DeltaResult::kOtherBase: return "other-base";
        case DeltaResult::kBaseUnusable: return "base-unusable";
        case DeltaResult::kTooLarge: return "too-large";
        case DeltaResult::kWriteFailed: return "write-failed";
        case DeltaResult::kOtherSize: return "other-size";
        case DeltaResult::kNoRoom: return "no-room";
        case DeltaResult::kCancelled: return "cancelled";
    }
    return "damaged";
}

namespace {

// One rebuild: the delta being read, the package being written, and what
// the pieces share (the between-items bytes, the old archive). Each piece
// kind has its own step; every step returns kRebuilt to go on.
class CRebuild {
public:
    explicit CRebuild(const DeltaRebuild& job) : m_job(job), m_in(job.strDelta) {}

    DeltaReport Run() {
        DeltaResult result = ReadHead();
        if (result == DeltaResult::kRebuilt) result = ReadBetween();
        if (result == DeltaResult::kRebuilt) {
            m_out.reset(new CWriter(m_job.strOut, m_nTarget, m_job.onData));
            if (!m_out->IsOpen()) result = DeltaResult::kWriteFailed;
        }
        for (unsigned nPiece = 0; result == DeltaResult::kRebuilt && nPiece < m_nPieces; ++nPiece) {
            if (Cancelled()) return Fail(DeltaResult::kCancelled);
            result = NextPiece();
        }
        if (result != DeltaResult::kRebuilt) return Fail(result);
        if (m_in.Left() != 0 || m_nBetweenUsed != m_nBetween || m_out->Written() != m_nTarget)
            return Fail(DeltaResult::kDamaged);
        m_report.nWritten = m_out->Written();
        m_report.result = DeltaResult::kRebuilt;
        return m_report;
    }

private:
    bool Cancelled() const { return m_job.pCancel != nullptr && m_job.pCancel->load(); }
    DeltaReport Fail(DeltaResult result) {
        m_report.result = Cancelled() ? DeltaResult::kCancelled : result;
        return m_report;
    }
    DeltaResult Failed() const { return m_out && m_out->WriteFailed() ? DeltaResult::kWriteFailed : DeltaResult::kDamaged; }

    // The head: magic, the package's size and MD5, the old package's MD5.
    // The size is judged here, before a byte is written.
    DeltaResult ReadHead() {
        if (!m_in.IsOpen()) return DeltaResult::kDamaged;
        char magic[sizeof kMagic];
        std::string strTargetMd5, strBaseMd5;
        if (!m_in.Read(magic, sizeof magic) || memcmp(magic, kMagic, sizeof kMagic) != 0 ||
            !m_in.ReadNumber(m_nTarget) || !ReadHex32(m_in, strTargetMd5) || !ReadHex32(m_in, strBaseMd5) ||
            !m_in.ReadNumber(m_nPieces) || m_nPieces > kMaxPieces)
            return DeltaResult::kDamaged;
        if (strTargetMd5 != m_job.strTargetMd5 || strBaseMd5 != m_job.strBaseMd5) return DeltaResult::kOtherBase;
        if ((m_job.nExpectedSize != 0 && m_nTarget != m_job.nExpectedSize) || m_nTarget > m_job.nMaxSize)
            return DeltaResult::kOtherSize;
        if (m_job.roomFor && !m_job.roomFor(m_nTarget)) return DeltaResult::kNoRoom;
        m_pCtx.reset(ZSTD_createDCtx());
        return m_pCtx ? DeltaResult::kRebuilt : DeltaResult::kTooLarge;
    }

    // The between-items bytes: small (headers and the central directory),
    // held for the whole rebuild.
    DeltaResult ReadBetween() {
        unsigned long long nFrame = 0;
        if (!m_in.ReadNumber(m_nBetween) || !m_in.ReadNumber(nFrame) || m_nBetween > m_nTarget)
            return DeltaResult::kDamaged;
        if (m_nBetween > m_job.nMaxMemory) return DeltaResult::kTooLarge;
        m_between = TryAllocate(m_nBetween);
        if (!m_between) return DeltaResult::kTooLarge;
        if (!DecodeFrame(m_pCtx.get(), m_in, nFrame, nullptr, 0, m_between.get(), static_cast<size_t>(m_nBetween),
                         m_job.pCancel))
            return DeltaResult::kDamaged;
        m_report.nPeakBuffers = m_nBetween;
        return DeltaResult::kRebuilt;
    }

    DeltaResult NextPiece() {
        unsigned char kind = 0;
        if (!m_in.ReadNumber(kind)) return DeltaResult::kDamaged;
        if (kind == kPieceBetween) return Between();
        if (kind != kPieceSame && kind != kPieceItem) return DeltaResult::kDamaged;
        if (!m_uf) {
            zlib_filefunc64_def ff;
            fill_win32_filefunc64A(&ff);
            m_uf.reset(unzOpen2_64(m_job.strBase.c_str(), &ff));
        }
        return kind == kPieceSame ? Same() : Item();
    }

    DeltaResult Between() {
        unsigned long long n = 0;
        if (!m_in.ReadNumber(n) || n > m_nBetween - m_nBetweenUsed ||
            !m_out->Write(m_between.get() + m_nBetweenUsed, static_cast<size_t>(n)))
            return Failed();
        m_nBetweenUsed += n;
        return DeltaResult::kRebuilt;
    }

    // An unchanged item, copied from the old archive as it is stored.
    DeltaResult Same() {
        unsigned short nName = 0;
        unsigned long long nBytes = 0;
        if (!m_in.ReadNumber(nName) || nName == 0) return DeltaResult::kDamaged;
        std::string strName(nName, '\0');
        if (!m_in.Read(&strName[0], nName) || !m_in.ReadNumber(nBytes) || nBytes > m_nTarget - m_out->Written())
            return DeltaResult::kDamaged;
        if (!m_uf) return DeltaResult::kBaseUnusable;
        return CopyOldItem(m_uf.get(), strName, nBytes, *m_out, m_job.pCancel);
    }

    // A changed item: its content from a frame (against an old item), then
    // its archive bytes made again from that content.
    DeltaResult Item() {
        unsigned char how = 0, level = 0, ref = 0;
        unsigned short nName = 0;
        if (!m_in.ReadNumber(how) || !m_in.ReadNumber(level) || !m_in.ReadNumber(ref) || !m_in.ReadNumber(nName) ||
            how > kHowDeflate || (how == kHowDeflate && (level < 1 || level > 9)) || ref > kRefStored ||
            (ref == kRefNone) != (nName == 0))
            return DeltaResult::kDamaged;
        std::string strName(nName, '\0');
        unsigned long long nContent = 0, nBytes = 0, nFrame = 0;
        if (!m_in.Read(&strName[0], nName) || !m_in.ReadNumber(nContent) || !m_in.ReadNumber(nBytes) ||
            !m_in.ReadNumber(nFrame) || nBytes > m_nTarget - m_out->Written() || (how == kHowAsIs && nBytes != nContent))
            return DeltaResult::kDamaged;
        // One old item and one new item in memory at a time, besides the
        // between-items bytes: the delta's memory is that of its largest item.
        const unsigned long long nBudget = m_job.nMaxMemory - m_nBetween;
        if (nContent > nBudget) return DeltaResult::kTooLarge;
        std::unique_ptr<unsigned char[]> old;
        size_t nOld = 0;
        if (ref != kRefNone) {
            if (!m_uf) return DeltaResult::kBaseUnusable;
            DeltaResult failure = DeltaResult::kDamaged;
            if (!ReadOldItem(m_uf.get(), strName, ref == kRefStored, nBudget - nContent, old, nOld, failure))
                return failure;
        }
        std::unique_ptr<unsigned char[]> content = TryAllocate(nContent);
        if (!content) return DeltaResult::kTooLarge;
        if (m_nBetween + nOld + nContent > m_report.nPeakBuffers) m_report.nPeakBuffers = m_nBetween + nOld + nContent;
        if (!DecodeFrame(m_pCtx.get(), m_in, nFrame, old.get(), nOld, content.get(), static_cast<size_t>(nContent),
                         m_job.pCancel))
            return DeltaResult::kDamaged;
        old.reset();
        const bool bWritten =
            how == kHowAsIs ? m_out->Write(content.get(), static_cast<size_t>(nContent))
                            : DeflateInto(*m_out, content.get(), static_cast<size_t>(nContent), level, nBytes, m_job.pCancel);
        return bWritten ? DeltaResult::kRebuilt : Failed();
    }

    const DeltaRebuild& m_job;
    CReader m_in;
    DeltaReport m_report;
    unsigned long long m_nTarget = 0;
    unsigned m_nPieces = 0;
    std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter> m_pCtx;
    unsigned long long m_nBetween = 0;
    unsigned long long m_nBetweenUsed = 0;
    std::unique_ptr<unsigned char[]> m_between;
    std::unique_ptr<void, UnzDeleter> m_uf;
    std::unique_ptr<CWriter> m_out;
};

}  // namespace

DeltaReport RebuildFromDelta(const DeltaRebuild& job) {
    return CRebuild(job).Run();
}
