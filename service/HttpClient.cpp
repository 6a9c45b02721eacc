#include "service/HttpClient.h"

#include "service/SystemProxy.h"
#include "service/WindowsRoots.h"
#include "local/RunTrace.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace {

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/75.0.3770.100 Safari/537.36";

// "bytes a-b/T" -> a, b, T. False for anything else ("*/T" included).
bool ParseContentRange(const std::string& strValue, unsigned long long& nFirst, unsigned long long& nLast,
                       unsigned long long& nTotal) {
    const char* p = strValue.c_str();
    while (*p == ' ') ++p;
    if (_strnicmp(p, "bytes", 5) != 0) return false;
    p += 5;
    while (*p == ' ') ++p;
    char* pEnd = nullptr;
    if (*p < '0' || *p > '9') return false;
    nFirst = std::strtoull(p, &pEnd, 10);
    if (*pEnd != '-') return false;
    p = pEnd + 1;
    if (*p < '0' || *p > '9') return false;
    nLast = std::strtoull(p, &pEnd, 10);
    if (*pEnd != '/') return false;
    p = pEnd + 1;
    if (*p < '0' || *p > '9') return false;
    nTotal = std::strtoull(p, &pEnd, 10);
    while (*pEnd == ' ' || *pEnd == '\r' || *pEnd == '\n') ++pEnd;
    return *pEnd == '\0' && nFirst <= nLast && nLast < nTotal;
}

// The value of a header line "Name: value\r\n" when its name is pszName.
bool HeaderValue(const std::string& strLine, const char* pszName, std::string& strValue) {
    const size_t nName = std::strlen(pszName);
    if (strLine.size() <= nName || _strnicmp(strLine.c_str(), pszName, nName) != 0 || strLine[nName] != ':')
        return false;
    size_t nStart = nName + 1;
    while (nStart < strLine.size() && (strLine[nStart] == ' ' || strLine[nStart] == '\t')) ++nStart;
    size_t nEnd = strLine.size();
    while (nEnd > nStart && (strLine[nEnd - 1] == '\r' || strLine[nEnd - 1] == '\n' || strLine[nEnd - 1] == ' '))
        --nEnd;
    strValue = strLine.substr(nStart, nEnd - nStart);
    return true;
}

}  // namespace

RangeAnswer JudgeRangeAnswer(long nStatus, const std::string& strContentRange, const DownloadResume* pResume) {
    const bool bResuming = pResume != nullptr && pResume->nOffset > 0;
    if (nStatus == 200) return RangeAnswer::kWhole;
    if (nStatus == 206) {
        unsigned long long nFirst = 0, nLast = 0, nTotal = 0;
        if (bResuming && ParseContentRange(strContentRange, nFirst, nLast, nTotal) && nFirst == pResume->nOffset &&
            nTotal == pResume->nTotal && nLast + 1 == nTotal)
            return RangeAnswer::kAppend;
        return RangeAnswer::kRefused;
    }
    if (!bResuming) return RangeAnswer::kWhole;  // an error page, written as it is
    // An error page must not replace what the partial holds.
    return nStatus == 416 ? RangeAnswer::kRefused : RangeAnswer::kIgnore;
}

CHttpClient::CHttpClient() : m_pCurl(curl_easy_init()) {
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_USERAGENT, kDefaultUserAgent);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CHttpClient::HeaderCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    // Trust exactly what Windows trusts: OpenSSL finds the certificate
    // authorities in the system store as it needs them (WindowsRoots.h), so
    // no CA file has to ship with us.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &UseWindowsRootsOnDemand);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
}

CHttpClient::~CHttpClient() {
    m_pHeaders.reset();
    m_pCurl.reset();
    CloseDownloadFile();
}

bool CHttpClient::SetUserAgent(const char* lpUserAgent) {
    if (lpUserAgent == nullptr || *lpUserAgent == '\0') return false;
    m_nLastCode = curl_easy_setopt(m_pCurl.get(), CURLOPT_USERAGENT, lpUserAgent);
    return m_nLastCode == CURLE_OK;
}

