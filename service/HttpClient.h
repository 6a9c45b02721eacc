// The updater's one HTTPS transport: a thin owner of one libcurl easy handle.
//
// One object serves one thread and one request at a time; requests run in
// sequence on the same handle, so options set earlier (User-Agent, headers,
// callback) stay in force. Every certificate is verified against the
// authorities the Windows certificate store trusts. Every request goes
// through the proxy Windows would use for its URL (SystemProxy.h).
#pragma once

#include <windows.h>

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Receives the progress and the failure of DownloadToFile.
class CHttpClientCallback {
public:
    // During a download: pszUrl is the client's m_pCallbackTag, dTotal the
    // announced size (0 until known) and dNow the bytes received. When a
    // download fails: pszUrl is the URL and both numbers are exactly -1.0.
    // Runs on the thread that performs the download. The result is ignored.
    virtual int OnProgress(const char* pszUrl, double dTotal, double dNow) = 0;

protected:
    ~CHttpClientCallback() = default;
};

// Where a download starts from: a partial file of nOffset bytes that the
// server described with strValidator (its ETag, else its Last-Modified date)
// and a total length of nTotal bytes.
struct DownloadResume {
    unsigned long long nOffset = 0;
    std::string strValidator;
    unsigned long long nTotal = 0;
};

// What the server said of a download's file in its final response.
struct DownloadHeaders {
    long nStatus = 0;
    std::string strEtag;
    std::string strLastModified;
    long long nTotal = -1;       // the whole file's length; -1 unknown
    bool bAppended = false;      // a 206 continued the partial file
    bool bRangeRefused = false;  // a resume the server could not serve (416,
                                 // another total, a range not asked for):
                                 // the partial is unusable, fetch it whole
};

// How the answer to a download request is written. A resume asks
// "Range: bytes=N-" with "If-Range": a 206 for exactly that range of the same
// file is appended; a 200 is the whole file (the file starts over); anything
// else leaves the partial as it was and is no usable answer.
enum class RangeAnswer { kAppend, kWhole, kRefused, kIgnore };
RangeAnswer JudgeRangeAnswer(long nStatus, const std::string& strContentRange, const DownloadResume* pResume);

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // False (and no change) for a null or empty text.
    bool SetUserAgent(const char* lpUserAgent);
    // Adds "Content-Type: application/x-www-form-urlencoded" to every later request.
    bool SetFormContentType();
    void SetTimeout(long nSeconds);
    void SetConnectTimeout(long nSeconds);

    // Form POST; m_strResponse receives the headers of every response
    // (redirects and a proxy's answers to CONNECT included) followed by the body; *pnHeaderSize, when given,
    // the length of that header part. `lpData` must stay valid during the
    // call. True only for a finished transfer whose final status is 200.
    bool Post(const char* lpUrl, const char* lpData, long* pnHeaderSize = nullptr);
    // GET of a body into m_strResponse. True only for a final status of 200.
    bool Get(const char* lpUrl);
    // GET of a small file into m_strResponse, over https only (redirects
    // included), within nSeconds for the whole request: at most nMaxBytes
    // are kept, a longer body fails the request (ResponseTooLarge). Nothing
    // is reported to m_pCallback. True only for a final status of 200.
    bool GetSmall(const char* lpUrl, size_t nMaxBytes, long nSeconds);
    bool ResponseTooLarge() const { return m_bTooLarge; }
    // GET streamed into lpFile (replaced). Reports progress to m_pCallback and
    // every failure as (url, -1, -1). The file stays open in m_hFile after the
    // call: the owner closes it with CloseDownloadFile before using the file.
    // Only https is fetched, redirects included: a package reached over
    // plain http could be swapped by anyone on the way, so an http:// URL or
    // a redirect to one fails (CURLE_UNSUPPORTED_PROTOCOL).
    // With pResume (nOffset > 0) the file is kept and continued (see
    // JudgeRangeAnswer); true then also for a 206 that was appended.
    bool DownloadToFile(const char* lpUrl, const char* lpFile, const DownloadResume* pResume = nullptr);
    const DownloadHeaders& GetDownloadHeaders() const { return m_download; }
    // Closes the file of the last download, if one is open.
    void CloseDownloadFile();
    // Seconds without a single received byte after which a download fails.
    void SetStallSeconds(long nSeconds) { m_nStallSeconds = nSeconds; }
    // Uses the connections and caches of a run's share (CHttpShare::Get;
    // null: this client's own). The share must outlive the client.
    void SetShare(CURLSH* pShare) { curl_easy_setopt(m_pCurl.get(), CURLOPT_SHARE, pShare); }

    CURLcode GetLastCode() const { return m_nLastCode; }
    long GetResponseCode() const;
    const std::string& GetResponse() const { return m_strResponse; }

    // Largest answer Get and Post keep in memory; a longer one fails the
    // request instead of exhausting the process's memory.
    static constexpr size_t kMaxResponseSize = 64u << 20;
    // A download that receives nothing for this long is abandoned. There is no
    // limit on the total time of a download that keeps moving.
    static constexpr long kStallSeconds = 60;
    // Redirect chains longer than this fail instead of looping forever.
    static constexpr long kMaxRedirects = 30;

    const char* m_pCallbackTag = nullptr;
    CHttpClientCallback* m_pCallback = nullptr;
    // Sees every piece of a download's body right after it was written, so
    // the file can be checked without reading it again; (nullptr, 0) when the
    // transfer starts over from its first byte. Runs on the downloading
    // thread and must not throw.
    std::function<void(const char*, size_t)> m_onDownloadData;
    // Called once the final response's headers are known and its body is
    // about to be written (before the first byte), on the downloading thread.
    std::function<void(const DownloadHeaders&)> m_onDownloadHeaders;
    // True: a failed download is not reported to m_pCallback; the owner
    // reports once, after its own retries.
    bool m_bQuietFailures = false;
    // A download whose file would grow past this many bytes (what a resume
    // continues counts) fails at that point (ResponseTooLarge); 0: no
    // limit. Set by the owner per file.
    unsigned long long m_nMaxDownloadBytes = 0;
    // When it becomes true (any thread) a running download ends within about
    // a second (CURLE_ABORTED_BY_CALLBACK).
    const std::atomic<bool>* m_pCancel = nullptr;

