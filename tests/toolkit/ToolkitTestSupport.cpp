/*
 * Builds what the toolkit tests feed in and look at: archives written through minizip, PNGs put
 * together chunk by chunk over zlib, and the running program's own resource 104 of type ZIPRES.
 * Archives take a detour through a file in a temporary folder and come back as bytes, which
 * PatchFirstItemField can then falsify in place. The byte-level helpers at the top serve these
 * builders, and the file helpers also serve the tests directly. Fixture steps that are checked
 * throw std::runtime_error, while the file and resource helpers answer with false or an empty
 * vector.
 */
#include "tests/toolkit/ToolkitTestSupport.h"

#include <cstring>
#include <stdexcept>

#include <zip.h>
#include <zlib.h>

#include "BuildConfig.h"
#include "toolkit/Scoped.h"
#include "toolkit/UIManager.h"

namespace toolkit_test {
namespace {

// Works depth first, because RemoveDirectoryA only removes an empty folder. Results are not
// checked, so a file still held open stays behind without notice.
void RemoveTree(const std::string& strPath) {
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((strPath + "\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::string strName = fd.cFileName;
            // Following "." would recurse into the same folder for ever, and ".." would climb out
            // of the tree.
            if (strName == "." || strName == "..") continue;
            std::string strChild = strPath + "\\" + strName;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(strChild);
            } else {
                // DeleteFileA refuses read-only files, and the tests do create one.
                SetFileAttributesA(strChild.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(strChild.c_str());
            }
        } while (FindNextFileA(hFind, &fd));
        // An open search keeps the folder in use, so it has to end before the folder is removed.
        FindClose(hFind);
    }
    RemoveDirectoryA(strPath.c_str());
}

// PNG wants the most significant byte first: 150 is appended as 00 00 00 96.
void AppendBe32(std::string& str, unsigned int n) {
    str += static_cast<char>(n >> 24);
    str += static_cast<char>(n >> 16);
    str += static_cast<char>(n >> 8);
    str += static_cast<char>(n);
}

// The length counts the data alone, while the CRC covers type and data, hence the joined strBody.
// IEND has no data: its length is 0 and its CRC covers just the four letters.
void AppendChunk(std::string& strPng, const char* pszType, const std::string& strData) {
    AppendBe32(strPng, static_cast<unsigned int>(strData.size()));
    std::string strBody = std::string(pszType, 4) + strData;
    strPng += strBody;
    AppendBe32(strPng, static_cast<unsigned int>(
                           crc32(0, reinterpret_cast<const Bytef*>(strBody.data()),
                                 static_cast<uInt>(strBody.size()))));
}

// A plain byte search from the front. Item data lies before the central header, so it must not
// contain the signature looked for. Writing the bound as i + 4 avoids wrapping below zero for
// vectors shorter than four bytes.
size_t FindSignature(const std::vector<char>& vec, const char* pszSig) {
    for (size_t i = 0; i + 4 <= vec.size(); ++i)
        if (memcmp(&vec[i], pszSig, 4) == 0) return i;
    throw std::runtime_error("signature not found");
}

// ZIP fields are little-endian: 1500 (0x5DC) is stored as DC 05 00 00. The checked at() throws
// instead of writing past the end.
void Put32(std::vector<char>& vec, size_t nAt, unsigned int n) {
    for (int i = 0; i < 4; ++i) vec.at(nAt + i) = static_cast<char>(n >> (8 * i));
}

}  // namespace

std::vector<char> MakeZip(const std::vector<ZipItemSpec>& vecItems) {
    CTempDir dir;
    std::string strPath = dir.Sub("make.zip");
    zipFile zf = zipOpen64(strPath.c_str(), APPEND_STATUS_CREATE);
    if (!zf) throw std::runtime_error("zipOpen64 failed");
    for (const ZipItemSpec& item : vecItems) {
        zip_fileinfo zi = {};
        zi.dosDate = 0x58210000;  // 2024-01-01, fixed so archives are reproducible
        // A trailing slash marks a folder item. The empty check must come first, as back() on an
        // empty string is undefined.
        if (!item.strName.empty() && item.strName.back() == '/') zi.external_fa = FILE_ATTRIBUTE_DIRECTORY;
        int method = item.bStored ? 0 : Z_DEFLATED;
        if (zipOpenNewFileInZip64(zf, item.strName.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                  method, item.bStored ? 0 : Z_DEFAULT_COMPRESSION, 0) != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip64 failed");
        if (!item.strData.empty())
            zipWriteInFileInZip(zf, item.strData.data(), static_cast<unsigned>(item.strData.size()));
        zipCloseFileInZip(zf);
    }
    // Closing writes the central directory and the end record, so the file can only be read back
    // as an archive after this.
    zipClose(zf, nullptr);
    std::string strBytes;
    if (!ReadFileBytes(strPath, strBytes)) throw std::runtime_error("cannot read the archive");
    return std::vector<char>(strBytes.begin(), strBytes.end());
}

// Both headers get the same value, so a reader finds no difference between them. Offsets count
// from the signature: with the first local header at 0, offset 22 changes bytes 22 to 25.
void PatchFirstItemField(std::vector<char>& vecZip, size_t nLocalOffset, size_t nCentralOffset,
                         unsigned int nValue) {
    Put32(vecZip, FindSignature(vecZip, "PK\x03\x04") + nLocalOffset, nValue);
    Put32(vecZip, FindSignature(vecZip, "PK\x01\x02") + nCentralOffset, nValue);
}

// Each row is a filter byte plus four bytes per pixel, so 150 x 150 gives 150 * 601 = 90150 raw
// bytes. ARGB is reordered to RGBA: 0xFFE01010 becomes E0 10 10 FF.
std::string MakeSolidPng(int nWidth, int nHeight, DWORD dwArgb) {
    std::string strRaw;
    for (int y = 0; y < nHeight; ++y) {
        strRaw += '\0';  // no filter
        for (int x = 0; x < nWidth; ++x) {
            strRaw += static_cast<char>((dwArgb >> 16) & 0xFF);
            strRaw += static_cast<char>((dwArgb >> 8) & 0xFF);
            strRaw += static_cast<char>(dwArgb & 0xFF);
            strRaw += static_cast<char>(dwArgb >> 24);
        }
    }
    // The bound is the worst case; compress replaces nPacked with the real length, and the resize
    // drops the unused tail.
    uLongf nPacked = compressBound(static_cast<uLong>(strRaw.size()));
    std::string strPacked(nPacked, '\0');
    compress(reinterpret_cast<Bytef*>(&strPacked[0]), &nPacked,
             reinterpret_cast<const Bytef*>(strRaw.data()), static_cast<uLong>(strRaw.size()));
    strPacked.resize(nPacked);

    std::string strHeader;
    AppendBe32(strHeader, static_cast<unsigned int>(nWidth));
    AppendBe32(strHeader, static_cast<unsigned int>(nHeight));
    // The explicit length is needed because the zero bytes would otherwise end the string early.
    strHeader += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    std::string strPng = "\x89PNG\r\n\x1a\n";
    AppendChunk(strPng, "IHDR", strHeader);
    AppendChunk(strPng, "IDAT", strPacked);
    AppendChunk(strPng, "IEND", std::string());
    return strPng;
}

// The 24 bytes are signature 8, chunk length 4, type 4, width 4 and height 4, so the last read, at
// index 23, is covered. On false the outputs stay untouched.
bool PngSize(const std::vector<char>& vecPng, int& nWidth, int& nHeight) {
    if (vecPng.size() < 24 || memcmp(vecPng.data(), "\x89PNG\r\n\x1a\n", 8) != 0 ||
        memcmp(&vecPng[12], "IHDR", 4) != 0)
        return false;
    auto be32 = [&](size_t at) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the
        // higher bits.
        return (static_cast<unsigned char>(vecPng[at]) << 24) |
               (static_cast<unsigned char>(vecPng[at + 1]) << 16) |
               (static_cast<unsigned char>(vecPng[at + 2]) << 8) |
               static_cast<unsigned char>(vecPng[at + 3]);
    };
    nWidth = static_cast<int>(be32(16));
    nHeight = static_cast<int>(be32(20));
    return true;
}

// The process ID keeps parallel test programs apart and the counter keeps objects apart.
// CreateDirectoryA fails if the name exists, for instance left over from an earlier process with
// the same ID, and the next number is tried.
CTempDir::CTempDir() {
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    static LONG s_nCounter = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string strPath = std::string(szTemp) + "ktk" + std::to_string(GetCurrentProcessId()) +
                              "_" + std::to_string(InterlockedIncrement(&s_nCounter));
        if (CreateDirectoryA(strPath.c_str(), nullptr)) {
            m_strPath = strPath;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// The constructor either sets the path or throws, and then no destructor runs. An empty path here
// would make RemoveTree start at the root of the drive.
CTempDir::~CTempDir() { RemoveTree(m_strPath); }

bool WriteFileBytes(const std::string& strPath, const std::string& strData) {
    CAutoHandle hFile(CreateFileA(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile.IsValid()) return false;
    DWORD dwWritten = 0;
    return WriteFile(hFile.Get(), strData.data(), static_cast<DWORD>(strData.size()), &dwWritten,
                     nullptr) &&
           dwWritten == strData.size();
}

// An empty file succeeds with an empty string and skips ReadFile. When the file cannot be opened,
// strData keeps its old content.
bool ReadFileBytes(const std::string& strPath, std::string& strData) {
    CAutoHandle hFile(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile.IsValid()) return false;
    DWORD dwSize = GetFileSize(hFile.Get(), nullptr);
    strData.assign(dwSize, '\0');
    DWORD dwRead = 0;
    return dwSize == 0 ||
           (ReadFile(hFile.Get(), &strData[0], dwSize, &dwRead, nullptr) && dwRead == dwSize);
}

bool FileExists(const std::string& strPath) {
    DWORD dw = GetFileAttributesA(strPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && !(dw & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& strPath) {
    DWORD dw = GetFileAttributesA(strPath.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first check a missing path would
    // count as a folder.
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<char> SkinPackageBytes() {
    HMODULE hModule = GetModuleHandleA(nullptr);
    HRSRC hRes = FindResourceA(hModule, MAKEINTRESOURCEA(104), "ZIPRES");
    if (!hRes) return {};
    HGLOBAL hData = LoadResource(hModule, hRes);
    DWORD dwSize = SizeofResource(hModule, hRes);
    const char* p = hData ? static_cast<const char*>(LockResource(hData)) : nullptr;
    if (!p || dwSize == 0) return {};
    return std::vector<char>(p, p + dwSize);
}

bool UseSkinPackageFromResources() {
    CPaintManagerUI::SetInstance(GetModuleHandleA(nullptr));
    HMODULE hModule = CPaintManagerUI::GetResourceDll();
    HRSRC hRes = FindResourceA(hModule, MAKEINTRESOURCEA(104), "ZIPRES");
    if (!hRes) return false;
    HGLOBAL hData = LoadResource(hModule, hRes);
    DWORD dwSize = SizeofResource(hModule, hRes);
    if (!hData || dwSize == 0) return false;
    CPaintManagerUI::SetResourceType(UILIB_ZIPRESOURCE);
    // Resource memory stays mapped as long as its module is loaded, so the pointer needs no copy
    // and no release here.
    CPaintManagerUI::SetResourceZip(LockResource(hData), dwSize, build::kSkinPassword);
    return CPaintManagerUI::HasResourceZip();
}

}  // namespace toolkit_test