bool CHttpClient::SetFormContentType() {
    curl_slist* pList =
        curl_slist_append(m_pHeaders.get(), "Content-Type: application/x-www-form-urlencoded");
    if (pList == nullptr) return false;  // the old list is still intact and owned
    m_pHeaders.release();
    m_pHeaders.reset(pList);
    m_nLastCode = curl_easy_setopt(m_pCurl.get(), CURLOPT_HTTPHEADER, m_pHeaders.get());
    return m_nLastCode == CURLE_OK;
}

void CHttpClient::SetTimeout(long nSeconds) {
    // One budget for the whole request, proxy discovery, routes and retries
    // included (Perform); libcurl gets what is left of it per attempt.
    m_nTimeoutMs = nSeconds > 0 ? nSeconds * 1000 : 0;
    m_nLastCode = CURLE_OK;
}

void CHttpClient::SetConnectTimeout(long nSeconds) {
    m_nLastCode = curl_easy_setopt(m_pCurl.get(), CURLOPT_CONNECTTIMEOUT, nSeconds);
}

void CHttpClient::SetSecureTransport() {
    // Do NOT turn these off: without peer verification anyone between the
    // user and the service could answer the query and hand us packages to
    // install; without host verification any valid certificate would do.
    curl_easy_setopt(m_pCurl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_pCurl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
}

long CHttpClient::GetResponseCode() const {
    long nCode = 0;
    curl_easy_getinfo(m_pCurl.get(), CURLINFO_RESPONSE_CODE, &nCode);
    return nCode;
}

bool CHttpClient::Finished() const { return m_nLastCode == CURLE_OK && GetResponseCode() == 200; }

bool CHttpClient::Post(const char* lpUrl, const char* lpData, long* pnHeaderSize) {
    assert(lpData != NULL);
    if (lpData == nullptr) return false;
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_HEADER, 1L);
    // The body is read through ReadCallback, which cannot be rewound:
    // libcurl then never sends the query again by itself (as it would on a
    // kept connection that closed without an answer) — the service may
    // already have it. Perform decides alone, and only sends it again when
    // it never left.
    m_pPostData = m_pPostStart = lpData;
    m_nPostLeft = std::strlen(lpData);
    m_bPostAnswered = false;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &CHttpClient::ReadCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &CHttpClient::SeekCallback);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_nPostLeft));
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    SetSecureTransport();
    m_nRequestType = kRequestPost;
    m_strResponse.clear();
    m_bTooLarge = false;
    m_nLastCode = Perform(lpUrl, [this, lpData] {
        m_strResponse.clear();
        m_pPostData = lpData;
        m_nPostLeft = std::strlen(lpData);
        m_bPostAnswered = false;
    });
    if (pnHeaderSize != nullptr) {
        long nHeaderSize = 0;
        curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &nHeaderSize);
        *pnHeaderSize = nHeaderSize;
    }
    return Finished();
}

bool CHttpClient::Get(const char* lpUrl) {
    assert(lpUrl != NULL);
    if (lpUrl == nullptr) return false;
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    SetSecureTransport();
    m_nRequestType = kRequestGet;
    m_strResponse.clear();
    m_bTooLarge = false;
    m_nLastCode = Perform(lpUrl, [this] { m_strResponse.clear(); });
    return Finished();
}

bool CHttpClient::GetSmall(const char* lpUrl, size_t nMaxBytes, long nSeconds) {
    if (lpUrl == nullptr) return false;
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // The bytes as the server keeps them, so the cap counts what is kept.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_RANGE, static_cast<const char*>(nullptr));
    SetSecureTransport();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // For the cancel flag: a closed window ends this request too.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CHttpClient::ProgressCallback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    m_nRequestType = kRequestGet;
    m_strResponse.clear();
    m_bTooLarge = false;
    const long nSavedTimeoutMs = m_nTimeoutMs;
    m_nTimeoutMs = nSeconds > 0 ? nSeconds * 1000 : 0;
    m_nMaxResponse = nMaxBytes;
    m_nLastCode = Perform(lpUrl, [this] {
        m_strResponse.clear();
        m_bTooLarge = false;
    });
    m_nMaxResponse = kMaxResponseSize;
    m_nTimeoutMs = nSavedTimeoutMs;
    return Finished();
}

