// The update query: one signed POST per run, its answer decoded into the
// updater context and the offered packages filtered against the manifest.
#include <windows.h>

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "local/LanguageText.h"
#include "local/RunTrace.h"
#include "local/ClientDetection.h"
#include "local/Crypto.h"
#include "local/Settings.h"
#include "service/HttpClient.h"
#include "service/JsonAnswer.h"
#include "service/Manifest.h"
#include "service/Signing.h"

namespace {

// Both the connect limit and the limit for the whole request in QueryUpdate come from this value.
constexpr long kQuerySeconds = 10;

// Pieces of `text` between ";" separators, empty ones included.
std::vector<std::string> SplitSections(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t sep = text.find(';', start);
        if (sep == std::string::npos) {
            // The text after the last separator is always a piece: "a;;b" gives "a", "" and "b",
            // and an empty text gives one empty piece. ParseUpdateData drops the empty ones
            // because they hold no slash.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, sep - start));
        start = sep + 1;
    }
}

}  // namespace

// True only when at least one package is left to install. False with *pnError unwritten means the
// query worked but there is nothing to install, or only a notice to show, so the caller must set
// *pnError beforehand to tell this from a failure. ParseUpdateData appends to the package lists
// without clearing them, so a context is good for one query.
bool CAutoUpdate::QueryUpdate(int* pnError) {
    m_strCurVersion = GetFileProductVersion(m_strClientExe.c_str());

    CHttpClient client;
    client.SetShare(m_httpShare.Get());
    client.SetFormContentType();
    const std::string strUrl = std::string(build::kApiBaseUrl) + "/client_api/v1/update";
    client.SetUserAgent(MakeServiceUserAgent(m_strCurVersion).c_str());

    long long tTime = GetCurrentUnixTime();
    GetServerTime(tTime);  // the local clock stands when the service's is unavailable

    const std::string strAppKey = ReadAppKey();
    const std::string strSecret = ReadAppSecret();
    const std::string strBody =
        BuildSignedQuery(strAppKey, build::kClientId, tTime, m_strCurVersion, strSecret);

    client.SetTimeout(kQuerySeconds);
    client.SetConnectTimeout(kQuerySeconds);
    long nHeaderSize = 0;
    runtrace::Mark('Q', 0);
    const bool bAnswered = client.Post(strUrl.c_str(), strBody.c_str(), &nHeaderSize);
    runtrace::Mark('Q', 1);
    if (!bAnswered) {
        if (pnError) *pnError = kQueryRequestFailed;
        return false;
    }
    const std::string& strResponse = client.GetResponse();
    // The response holds the headers in front of the body. With a header size of 200 and 350 bytes
    // received, the body starts at 200; with a size of 400 the start is held at 350, giving an
    // empty body, since substr throws when the start lies past the end. A size of zero or less
    // takes the whole response as body.
    const size_t nBodyStart =
        nHeaderSize > 0 && static_cast<size_t>(nHeaderSize) <= strResponse.size()
            ? static_cast<size_t>(nHeaderSize)
            : (nHeaderSize > 0 ? strResponse.size() : 0);
    const std::string strAnswer = strResponse.substr(nBodyStart);

    long long tIgnored = 0;
    if (!CheckAnswer(strAnswer.c_str(), tIgnored)) {
        if (pnError) *pnError = kQueryAnswerUnusable;
        return false;
    }
    // The check above gets the bytes as received; parsing works on the converted copy, so the
    // texts kept in m_updateInfo are ANSI.
    if (!ParseUpdateData(Utf8ToAnsi(strAnswer).c_str())) {
        if (pnError) *pnError = kQueryAnswerUnusable;
        return false;
    }

    // Apart from "1", the service's ask type gives way to what the filtering left: a "2" whose
    // packages are all installed becomes "0", and a "0" with one new package becomes "2".
    UpdateInfo& info = m_updateInfo;
    if (info.m_strAskType == "1") {
        info.m_nState = kStateNoticeOnly;
    } else {
        info.m_strAskType = info.m_vecSections.empty() ? "0" : "2";
    }
    return info.m_strAskType == "2";
}

bool CAutoUpdate::ParseUpdateData(const char* pszData) {
    if (pszData == nullptr) return false;
    Json::Value root;
    if (!ParseJsonText(pszData, root)) return false;
    int nCode = 0;
    if (!ReadInt32Member(root, "code", nCode) || nCode != 0) return false;
    if (!HasMember(root, "data")) return false;
    const Json::Value data = root["data"];
    if (!data.isObject()) return false;

    std::string strAskType, strTip, strLastVersion, strSections;
    // All four go into locals first, so a member that cannot be read leaves m_updateInfo as it
    // was.
    if (!ReadTextMember(data, "ask_type", strAskType, pszData) ||
        !ReadTextMember(data, "ask_tip", strTip, pszData) ||
        !ReadTextMember(data, "last_version", strLastVersion, pszData) ||
        !ReadTextMember(data, "sections", strSections, pszData)) {
        return false;
    }

    UpdateInfo& info = m_updateInfo;
    if (strAskType.empty()) {
        // Nothing reads these on this path (the run reports an unusable
        // answer), but they describe the answer truthfully.
        info.m_strAskType = "1";
        info.m_strAskTip = CLanguageText::GetInstance()->GetText(1);
        return false;
    }
    info.m_strAskType = strAskType;
    // An empty tip or version keeps the value the context already had.
    if (!strTip.empty()) info.m_strAskTip = strTip;
    if (!strLastVersion.empty()) info.m_strLastVersion = strLastVersion;
    if (strSections.empty()) return true;

    std::vector<ManifestEntry> vecManifest;
    ReadManifest(m_strDataDir + "\\update.ini", vecManifest);
    for (const std::string& strPiece : SplitSections(strSections)) {
        const size_t nSlash = strPiece.rfind('/');
        if (nSlash == std::string::npos) continue;
        const std::string strFileName = strPiece.substr(nSlash + 1);
        info.m_vecOffered.push_back(strFileName.substr(0, strFileName.find_first_of("?#")));
        if (IsPackageInstalled(vecManifest, strFileName)) continue;
        info.m_vecSections.push_back(strPiece);
    }
    return true;
}