private:
    enum { kRequestNone = 0, kRequestFile = 1, kRequestPost = 2, kRequestGet = 3 };
    struct CurlEasyDeleter {
        void operator()(CURL* p) const { curl_easy_cleanup(p); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* p) const { curl_slist_free_all(p); }
    };

    void SetSecureTransport();
    bool Finished() const;
    // Runs the prepared request to lpUrl through the proxy Windows would use
    // for it (PerformWithSystemProxy). libcurl keeps a finished connection
    // for the next request; a server that wrote more than it announced, or
    // that dropped the connection while it sat idle, makes the next request
    // on it fail before any answer comes (stray bytes read as the answer, or
    // nothing at all). Such a request is sent once more on a new connection,
    // after `restart` has discarded whatever it had received.
    CURLcode Perform(const char* lpUrl, const std::function<void()>& restart);
    bool FailedBeforeAnswerOnKeptConnection(CURLcode rc) const;

    static size_t WriteCallback(char* pData, size_t nSize, size_t nCount, void* pUser);
    static size_t HeaderCallback(char* pData, size_t nSize, size_t nCount, void* pUser);
    static size_t ReadCallback(char* pBuffer, size_t nSize, size_t nCount, void* pUser);
    static int SeekCallback(void* pUser, curl_off_t nOffset, int nOrigin);
    // Download: decides, at the first body byte or at the end, how the final
    // response is written. False: the transfer must stop.
    bool StartDownloadBody();
    static int ProgressCallback(void* pUser, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow);

    std::unique_ptr<CURL, CurlEasyDeleter> m_pCurl;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    CURLcode m_nLastCode = CURLE_OK;
    std::string m_strResponse;
    int m_nRequestType = kRequestNone;
    long m_nStallSeconds = kStallSeconds;
    std::unique_ptr<curl_slist, SlistDeleter> m_pHeaders;
    std::unique_ptr<curl_slist, SlistDeleter> m_pRangeHeaders;  // a resume's headers
    long m_nTimeoutMs = 0;  // the whole request's budget, retries and routes included; 0 none
    size_t m_nMaxResponse = kMaxResponseSize;  // what Get and Post keep at most
    bool m_bTooLarge = false;                  // the last answer was longer than that
    unsigned long long m_nFileBytes = 0;       // body bytes this download wrote
    unsigned long long m_nFileBase = 0;        // bytes the file held before them (an appended resume)
    // The POST body, handed out by ReadCallback: libcurl cannot rewind it,
    // so it can never send a query a second time on its own.
    const char* m_pPostData = nullptr;
    size_t m_nPostLeft = 0;
    const char* m_pPostStart = nullptr;
    bool m_bPostAnswered = false;  // a response to the POST has begun (a redirect)
    // The download in progress.
    const DownloadResume* m_pResume = nullptr;
    DownloadHeaders m_download;
    std::string m_strContentRange;
    bool m_bLocationSeen = false;
    bool m_bBodyStarted = false;
    RangeAnswer m_bodyMode = RangeAnswer::kWhole;
};