bool CHttpClient::DownloadToFile(const char* lpUrl, const char* lpFile, const DownloadResume* pResume) {
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    CloseDownloadFile();  // never leak the handle of an earlier download
    const bool bResuming = pResume != nullptr && pResume->nOffset > 0;
    m_pResume = bResuming ? pResume : nullptr;
    m_download = DownloadHeaders();
    m_strContentRange.clear();
    m_bLocationSeen = false;
    m_bBodyStarted = false;
    m_bTooLarge = false;
    m_nFileBytes = 0;
    m_nFileBase = 0;
    m_bodyMode = RangeAnswer::kWhole;
    if (!bResuming) DeleteFileA(lpFile);
    m_hFile = CreateFileA(lpFile, GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_READ, nullptr,
                          bResuming ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile != INVALID_HANDLE_VALUE) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // The bytes as the server keeps them: a compressed transfer would
        // neither match the announced length nor allow a range.
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CHttpClient::ProgressCallback);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        SetSecureTransport();
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        m_pRangeHeaders.reset();
        if (bResuming) {
            // "If-Range": the server sends the rest only of the very file the
            // partial came from; a changed file comes whole (200).
            curl_easy_setopt(c, CURLOPT_RANGE, (std::to_string(pResume->nOffset) + "-").c_str());
            curl_slist* pList = nullptr;
            for (const curl_slist* p = m_pHeaders.get(); p != nullptr; p = p->next)
                pList = curl_slist_append(pList, p->data);
            pList = curl_slist_append(pList, ("If-Range: " + pResume->strValidator).c_str());
            m_pRangeHeaders.reset(pList);
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, pList);
        } else {
            curl_easy_setopt(c, CURLOPT_RANGE, static_cast<const char*>(nullptr));
            if (m_onDownloadData) m_onDownloadData(nullptr, 0);
        }
        // A server that stops sending would otherwise hold the updater
        // forever: below 1 byte/s for a whole minute counts as failed.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, m_nStallSeconds);
        m_nRequestType = kRequestFile;
        m_nLastCode = Perform(lpUrl, [this] {
            // The request goes again from its start: the partial as it was.
            m_download = DownloadHeaders();
            m_strContentRange.clear();
            m_bLocationSeen = false;
            m_bBodyStarted = false;
            if (m_pResume == nullptr) {
                SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN);
                SetEndOfFile(m_hFile);
                if (m_onDownloadData) m_onDownloadData(nullptr, 0);
            }
        });
        if (runtrace::Enabled()) {
            curl_off_t nMicros = 0;
            curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &nMicros);
            runtrace::Mark('D', static_cast<unsigned>(nMicros));
        }
        // An answer without a body (a 416, an empty file) is judged too.
        if (m_nLastCode == CURLE_OK && !m_bBodyStarted) StartDownloadBody();
        if (bResuming) {
            curl_easy_setopt(c, CURLOPT_RANGE, static_cast<const char*>(nullptr));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, m_pHeaders.get());
            m_pRangeHeaders.reset();
        }
        m_pResume = nullptr;
        const long nStatus = GetResponseCode();
        if (m_nLastCode == CURLE_OK && (nStatus == 200 || (nStatus == 206 && m_download.bAppended))) return true;
    }
    m_pResume = nullptr;
    if (m_pCallback != nullptr && !m_bQuietFailures) m_pCallback->OnProgress(lpUrl, -1.0, -1.0);
    return false;
}

bool CHttpClient::StartDownloadBody() {
    m_bBodyStarted = true;
    m_download.nStatus = GetResponseCode();
    m_bodyMode = JudgeRangeAnswer(m_download.nStatus, m_strContentRange, m_pResume);
    if (m_bodyMode == RangeAnswer::kRefused) {
        m_download.bRangeRefused = true;
        return false;
    }
    if (m_bodyMode == RangeAnswer::kAppend) {
        unsigned long long nFirst = 0, nLast = 0, nTotal = 0;
        ParseContentRange(m_strContentRange, nFirst, nLast, nTotal);
        m_download.nTotal = static_cast<long long>(nTotal);
        m_download.bAppended = true;
        m_nFileBase = m_pResume->nOffset;
        // Anything beyond the offset (a write cut in the middle) goes.
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(m_pResume->nOffset);
        if (!SetFilePointerEx(m_hFile, at, nullptr, FILE_BEGIN) || !SetEndOfFile(m_hFile)) return false;
    } else if (m_bodyMode == RangeAnswer::kWhole) {
        curl_off_t nLength = -1;
        curl_easy_getinfo(m_pCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength);
        m_download.nTotal = nLength;
        if (m_pResume != nullptr) {
            // The server sent the whole file: the partial starts over.
            SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN);
            SetEndOfFile(m_hFile);
            if (m_onDownloadData) m_onDownloadData(nullptr, 0);
        }
    }
    if (m_onDownloadHeaders && m_bodyMode != RangeAnswer::kIgnore &&
        (m_download.nStatus == 200 || m_download.nStatus == 206)) {
        try {
            m_onDownloadHeaders(m_download);
        } catch (...) {
            // only the note about the partial is lost
        }
    }
    return true;
}

