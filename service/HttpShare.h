// The caches one update run's HTTP clients share: open connections, TLS
// sessions and resolved names. Handed to every CHttpClient of the run
// (CHttpClient::SetShare), so the query goes out on the connection the time
// request opened and the downloads on it too when their host is the same: one
// TLS handshake per run instead of one per client.
//
// Owned by the run's context and released with it, so nothing cached by one
// run reaches another. Every client that uses the share must be destroyed
// before it. The clients may run on different threads (one after the other):
// each kind of shared data has its own lock.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

class CHttpShare {
public:
    // A share without a handle (libcurl out of memory) leaves the clients on
    // their own caches; they work as before.
    CHttpShare();
    ~CHttpShare() = default;
    CHttpShare(const CHttpShare&) = delete;
    CHttpShare& operator=(const CHttpShare&) = delete;

    CURLSH* Get() const { return m_pShare.get(); }

private:
    struct CurlShareDeleter {
        void operator()(CURLSH* p) const { curl_share_cleanup(p); }
    };
    static void Lock(CURL* pHandle, curl_lock_data nData, curl_lock_access nAccess, void* pUser);
    static void Unlock(CURL* pHandle, curl_lock_data nData, void* pUser);

    // One lock per kind of shared data; declared first, so they outlive the
    // share handle, whose cleanup still takes them.
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
    std::unique_ptr<CURLSH, CurlShareDeleter> m_pShare;
};
