// Writes small ZIP archives for tests, hostile names included.
#pragma once

#include <zip.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/TestUtil.h"

using ZipItems = std::vector<std::pair<std::string, std::string>>;  // name, content

// How item names are stored: as given without the UTF-8 flag (as Chinese
// archivers store GBK names), or with the flag (the names must be UTF-8).
enum class ZipNames { kAsGiven, kUtf8Flag };

// Writes `items` in order (deflated) to strPath. A name ending in "/" is a
// folder item. Returns false when minizip refused.
inline bool WriteZip(const std::string& strPath, const ZipItems& items, ZipNames names = ZipNames::kAsGiven) {
    zipFile zf = zipOpen(strPath.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) return false;
    bool ok = true;
    const uLong nFlagBase = names == ZipNames::kUtf8Flag ? 0x800 : 0;  // general purpose bit 11
    for (const auto& item : items) {
        zip_fileinfo info = {};
        ok = ok && zipOpenNewFileInZip4(zf, item.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                        nullptr, 0, 0, nFlagBase) == ZIP_OK;
        if (ok && !item.second.empty())
            ok = zipWriteInFileInZip(zf, item.second.data(), static_cast<unsigned>(item.second.size())) == ZIP_OK;
        if (ok) ok = zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

// The bytes of an archive holding `items`, for nesting inside another.
inline std::string ZipBytes(const ZipItems& items, ZipNames names = ZipNames::kAsGiven) {
    CTempDir dir;
    const std::string path = dir / "inner.zip";
    WriteZip(path, items, names);
    return ReadFileBytes(path);
}

// Field offsets in a local (PK\3\4) and a central (PK\1\2) header.
constexpr size_t kLocalCrc = 14, kCentralCrc = 16;
constexpr size_t kLocalUncompressed = 22, kCentralUncompressed = 24;

// Overwrites a 32-bit field in both headers of the item named strName, to
// make archives that lie. False when the item was not found twice.
inline bool PatchItemField(std::string& bytes, const std::string& strName, size_t nLocal, size_t nCentral,
                    unsigned int nValue) {
    auto u16 = [&bytes](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[at]) |
                                   (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    int nPatched = 0;
    for (size_t pos = 0; pos + 46 <= bytes.size(); ++pos) {
        const bool bLocal = bytes.compare(pos, 4, "PK\x03\x04") == 0;
        const bool bCentral = bytes.compare(pos, 4, "PK\x01\x02") == 0;
        if (!bLocal && !bCentral) continue;
        const size_t nNameAt = pos + (bLocal ? 30 : 46);
        const size_t nNameLen = u16(pos + (bLocal ? 26 : 28));
        if (bytes.compare(nNameAt, nNameLen, strName) != 0 || nNameLen != strName.size()) continue;
        std::memcpy(&bytes[pos + (bLocal ? nLocal : nCentral)], &nValue, 4);
        ++nPatched;
    }
    return nPatched == 2;
}
