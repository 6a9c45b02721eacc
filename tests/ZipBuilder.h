// Writes small ZIP archives for tests, hostile names included.
#pragma once

#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/TestUtil.h"

using ZipItems = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes `items` in order (deflated) to strPath. A name ending in "/" is a
// folder item. Returns false when minizip refused.
inline bool WriteZip(const std::string& strPath, const ZipItems& items) {
    zipFile zf = zipOpen(strPath.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) return false;
    bool ok = true;
    for (const auto& item : items) {
        zip_fileinfo info = {};
        ok = ok && zipOpenNewFileInZip(zf, item.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_DEFAULT_COMPRESSION) == ZIP_OK;
        if (ok && !item.second.empty())
            ok = zipWriteInFileInZip(zf, item.second.data(), static_cast<unsigned>(item.second.size())) == ZIP_OK;
        if (ok) ok = zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

// The bytes of an archive holding `items`, for nesting inside another.
inline std::string ZipBytes(const ZipItems& items) {
    CTempDir dir;
    const std::string path = dir / "inner.zip";
    WriteZip(path, items);
    return ReadFileBytes(path);
}
