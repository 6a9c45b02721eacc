// Fixtures shared by the toolkit tests: small archives and pictures made on
// the spot, a temporary folder, and the skin package of the test program.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace toolkit_test {

struct ZipItemSpec {
    std::string strName;
    std::string strData;
    bool bStored = false;  // stored instead of deflated
};

// A ZIP archive with these items, in this order (minizip's writer).
std::vector<char> MakeZip(const std::vector<ZipItemSpec>& vecItems);

// Overwrites a 32-bit field of the first item's local and central headers
// (offsets inside the records), to make archives that lie.
void PatchFirstItemField(std::vector<char>& vecZip, size_t nLocalOffset, size_t nCentralOffset,
                         unsigned int nValue);
constexpr size_t kLocalCrc = 14, kCentralCrc = 16;
constexpr size_t kLocalUncompressed = 22, kCentralUncompressed = 24;

// A PNG of one ARGB colour.
std::string MakeSolidPng(int nWidth, int nHeight, DWORD dwArgb);
// Width and height from a PNG's header; false when it is no PNG.
bool PngSize(const std::vector<char>& vecPng, int& nWidth, int& nHeight);

// A fresh folder under the temporary folder, removed with its contents.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_strPath; }  // no trailing backslash
    std::string Sub(const std::string& strRel) const { return m_strPath + "\\" + strRel; }

private:
    std::string m_strPath;
};

bool WriteFileBytes(const std::string& strPath, const std::string& strData);
bool ReadFileBytes(const std::string& strPath, std::string& strData);
bool FileExists(const std::string& strPath);
bool FolderExists(const std::string& strPath);

// Hands the program's own ZIPRES 104 resource (the real skin package) to the
// toolkit, as the updater's start-up does. False when the program has none.
bool UseSkinPackageFromResources();

// The bytes of the program's skin package resource.
std::vector<char> SkinPackageBytes();

}  // namespace toolkit_test