CURLcode CHttpClient::Perform(const char* lpUrl, const std::function<void()>& restart) {
    CURL* c = m_pCurl.get();
    const ULONGLONG ullDeadline = m_nTimeoutMs > 0 ? GetTickCount64() + static_cast<ULONGLONG>(m_nTimeoutMs) : 0;
    // No limit for a request without one, whatever an earlier request on
    // this handle had (a download must not inherit a statement's 10 s).
    if (ullDeadline == 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    CURLcode rc = PerformWithSystemProxy(c, lpUrl, restart, ullDeadline);
    if (!FailedBeforeAnswerOnKeptConnection(rc)) return rc;
    // The request never reached a server that could answer it: once more,
    // from the start, on a connection of its own.
    restart();
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = PerformWithSystemProxy(c, lpUrl, restart, ullDeadline);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 0L);
    return rc;
}

bool CHttpClient::FailedBeforeAnswerOnKeptConnection(CURLcode rc) const {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:  // stray bytes taken for an HTTP/0.9 answer
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            break;
        default:
            return false;  // a timeout is never repeated: that would double the limit
    }
    long nConnects = -1, nStatus = -1, nRequestSize = -1;
    curl_easy_getinfo(m_pCurl.get(), CURLINFO_NUM_CONNECTS, &nConnects);
    curl_easy_getinfo(m_pCurl.get(), CURLINFO_RESPONSE_CODE, &nStatus);
    if (nConnects != 0 || nStatus != 0) return false;
    // The query is sent once: once any of it was written, the service may
    // have it, and a service that refuses replays would answer a second one
    // with an error. Requests that only read (GET) may go again.
    if (m_nRequestType == kRequestPost) {
        curl_easy_getinfo(m_pCurl.get(), CURLINFO_REQUEST_SIZE, &nRequestSize);
        return nRequestSize == 0;
    }
    return true;
}

void CHttpClient::CloseDownloadFile() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

size_t CHttpClient::WriteCallback(char* pData, size_t nSize, size_t nCount, void* pUser) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    const size_t n = nSize * nCount;
    switch (pThis->m_nRequestType) {
        case kRequestFile: {
            if (pThis->m_hFile == INVALID_HANDLE_VALUE) return 0;
            if (!pThis->m_bBodyStarted && !pThis->StartDownloadBody()) return 0;
            if (pThis->m_bodyMode == RangeAnswer::kIgnore) return n;  // an error page; the partial stays
            const unsigned long long nInFile = pThis->m_nFileBase + pThis->m_nFileBytes;
            if (pThis->m_nMaxDownloadBytes != 0 &&
                (nInFile > pThis->m_nMaxDownloadBytes || n > pThis->m_nMaxDownloadBytes - nInFile)) {
                pThis->m_bTooLarge = true;
                return 0;
            }
            DWORD dwWritten = 0;
            // libcurl hands at most CURL_MAX_WRITE_SIZE bytes per call, so n fits a DWORD.
            if (!WriteFile(pThis->m_hFile, pData, static_cast<DWORD>(n), &dwWritten, nullptr)) return 0;
            pThis->m_nFileBytes += dwWritten;
            if (pThis->m_onDownloadData) pThis->m_onDownloadData(pData, dwWritten);
            return dwWritten;
        }
        case kRequestPost:
        case kRequestGet:
            // Returning less than n ends the transfer with a write error: an
            // answer we cannot hold becomes a failed request, never a crash
            // (no exception may cross back into libcurl).
            if (n > pThis->m_nMaxResponse - pThis->m_strResponse.size()) {
                pThis->m_bTooLarge = true;
                return 0;
            }
            try {
                pThis->m_strResponse.append(pData, n);
            } catch (const std::bad_alloc&) {
                return 0;
            }
            return n;
        default:
            return 0;
    }
}

