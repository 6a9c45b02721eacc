#include "local/SupportLog.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "local/Crypto.h"

namespace supportlog {
namespace {

std::mutex g_mutex;
HANDLE g_hFile = INVALID_HANDLE_VALUE;
unsigned long long g_nSize = 0;  // of the file, as far as this process knows

std::string Timestamp() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return sz;
}

void WriteLine(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_hFile == INVALID_HANDLE_VALUE) return;
    // One run never grows the file past twice its bound, whatever happens.
    if (g_nSize + strLine.size() > 2ull * kMaxBytes) return;
    DWORD dwWritten = 0;
    WriteFile(g_hFile, strLine.data(), static_cast<DWORD>(strLine.size()), &dwWritten, nullptr);
    g_nSize += dwWritten;
}

}  // namespace

void Open(const std::string& strFolder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_hFile != INVALID_HANDLE_VALUE) CloseHandle(g_hFile);
    g_hFile = INVALID_HANDLE_VALUE;
    CreateDirectoryA(strFolder.c_str(), nullptr);
    const std::string strPath = strFolder + "\\" + kFileName;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &data) &&
        (data.nFileSizeHigh != 0 || data.nFileSizeLow >= kMaxBytes))
        MoveFileExA(strPath.c_str(), (strPath + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    // Appends only, so two writers (a second start) never overwrite each
    // other's lines; readers (Notepad, support tools) may open it meanwhile.
    g_hFile = CreateFileA(strPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size = {};
    g_nSize = g_hFile != INVALID_HANDLE_VALUE && GetFileSizeEx(g_hFile, &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
}

void Close() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_hFile != INVALID_HANDLE_VALUE) CloseHandle(g_hFile);
    g_hFile = INVALID_HANDLE_VALUE;
}

std::string FormatValue(const std::string& strUtf8) {
    bool bQuote = strUtf8.empty();
    std::string strOut;
    for (char ch : strUtf8) {
        const unsigned char uch = static_cast<unsigned char>(ch);
        if (uch < 0x20 || uch == 0x7F) {
            strOut += ' ';
            bQuote = true;
        } else if (ch == '"' || ch == '\\') {
            strOut += '\\';
            strOut += ch;
            bQuote = true;
        } else {
            if (ch == ' ' || ch == '=') bQuote = true;
            strOut += ch;
        }
    }
    return bQuote ? "\"" + strOut + "\"" : strOut;
}

void SplitUrlForLog(const std::string& strUrl, std::string& strHost, std::string& strPath) {
    std::string strRest = strUrl;
    const size_t nScheme = strRest.find("://");
    if (nScheme != std::string::npos) strRest = strRest.substr(nScheme + 3);
    // Never a credential: "user:password@host" keeps only the host. Done
    // before the split, since a password (a proxy's, typed into Windows'
    // settings) may hold "/", "?" or "#" itself. An "@" in a path makes
    // the line say less of the URL, never more.
    const size_t nAt = strRest.rfind('@');
    if (nAt != std::string::npos) strRest = strRest.substr(nAt + 1);
    const size_t nEnd = strRest.find_first_of("?#");
    if (nEnd != std::string::npos) strRest.resize(nEnd);
    const size_t nSlash = strRest.find('/');
    strHost = strRest.substr(0, nSlash);
    strPath = nSlash == std::string::npos ? "/" : strRest.substr(nSlash);
}

CLine::CLine(const char* pszEvent) : m_strText(Timestamp() + " " + pszEvent) {}

CLine::~CLine() {
    try {
        m_strText += "\r\n";
        WriteLine(m_strText);
    } catch (...) {
        // a line lost to memory is only a line lost
    }
}

CLine& CLine::Add(const char* pszKey, const std::string& strValue) { return AddUtf8(pszKey, AnsiToUtf8(strValue)); }

CLine& CLine::AddUtf8(const char* pszKey, const std::string& strValue) {
    m_strText += ' ';
    m_strText += pszKey;
    m_strText += '=';
    m_strText += FormatValue(strValue);
    return *this;
}

CLine& CLine::Add(const char* pszKey, long long nValue) { return AddUtf8(pszKey, std::to_string(nValue)); }

}  // namespace supportlog
