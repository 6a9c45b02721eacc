#include "toolkit/Unzip.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unzip.h>
// After unzip.h: it needs the zlib and ioapi declarations.
#include <iowin32.h>

#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

namespace {

// An archive in caller-owned memory, read through minizip's I/O callbacks.
struct CMemStream {
    const unsigned char* pData = nullptr;
    ZPOS64_T nSize = 0;
    ZPOS64_T nPos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    auto* pStream = static_cast<CMemStream*>(opaque);
    pStream->nPos = 0;
    return pStream;
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* pStream = static_cast<CMemStream*>(stream);
    ZPOS64_T nLeft = pStream->nSize - pStream->nPos;
    uLong nCopy = nLeft < size ? static_cast<uLong>(nLeft) : size;
    memcpy(buf, pStream->pData + pStream->nPos, nCopy);
    pStream->nPos += nCopy;
    return nCopy;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) {
    return static_cast<CMemStream*>(stream)->nPos;
}

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* pStream = static_cast<CMemStream*>(stream);
    ZPOS64_T nBase = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: nBase = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: nBase = pStream->nPos; break;
        case ZLIB_FILEFUNC_SEEK_END: nBase = pStream->nSize; break;
        default: return -1;
    }
    // Offsets are unsigned; a wrap-around or a target past the end is refused.
    if (offset > pStream->nSize - nBase) return -1;
    pStream->nPos = nBase + offset;
    return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// A name as MultiByteToWideChar makes it of bytes: strict (false for
// invalid bytes) or lenient (invalid bytes as replacement characters).
bool ToWide(const std::string& str, UINT nCodePage, DWORD dwFlags, std::wstring& wstrOut) {
    wstrOut.clear();
    if (str.empty()) return true;
    const int n = MultiByteToWideChar(nCodePage, dwFlags, str.data(), static_cast<int>(str.size()), nullptr, 0);
    if (n <= 0) return false;
    wstrOut.assign(static_cast<size_t>(n), L'\0');
    return MultiByteToWideChar(nCodePage, dwFlags, str.data(), static_cast<int>(str.size()), &wstrOut[0], n) == n;
}

// Names and paths are handled in UTF-16 from here on. In GBK the second
// byte of a character may be 0x5C, the backslash ("\xDF\x5C" is one
// character); looking for separators byte by byte would split such a name
// into a folder and a stray lead byte.
using uitext::AnsiToWide;

bool IsSeparator(wchar_t ch) { return ch == L'/' || ch == L'\\'; }

bool EndsWithSeparator(const std::wstring& str) { return !str.empty() && IsSeparator(str.back()); }

// Creates every folder on `path` (backslash-separated); prefixes that cannot be
// created (drive roots, share names, existing folders) are passed over, and
// only the final folder has to exist afterwards.
bool CreateFolders(const std::wstring& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == L'\\' && path[i - 1] != L'\\' && path[i - 1] != L':')
            CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    if (!path.empty()) CreateDirectoryW(path.c_str(), nullptr);
    DWORD dwAttr = GetFileAttributesW(path.c_str());
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

struct CItemInfo {
    unz_file_info64 info;
    std::wstring wstrName;  // decoded from the archive's encoding
    bool bNameValid;        // false: wstrName only shows the invalid name
    bool bFolder;
};

// An item whose data ends before the size its record claims is damaged.
// minizip checks the CRC only once the claimed size has been read, so such an
// item would otherwise pass as a short but healthy one.
bool IsCutShort(const CItemInfo& item, ZPOS64_T nRead) { return nRead < item.info.uncompressed_size; }

}  // namespace

struct HZIP__ {
    unzFile uf = nullptr;
    CMemStream mem;                // used when opened from memory; minizip points at it
    std::string strPassword;
    UINT nNameCodePage = CP_ACP;   // names without the UTF-8 flag
    std::wstring wstrBaseDir;      // no trailing separator
    std::vector<unz64_file_pos> vecItems;