size_t CHttpClient::HeaderCallback(char* pData, size_t nSize, size_t nCount, void* pUser) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    const size_t n = nSize * nCount;
    if (pThis->m_nRequestType == kRequestPost && n >= 5 && std::memcmp(pData, "HTTP/", 5) == 0)
        pThis->m_bPostAnswered = true;
    if (pThis->m_nRequestType != kRequestFile) return n;
    try {
        const std::string strLine(pData, n);
        std::string strValue;
        if (strLine.compare(0, 5, "HTTP/") == 0) {
            // A new response (after a redirect, or a proxy's CONNECT answer):
            // only the headers of the final one count.
            const long long nTotal = pThis->m_download.nTotal;
            pThis->m_download = DownloadHeaders();
            pThis->m_download.nTotal = nTotal;
            pThis->m_strContentRange.clear();
            pThis->m_bLocationSeen = false;
        } else if (HeaderValue(strLine, "ETag", strValue)) {
            pThis->m_download.strEtag = strValue;
        } else if (HeaderValue(strLine, "Last-Modified", strValue)) {
            pThis->m_download.strLastModified = strValue;
        } else if (HeaderValue(strLine, "Content-Range", strValue)) {
            pThis->m_strContentRange = strValue;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

size_t CHttpClient::ReadCallback(char* pBuffer, size_t nSize, size_t nCount, void* pUser) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    const size_t n = nSize * nCount < pThis->m_nPostLeft ? nSize * nCount : pThis->m_nPostLeft;
    if (n > 0) std::memcpy(pBuffer, pThis->m_pPostData, n);
    pThis->m_pPostData += n;
    pThis->m_nPostLeft -= n;
    return n;
}

int CHttpClient::SeekCallback(void* pUser, curl_off_t nOffset, int nOrigin) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    // libcurl reads the body again for two reasons: a redirect that keeps
    // the POST (the service answered; the new address gets it), and a kept
    // connection that closed without any answer — there the request may
    // have reached the service, so the body is not to be had again.
    if (!pThis->m_bPostAnswered || nOrigin != SEEK_SET || nOffset != 0) return CURL_SEEKFUNC_CANTSEEK;
    pThis->m_nPostLeft += static_cast<size_t>(pThis->m_pPostData - pThis->m_pPostStart);
    pThis->m_pPostData = pThis->m_pPostStart;
    return CURL_SEEKFUNC_OK;
}

int CHttpClient::ProgressCallback(void* pUser, curl_off_t dlTotal, curl_off_t dlNow,
                                  curl_off_t /*ulTotal*/, curl_off_t /*ulNow*/) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    if (pThis->m_pCancel != nullptr && pThis->m_pCancel->load()) return 1;  // ends the transfer
    if (pThis->m_nRequestType == kRequestFile && pThis->m_pResume != nullptr) {
        // A resumed file's bar goes on from where the partial ends; until
        // the answer is judged nothing is shown (it might start over).
        if (!pThis->m_bBodyStarted || pThis->m_bodyMode == RangeAnswer::kIgnore) return 0;
        if (pThis->m_bodyMode == RangeAnswer::kAppend && dlTotal > 0) {
            const curl_off_t nOffset = static_cast<curl_off_t>(pThis->m_pResume->nOffset);
            dlTotal += nOffset;
            dlNow += nOffset;
        }
    }
    // Only a download's progress is shown; a small request (a statement)
    // between two packages must not move the bar.
    if (pThis->m_pCallback != nullptr && pThis->m_nRequestType == kRequestFile) {
        try {
            pThis->m_pCallback->OnProgress(pThis->m_pCallbackTag, static_cast<double>(dlTotal),
                                           static_cast<double>(dlNow));
        } catch (...) {
            // a report that fails is only a missed report; never unwind into libcurl
        }
    }
    return 0;  // never cancels the transfer
}
