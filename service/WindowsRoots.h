// Trust anchors from the Windows certificate store, found when needed.
//
// libcurl's own way (CURLSSLOPT_NATIVE_CA) copies every certificate of the
// store's "ROOT" collection into OpenSSL for each new connection: hundreds
// of certificates parsed before the first byte goes out, the largest part of
// a run's start-up. Verification only ever needs the few authorities the
// server's chain names, so instead OpenSSL is given a lookup that asks the
// store for the certificates of one subject name when it looks for an
// issuer. What is trusted is the same: the store's root certificates that
// may serve for server authentication.
#pragma once

#include <curl/curl.h>

// A CURLOPT_SSL_CTX_FUNCTION: adds the lookup to the connection's OpenSSL
// context (void* is an SSL_CTX*).
CURLcode UseWindowsRootsOnDemand(CURL* pCurl, void* pSslCtx, void* pUser);

// Opens the store for the lookups of the process (they open it themselves
// when this was not called); may block for a while (see the .cpp). Any thread.
void OpenWindowsRoots();
// Closes it once no connection can need it any more.
void CloseWindowsRoots();
