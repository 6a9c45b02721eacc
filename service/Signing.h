// The service's clock and the signed form of the update query.
#pragma once

#include <string>

// Seconds since the Unix epoch from the local clock.
long long GetCurrentUnixTime();

// True when `pszText` is a service answer: a JSON object whose "code" is 0
// (read as a 32-bit number) and that carries a "ts" (a 64-bit number; a real
// is truncated toward zero); tTime then receives "ts". Untouched on false.
bool CheckAnswer(const char* pszText, long long& tTime);

// appkey=<k>&client_id=<id>&timestamp=<t>&version=<v>&sign=<md5>, where the
// signature is the lower-case hex MD5 of the UTF-8 form of everything before
// "&sign=" followed directly by the secret. Values go out unencoded, in the
// ANSI code page; the secret itself never leaves the machine.
std::string BuildSignedQuery(const std::string& strAppKey, const std::string& strClientId,
                             long long tTime, const std::string& strVersion,
                             const std::string& strSecret);

// "<product><client id> <version>": the User-Agent of every service request.
std::string MakeServiceUserAgent(const std::string& strVersion);
