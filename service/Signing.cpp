/*
 * Obtains a timestamp for the update query and signs that query with it. GetServerTime fetches the
 * service's clock over HTTP and hands the body to CheckAnswer, which yields a time only from an
 * answer whose code is 0. GetCurrentUnixTime reads the local clock instead. BuildSignedQuery reads
 * no clock itself and signs whatever time its caller passes.
 */
#include "service/Signing.h"

#include <windows.h>

#include <ctime>

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "local/RunTrace.h"
#include "local/Crypto.h"
#include "service/HttpClient.h"
#include "service/JsonAnswer.h"

namespace {

// Bounds for the time request: a hung service must not hang the updater.
constexpr long kTimeRequestSeconds = 10;

}  // namespace

long long GetCurrentUnixTime() {
    long long t = _time64(nullptr);
    if (t == -1 || t == 0) t = _time64(nullptr);
    if (t == -1 || t == 0) {
        FILETIME ft = {};
        GetSystemTimeAsFileTime(&ft);
        ULARGE_INTEGER u;
        u.LowPart = ft.dwLowDateTime;
        u.HighPart = ft.dwHighDateTime;
        // FILETIME counts 100 ns ticks from 1601, so the ticks up to 1970 come off first:
        // 116444736010000000 leaves 10000000, which is second 1.
        t = (static_cast<long long>(u.QuadPart) - 116444736000000000LL) / 10000000LL;
    }
    return t;
}

bool CheckAnswer(const char* pszText, long long& tTime) {
    if (pszText == nullptr) return false;
    Json::Value root;
    if (!ParseJsonText(pszText, root)) return false;
    int nCode = 0;
    if (!ReadInt32Member(root, "code", nCode) || nCode != 0) return false;
    // 64 bits: from 19 January 2038 the service's clock no longer fits 32,
    // and a 32-bit read would turn every answer into an unusable one.
    long long nTs = 0;
    if (!ReadInt64Member(root, "ts", nTs)) return false;
    tTime = nTs;
    return true;
}

std::string BuildSignedQuery(const std::string& strAppKey, const std::string& strClientId,
                             long long tTime, const std::string& strVersion,
                             const std::string& strSecret) {
    // The hash covers exactly this text, so moving a field changes the signature even when the
    // values stay the same.
    const std::string strForm = "appkey=" + strAppKey + "&client_id=" + strClientId +
                                "&timestamp=" + std::to_string(tTime) + "&version=" + strVersion;
    std::string strSign;
    Md5Hex(AnsiToUtf8(strForm + strSecret), strSign);
    return strForm + "&sign=" + strSign;
}

std::string MakeServiceUserAgent(const std::string& strVersion) {
    return std::string(build::kProductName) + build::kClientId + " " + strVersion;
}

bool CAutoUpdate::GetServerTime(long long& tTime) {
    const std::string strUrl = std::string(build::kApiBaseUrl) + "/client_api/v1/ts";
    CHttpClient client;
    client.SetShare(m_httpShare.Get());
    client.SetFormContentType();
    client.SetUserAgent(MakeServiceUserAgent(m_strCurVersion).c_str());
    client.SetTimeout(kTimeRequestSeconds);
    client.SetConnectTimeout(kTimeRequestSeconds);
    runtrace::Mark('T', 0);
    if (!client.Get(strUrl.c_str())) return false;
    // Reached only after a successful Get, so a T 0 mark without T 1 points to the request, not to
    // the answer's content.
    runtrace::Mark('T', 1);
    return CheckAnswer(client.GetResponse().c_str(), tTime);
}
