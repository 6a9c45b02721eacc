#include "install/PartialDownload.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "install/WorkNames.h"
#include "local/DurableFile.h"

namespace {

constexpr const char* kPartSuffix = ".part";
constexpr const char* kInfoSuffix = ".part.info";
constexpr const char* kDeltaSuffix = ".part.delta";  // a delta being fetched (Download.cpp)
// Where a package whose name fails the work folder's rule is downloaded: it
// has no name of its own there, so nothing of it is kept to resume (no
// "<name>_<md5>" partial is called so: those hold "_" and 32 hex digits).
constexpr const char* kUnnamedPartial = "unnamed.part";

bool EndsWith(const std::string& s, const char* pszSuffix) {
    const size_t n = std::strlen(pszSuffix);
    return s.size() >= n && _stricmp(s.c_str() + s.size() - n, pszSuffix) == 0;
}

}  // namespace

std::string PartialPathFor(const std::string& strWorkDir, const std::string& strName, const std::string& strMd5) {
    const std::string strFile = strName + "_" + strMd5 + kPartSuffix;
    return strWorkDir + "\\" + (IsWorkFileName(strFile) ? strFile : std::string(kUnnamedPartial));
}

bool IsResumablePartial(const std::string& strPart) {
    const size_t nSlash = strPart.find_last_of("\\/");
    const std::string strFile = nSlash == std::string::npos ? strPart : strPart.substr(nSlash + 1);
    return _stricmp(strFile.c_str(), kUnnamedPartial) != 0;
}

std::string FormatPartialInfo(const DownloadHeaders& headers) {
    std::string strText;
    // A header value never holds a line break (libcurl splits lines), but
    // one of ours must not be able to add a line either.
    auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', ' ');
        std::replace(s.begin(), s.end(), '\r', ' ');
        std::replace(s.begin(), s.end(), '\t', ' ');
        return s;
    };
    if (!headers.strEtag.empty()) strText += "etag\t" + clean(headers.strEtag) + "\n";
    if (!headers.strLastModified.empty()) strText += "last-modified\t" + clean(headers.strLastModified) + "\n";
    if (headers.nTotal >= 0) strText += "length\t" + std::to_string(headers.nTotal) + "\n";
    return strText;
}

bool LoadResume(const std::string& strPart, DownloadResume& resume) {
    resume = DownloadResume();
    if (!IsResumablePartial(strPart)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExA(strPart.c_str(), GetFileExInfoStandard, &data)) return false;
    const unsigned long long nSize = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    std::string strText;
    // What the server said of the file is a few short lines; anything
    // longer is not ours.
    if (nSize == 0 || durable::ReadSmallFile(strPart + ".info", strText, 4096) != durable::ReadResult::kRead) return false;
    std::string strEtag, strDate;
    unsigned long long nTotal = 0;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        const size_t nTab = strLine.find('\t');
        if (nTab == std::string::npos) continue;
        const std::string strKey = strLine.substr(0, nTab), strValue = strLine.substr(nTab + 1);
        if (strKey == "etag") strEtag = strValue;
        if (strKey == "last-modified") strDate = strValue;
        if (strKey == "length") {
            char* pEnd = nullptr;
            nTotal = std::strtoull(strValue.c_str(), &pEnd, 10);
            if (pEnd == strValue.c_str() || *pEnd != '\0') nTotal = 0;
        }
    }
    // A weak ETag ("W/...") may not stand in If-Range: the date then.
    const std::string strValidator = !strEtag.empty() && strEtag.compare(0, 2, "W/") != 0 ? strEtag : strDate;
    if (strValidator.empty() || nTotal == 0 || nSize >= nTotal) return false;
    resume.nOffset = nSize;
    resume.nTotal = nTotal;
    resume.strValidator = strValidator;
    return true;
}

void WritePartialInfo(const std::string& strPart, const DownloadHeaders& headers) {
    // Written whole or not at all: a cut one would resume against the
    // wrong validator.
    if (!IsResumablePartial(strPart)) return;
    durable::WriteFileAtomically(strPart + ".info", FormatPartialInfo(headers));
}

void DeletePartial(const std::string& strPart) {
    DeleteFileA(strPart.c_str());
    DeleteFileA((strPart + ".info").c_str());
}

void RemoveStalePartials(const std::string& strWorkDir, const std::vector<std::string>& vecKeep) {
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((strWorkDir + "\\*.part*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> vecGone;
    do {
        const std::string strFile = fd.cFileName;
        std::string strPart;
        if (EndsWith(strFile, kDeltaSuffix)) {
            // A delta is never continued: one a run left behind is gone.
            vecGone.push_back(strWorkDir + "\\" + strFile);
            continue;
        }
        if (EndsWith(strFile, kInfoSuffix))
            strPart = strFile.substr(0, strFile.size() - std::strlen(kInfoSuffix)) + kPartSuffix;
        else if (EndsWith(strFile, kPartSuffix))
            strPart = strFile;
        else
            continue;
        const std::string strPath = strWorkDir + "\\" + strPart;
        const bool bKeep = std::any_of(vecKeep.begin(), vecKeep.end(), [&](const std::string& strKeep) {
            return _stricmp(strKeep.c_str(), strPath.c_str()) == 0;
        });
        if (!bKeep) vecGone.push_back(strWorkDir + "\\" + strFile);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    for (const std::string& strPath : vecGone) DeleteFileA(strPath.c_str());
}
