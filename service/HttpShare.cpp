/*
 * Sets up a libcurl share handle for connections, TLS sessions and DNS entries, with callbacks
 * through which libcurl locks one mutex per kind.
 */
#include "service/HttpShare.h"

CHttpShare::CHttpShare() : m_pShare(curl_share_init()) {
    CURLSH* pShare = m_pShare.get();
    if (pShare == nullptr) return;
    curl_share_setopt(pShare, CURLSHOPT_LOCKFUNC, &CHttpShare::Lock);
    curl_share_setopt(pShare, CURLSHOPT_UNLOCKFUNC, &CHttpShare::Unlock);
    // Returns as pUser in both callbacks, so this object must keep its address while the handle
    // lives.
    curl_share_setopt(pShare, CURLSHOPT_USERDATA, this);
    curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// The access kind is ignored, so shared reads also lock exclusively.
void CHttpShare::Lock(CURL* /*pHandle*/, curl_lock_data nData, curl_lock_access /*nAccess*/, void* pUser) {
    if (nData >= 0 && nData < CURL_LOCK_DATA_LAST) static_cast<CHttpShare*>(pUser)->m_locks[nData].lock();
}

// Its range test must match Lock's, or a mutex would stay held.
void CHttpShare::Unlock(CURL* /*pHandle*/, curl_lock_data nData, void* pUser) {
    if (nData >= 0 && nData < CURL_LOCK_DATA_LAST) static_cast<CHttpShare*>(pUser)->m_locks[nData].unlock();
}