    ~HZIP__() {
        if (uf) unzClose(uf);
    }

    bool ValidIndex(int index) const {
        return index >= 0 && static_cast<size_t>(index) < vecItems.size();
    }

    // Positions the archive on item `index` and reads its central record.
    bool Select(int index, CItemInfo& item) {
        unz64_file_pos pos = vecItems[index];
        if (unzGoToFilePos64(uf, &pos) != UNZ_OK) return false;
        if (unzGetCurrentFileInfo64(uf, &item.info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return false;
        std::string strRaw(item.info.size_filename, '\0');
        if (!strRaw.empty() &&
            unzGetCurrentFileInfo64(uf, &item.info, &strRaw[0], static_cast<uLong>(strRaw.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK)
            return false;
        // Bit 11: the name is UTF-8; otherwise the archiver wrote its own code page.
        item.bNameValid = DecodeZipItemName(strRaw, (item.info.flag & 0x800) != 0, nNameCodePage, item.wstrName);
        bool bDirAttr = false;
        if ((item.info.version >> 8) == 3)  // made on Unix: mode in the high word
            bDirAttr = ((item.info.external_fa >> 16) & 0170000) == 0040000;
        else
            bDirAttr = (item.info.external_fa & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.bFolder = bDirAttr || EndsWithSeparator(item.wstrName);
        return true;
    }

    bool OpenCurrent(const CItemInfo& item) {
        if (item.info.flag & 1)
            return unzOpenCurrentFilePassword(
                       uf, strPassword.empty() ? nullptr : strPassword.c_str()) == UNZ_OK;
        return unzOpenCurrentFile(uf) == UNZ_OK;
    }
};

namespace {

// Opens the archive into `hz` and indexes its items; false when it is no
// readable ZIP archive. `ff.opaque` may point into `hz`.
// True for an archive that holds nothing but its end record (22 bytes plus
// its comment), in a ZIP64 archive preceded by the ZIP64 end record and its
// locator. minizip refuses those: it takes an end record at offset 0 for "not
// found". Such an archive is valid and simply has no items.
bool IsEmptyArchive(const void* pathOrNull, zlib_filefunc64_def& ff) {
    const ZPOS64_T kEndRecord = 22, kLocator = 20, kZip64End = 56;
    voidpf stream = ff.zopen64_file(ff.opaque, pathOrNull,
                                    ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
    if (!stream) return false;
    std::vector<unsigned char> vecAll;
    if (ff.zseek64_file(ff.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END) == 0) {
        const ZPOS64_T nSize = ff.ztell64_file(ff.opaque, stream);
        if (nSize >= kEndRecord && nSize <= kZip64End + kLocator + kEndRecord + 0xffff &&
            ff.zseek64_file(ff.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_SET) == 0) {
            vecAll.resize(static_cast<size_t>(nSize));
            if (ff.zread_file(ff.opaque, stream, vecAll.data(), static_cast<uLong>(nSize)) != nSize)
                vecAll.clear();
        }
    }
    ff.zclose_file(ff.opaque, stream);
    const unsigned char* p = vecAll.data();
    const ZPOS64_T nSize = vecAll.size();
    auto u = [p](ZPOS64_T at, int n) {
        ZPOS64_T v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[at + static_cast<ZPOS64_T>(i)];
        return v;
    };
    // The end record at `at`, counting no items, with its comment reaching
    // exactly to the end of the file.
    auto isEmptyEnd = [&](ZPOS64_T at) {
        return at + kEndRecord <= nSize && u(at, 4) == 0x06054b50 &&
               (u(at + 8, 2) == 0 || u(at + 8, 2) == 0xffff) && u(at + 8, 2) == u(at + 10, 2) &&
               at + kEndRecord + u(at + 20, 2) == nSize;
    };
    if (isEmptyEnd(0)) return u(8, 2) == 0;
    // ZIP64: the ZIP64 end record (no extensible data) at 0 with no items,
    // then its locator pointing at 0, then the end record.
    return nSize >= kZip64End + kLocator + kEndRecord && u(0, 4) == 0x06064b50 &&
           u(4, 8) == kZip64End - 12 && u(24, 8) == 0 && u(32, 8) == 0 &&
           u(kZip64End, 4) == 0x07064b50 && u(kZip64End + 8, 8) == 0 &&
           isEmptyEnd(kZip64End + kLocator);
}

bool OpenWith(HZIP__* hz, const void* pathOrNull, zlib_filefunc64_def& ff, const char* password) {
    hz->uf = unzOpen2_64(pathOrNull, &ff);
    if (!hz->uf) {
        return IsEmptyArchive(pathOrNull, ff);  // no items and no minizip handle
    }
    if (password) hz->strPassword = password;
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(hz->uf, &gi) != UNZ_OK) {
        return false;
    }
    if (gi.number_entry == 0) return true;
    // One walk of the central directory gives every item a direct position, so
    // per-index calls need not walk the list again.
    int err = unzGoToFirstFile(hz->uf);
    while (err == UNZ_OK) {
        unz64_file_pos pos;
        if (unzGetFilePos64(hz->uf, &pos) != UNZ_OK) break;
        hz->vecItems.push_back(pos);
        err = unzGoToNextFile(hz->uf);
    }
    // Archivers store 0xffff as the count when it overflows; minizip then walks
    // on until the records end, so a failing read there means the list ended.
    bool bOverflowEnd = gi.number_entry == 0xffff && hz->vecItems.size() >= 0xffff;
    if (err != UNZ_END_OF_LIST_OF_FILE && !bOverflowEnd) {
        return false;
    }
    return true;
}

}  // namespace

HZIP OpenZip(const char* path, const char* password) {
    if (!path || !*path) return nullptr;
    try {
        std::unique_ptr<HZIP__> hz(new HZIP__);
        zlib_filefunc64_def ff;
        fill_win32_filefunc64A(&ff);
        return OpenWith(hz.get(), path, ff, password) ? hz.release() : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

HZIP OpenZip(void* buf, unsigned int len, const char* password) {
    if (!buf || len == 0) return nullptr;
    try {
        std::unique_ptr<HZIP__> hz(new HZIP__);
        hz->mem.pData = static_cast<const unsigned char*>(buf);
        hz->mem.nSize = len;
        zlib_filefunc64_def ff;
        ff.zopen64_file = MemOpen;
        ff.zread_file = MemRead;
        ff.zwrite_file = MemWrite;
        ff.ztell64_file = MemTell;
        ff.zseek64_file = MemSeek;
        ff.zclose_file = MemClose;
        ff.zerror_file = MemError;
        ff.opaque = &hz->mem;
        // minizip insists on a non-null name; the callbacks ignore it.
        return OpenWith(hz.get(), "", ff, password) ? hz.release() : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool DecodeZipItemName(const std::string& strStored, bool bUtf8Flag, UINT nCodePage, std::wstring& wstrName) {
    const UINT nFrom = bUtf8Flag ? CP_UTF8 : nCodePage;
    // A zero byte would end the name at the file system and send the item
    // to another file than the one its record names.
    const bool bValid = strStored.find('\0') == std::string::npos &&
                        ToWide(strStored, nFrom, MB_ERR_INVALID_CHARS, wstrName);
    if (bValid) return true;
    if (!ToWide(strStored, nFrom, 0, wstrName)) ToWide(strStored, 1252, 0, wstrName);
    for (wchar_t& ch : wstrName)
        if (ch == L'\0') ch = L'\uFFFD';
    return false;
}

ZRESULT SetUnzipNameCodePage(HZIP hz, UINT nCodePage) {
    if (!hz) return ZR_ARGS;
    hz->nNameCodePage = nCodePage;
    return ZR_OK;
}

ZRESULT SetUnzipBaseDir(HZIP hz, const char* dir) {
    if (!hz) return ZR_ARGS;
    try {
        std::wstring wstrDir = AnsiToWide(dir ? dir : "");
        for (wchar_t& c : wstrDir)
            if (c == L'/') c = L'\\';
        // Keep "C:\" and "\" whole: they are roots, not a folder with a separator.
        while (wstrDir.size() > 1 && wstrDir.back() == L'\\' &&
               !(wstrDir.size() == 3 && wstrDir[1] == L':'))
            wstrDir.pop_back();
        hz->wstrBaseDir = wstrDir;
    } catch (const std::bad_alloc&) {
        return ZR_ARGS;
    }
    return ZR_OK;
}

ZRESULT GetZipItem(HZIP hz, int index, ZIPENTRY* ze) {
    if (!ze) return ZR_ARGS;
    memset(ze, 0, sizeof(*ze));
    if (!hz) return ZR_ARGS;
    if (index == -1) {
        ze->index = static_cast<int>(hz->vecItems.size());
        return ZR_OK;
    }
    if (!hz->ValidIndex(index)) return ZR_ARGS;
    try {
        CItemInfo item;
        if (!hz->Select(index, item)) return ZR_CORRUPT;
        ze->index = index;
        // A name that does not fit is not cut short to fit: a cut name would
        // send the item to a different file. The wide one shows its start.
        const size_t nWideMax = sizeof(ze->wname) / sizeof(ze->wname[0]);
        const bool bFits = item.wstrName.size() < nWideMax;
        const std::wstring wstrShown = bFits ? item.wstrName : item.wstrName.substr(0, nWideMax - 4) + L"...";
        memcpy(ze->wname, wstrShown.c_str(), (wstrShown.size() + 1) * sizeof(wchar_t));
        // The ANSI form is for callers that read ANSI names (the skin): one
        // that does not fit is left empty.
        const std::string strAnsi = uitext::WideToAnsi(item.wstrName);
        if (bFits && strAnsi.size() < sizeof(ze->name)) memcpy(ze->name, strAnsi.c_str(), strAnsi.size() + 1);
        DWORD dwAttr = 0;
        if (item.bFolder) dwAttr |= FILE_ATTRIBUTE_DIRECTORY;
        if ((item.info.version >> 8) == 3) {
            if (!((item.info.external_fa >> 16) & 0200)) dwAttr |= FILE_ATTRIBUTE_READONLY;
        } else {
            dwAttr |= item.info.external_fa &
                      (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
        }
        ze->attr = dwAttr ? dwAttr : FILE_ATTRIBUTE_NORMAL;
        FILETIME ftLocal = {};
        FILETIME ftUtc = {};
        if (DosDateTimeToFileTime(HIWORD(item.info.dosDate), LOWORD(item.info.dosDate), &ftLocal))
            LocalFileTimeToFileTime(&ftLocal, &ftUtc);
        ze->atime = ze->ctime = ze->mtime = ftUtc;
        ze->comp_size = item.info.compressed_size > LONG_MAX
                            ? LONG_MAX
                            : static_cast<long>(item.info.compressed_size);
        ze->unc_size = item.info.uncompressed_size > LONG_MAX
                           ? LONG_MAX
                           : static_cast<long>(item.info.uncompressed_size);
        if (!bFits) return ZR_ARGS;
        return item.bNameValid ? ZR_OK : ZR_NAME;
    } catch (const std::bad_alloc&) {
        return ZR_ARGS;
    }
}

namespace {

// Clears the read-only attribute of an existing file (not a folder), so it
// can be replaced.
void ReplaceReadOnly(const std::wstring& path) {
    const DWORD dwAttr = GetFileAttributesW(path.c_str());
    if (dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_READONLY) &&
        !(dwAttr & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(path.c_str(), dwAttr & ~FILE_ATTRIBUTE_READONLY);
}

}  // namespace

ZRESULT UnzipItem(HZIP hz, int index, const char* dstName) {
    if (!dstName) return ZR_ARGS;
    try {
        return UnzipItem(hz, index, AnsiToWide(dstName).c_str());
    } catch (const std::bad_alloc&) {
        return ZR_WRITE;
    }
}

namespace {

// The target of an item: dstName below the base folder, backslashes only,
// without a trailing one (which makes it a folder).
std::wstring ItemTarget(HZIP hz, const wchar_t* dstName, const CItemInfo& item, bool& bFolder) {
    std::wstring wstrRel = dstName;
    for (wchar_t& c : wstrRel)
        if (c == L'/') c = L'\\';
    bFolder = item.bFolder || EndsWithSeparator(wstrRel);
    while (!wstrRel.empty() && wstrRel.back() == L'\\') wstrRel.pop_back();
    if (hz->wstrBaseDir.empty()) return wstrRel;
    return hz->wstrBaseDir + (hz->wstrBaseDir.back() == L'\\' ? L"" : L"\\") + wstrRel;
}

// Copies the open item into hFile and closes the item, which checks its
// CRC once the whole item has been read.
ZRESULT CopyCurrentItem(HZIP hz, const CItemInfo& item, HANDLE hFile) {
    ZRESULT zr = ZR_OK;
    ZPOS64_T nTotal = 0;
    std::vector<char> vecChunk(64 * 1024);
    for (;;) {
        const int nRead = unzReadCurrentFile(hz->uf, vecChunk.data(), static_cast<unsigned>(vecChunk.size()));
        if (nRead < 0) {
            zr = ZR_CORRUPT;
            break;
        }
        if (nRead == 0) {
            if (IsCutShort(item, nTotal)) zr = ZR_CORRUPT;
            break;
        }
        nTotal += static_cast<ZPOS64_T>(nRead);
        DWORD dwWritten = 0;
        if (!WriteFile(hFile, vecChunk.data(), static_cast<DWORD>(nRead), &dwWritten, nullptr) ||
            dwWritten != static_cast<DWORD>(nRead)) {
            zr = ZR_WRITE;
            break;
        }
    }
    if (unzCloseCurrentFile(hz->uf) != UNZ_OK && zr == ZR_OK) zr = ZR_CORRUPT;
    return zr;
}

// The item's own time (stored as local DOS time) on the written file.
void StampItemTime(HANDLE hFile, const CItemInfo& item) {
    FILETIME ftLocal = {};
    FILETIME ftUtc = {};
    if (DosDateTimeToFileTime(HIWORD(item.info.dosDate), LOWORD(item.info.dosDate), &ftLocal) &&
        LocalFileTimeToFileTime(&ftLocal, &ftUtc))
        SetFileTime(hFile, &ftUtc, &ftUtc, &ftUtc);
}

// Writes the open item to wstrFull. It is written beside its target under
// a temporary name and renamed over the target only once it is whole: a
// damaged item or a full disk leaves the old file as it was, never half of
// either. Only when the folder's path is too long for a temporary name is
// the target written in place.
ZRESULT WriteCurrentItem(HZIP hz, const CItemInfo& item, const std::wstring& wstrFull, size_t nSlash) {
    bool bCurrentOpen = true;
    auto closeCurrent = MakeScopeExit([&] {
        if (bCurrentOpen) unzCloseCurrentFile(hz->uf);
    });
    const std::wstring wstrDir = nSlash != std::wstring::npos && nSlash > 0 ? wstrFull.substr(0, nSlash) : L".";
    wchar_t szPart[MAX_PATH] = {};
    const bool bStaged = GetTempFileNameW(wstrDir.c_str(), L"kst", 0, szPart) != 0;
    const std::wstring wstrWrite = bStaged ? std::wstring(szPart) : wstrFull;
    if (!bStaged) ReplaceReadOnly(wstrFull);
    CAutoHandle hFile(
        CreateFileW(wstrWrite.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile.IsValid()) {
        if (bStaged) DeleteFileW(wstrWrite.c_str());
        return ZR_WRITE;
    }
    ZRESULT zr = CopyCurrentItem(hz, item, hFile.Get());
    bCurrentOpen = false;  // the copy closed it
    if (zr == ZR_OK) StampItemTime(hFile.Get(), item);
    hFile.Reset();
    if (zr == ZR_OK && bStaged) {
        // A read-only file is replaced too, as an installer expects.
        ReplaceReadOnly(wstrFull);
        if (!MoveFileExW(wstrWrite.c_str(), wstrFull.c_str(), MOVEFILE_REPLACE_EXISTING))
            zr = ZR_WRITE;  // in use, or a folder of that name: the old one stays
    }
    // A half-written file is worse than none: a later start would load it.
    if (zr != ZR_OK) DeleteFileW(wstrWrite.c_str());
    return zr;
}

}  // namespace

ZRESULT UnzipItem(HZIP hz, int index, const wchar_t* dstName) {
    if (!hz || !dstName || !hz->ValidIndex(index)) return ZR_ARGS;
    try {
        CItemInfo item;
        if (!hz->Select(index, item)) return ZR_CORRUPT;
        bool bFolder = false;
        const std::wstring wstrFull = ItemTarget(hz, dstName, item, bFolder);
        if (bFolder) return CreateFolders(wstrFull) ? ZR_OK : ZR_WRITE;
        const size_t nSlash = wstrFull.rfind(L'\\');
        if (nSlash != std::wstring::npos && nSlash > 0 && !CreateFolders(wstrFull.substr(0, nSlash)))
            return ZR_WRITE;
        if (!hz->OpenCurrent(item)) return (item.info.flag & 1) ? ZR_PASSWORD : ZR_CORRUPT;
        return WriteCurrentItem(hz, item, wstrFull, nSlash);
    } catch (const std::bad_alloc&) {
        return ZR_WRITE;
    }
}

ZRESULT UnzipItem(HZIP hz, int index, void* buf, unsigned int len) {
    if (!hz || (!buf && len) || !hz->ValidIndex(index)) return ZR_ARGS;
    try {
        CItemInfo item;
        if (!hz->Select(index, item)) return ZR_CORRUPT;
        if (!hz->OpenCurrent(item)) return (item.info.flag & 1) ? ZR_PASSWORD : ZR_CORRUPT;

        ZRESULT zr = ZR_OK;
        char* pOut = static_cast<char*>(buf);
        unsigned int nDone = 0;
        // The claimed size is never used to size a write: we read at most the
        // room that is left, so a lying header cannot push data past `len`.
        while (nDone < len) {
            unsigned int nWant = len - nDone;
            if (nWant > (1u << 30)) nWant = 1u << 30;
            int nRead = unzReadCurrentFile(hz->uf, pOut + nDone, nWant);
            if (nRead < 0) {
                zr = ZR_CORRUPT;
                break;
            }
            if (nRead == 0) {
                if (IsCutShort(item, nDone)) zr = ZR_CORRUPT;
                break;
            }
            nDone += static_cast<unsigned int>(nRead);
        }
        if (zr == ZR_OK && nDone == len) {
            char cProbe;
            int nRead = unzReadCurrentFile(hz->uf, &cProbe, 1);
            if (nRead > 0) zr = ZR_MORE;
            if (nRead < 0 || (nRead == 0 && IsCutShort(item, nDone))) zr = ZR_CORRUPT;
        }
        int nClose = unzCloseCurrentFile(hz->uf);
        if (zr == ZR_OK && nClose != UNZ_OK) zr = ZR_CORRUPT;
        return zr;
    } catch (const std::bad_alloc&) {
        return ZR_ARGS;
    }
}

ZRESULT CloseZip(HZIP hz) {
    if (!hz) return ZR_ARGS;
    delete hz;
    return ZR_OK;
}
