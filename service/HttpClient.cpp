#include "service/HttpClient.h"

#include "service/SystemProxy.h"

#include <cassert>
#include <cstring>
#include <functional>
#include <new>

namespace {

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/75.0.3770.100 Safari/537.36";

}  // namespace

CHttpClient::CHttpClient() : m_pCurl(curl_easy_init()) {
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_USERAGENT, kDefaultUserAgent);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // Trust exactly what Windows trusts: OpenSSL gets the certificate
    // authorities of the system store, so no CA file has to ship with us.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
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
    m_nLastCode = curl_easy_setopt(m_pCurl.get(), CURLOPT_TIMEOUT, nSeconds);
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

long long CHttpClient::GetAnnouncedSize() const {
    curl_off_t nLength = -1;
    if (curl_easy_getinfo(m_pCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) != CURLE_OK) return -1;
    return nLength;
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
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, lpData);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(lpData)));
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    SetSecureTransport();
    m_nRequestType = kRequestPost;
    m_strResponse.clear();
    m_nLastCode = Perform(lpUrl, [this] { m_strResponse.clear(); });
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
    m_nLastCode = Perform(lpUrl, [this] { m_strResponse.clear(); });
    return Finished();
}

bool CHttpClient::DownloadToFile(const char* lpUrl, const char* lpFile) {
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_URL, lpUrl);
    CloseDownloadFile();  // never leak the handle of an earlier download
    DeleteFileA(lpFile);
    m_hFile = CreateFileA(lpFile, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile != INVALID_HANDLE_VALUE) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CHttpClient::ProgressCallback);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        SetSecureTransport();
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        if (m_onDownloadData) m_onDownloadData(nullptr, 0);
        // A server that stops sending would otherwise hold the updater
        // forever: below 1 byte/s for a whole minute counts as failed.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, m_nStallSeconds);
        m_nRequestType = kRequestFile;
        m_nLastCode = Perform(lpUrl, [this] {
            SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN);
            SetEndOfFile(m_hFile);
            if (m_onDownloadData) m_onDownloadData(nullptr, 0);
        });
        if (Finished()) return true;
    }
    if (m_pCallback != nullptr) m_pCallback->OnProgress(lpUrl, -1.0, -1.0);
    return false;
}

CURLcode CHttpClient::Perform(const char* lpUrl, const std::function<void()>& restart) {
    CURL* c = m_pCurl.get();
    CURLcode rc = PerformWithSystemProxy(c, lpUrl, restart);
    if (!FailedBeforeAnswerOnKeptConnection(rc)) return rc;
    // The request never reached a server that could answer it: once more,
    // from the start, on a connection of its own.
    restart();
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = PerformWithSystemProxy(c, lpUrl, restart);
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
    long nConnects = -1, nStatus = -1;
    curl_easy_getinfo(m_pCurl.get(), CURLINFO_NUM_CONNECTS, &nConnects);
    curl_easy_getinfo(m_pCurl.get(), CURLINFO_RESPONSE_CODE, &nStatus);
    return nConnects == 0 && nStatus == 0;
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
            DWORD dwWritten = 0;
            // libcurl hands at most CURL_MAX_WRITE_SIZE bytes per call, so n fits a DWORD.
            if (!WriteFile(pThis->m_hFile, pData, static_cast<DWORD>(n), &dwWritten, nullptr)) return 0;
            if (pThis->m_onDownloadData) pThis->m_onDownloadData(pData, dwWritten);
            return dwWritten;
        }
        case kRequestPost:
        case kRequestGet:
            // Returning less than n ends the transfer with a write error: an
            // answer we cannot hold becomes a failed request, never a crash
            // (no exception may cross back into libcurl).
            if (n > kMaxResponseSize - pThis->m_strResponse.size()) return 0;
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

int CHttpClient::ProgressCallback(void* pUser, curl_off_t dlTotal, curl_off_t dlNow,
                                  curl_off_t /*ulTotal*/, curl_off_t /*ulNow*/) {
    CHttpClient* pThis = static_cast<CHttpClient*>(pUser);
    if (pThis->m_pCallback != nullptr) {
        try {
            pThis->m_pCallback->OnProgress(pThis->m_pCallbackTag, static_cast<double>(dlTotal),
                                           static_cast<double>(dlNow));
        } catch (...) {
            // a report that fails is only a missed report; never unwind into libcurl
        }
    }
    return 0;  // never cancels the transfer
}
