// The download worker: every pending package downloaded into the updater's
// own folder, checked against the name the service gave it, and installed
// whole or not at all (Transaction.h), one after the other. A package the
// user has another version of is first rebuilt from a delta
// (PackageDelta.h) when the service publishes one; the rebuilt package is
// checked exactly as a downloaded one, and anything short of a good delta
// falls back to downloading the package whole, in the same run.
#include "install/Download.h"

#include "app/AutoUpdate.h"
#include "BuildConfig.h"
#include "install/DownLoadWnd.h"
#include "install/PackageBase.h"
#include "install/PackageDelta.h"
#include "install/PackageCheck.h"
#include "install/PartialDownload.h"
#include "install/ReleaseStatement.h"
#include "install/Transaction.h"
#include "local/Crypto.h"
#include "local/Digest.h"
#include "local/DurableFile.h"
#include "local/RunTrace.h"
#include "local/SupportLog.h"
#include "service/HttpClient.h"
#include "service/Manifest.h"
#include "service/Signing.h"
#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

namespace {

constexpr DWORD kPauseAfterFailureMs = 1000;  // lets the failure text be read
constexpr long kDownloadConnectSeconds = 15;
// A transfer cut after bytes arrived goes on from where it stopped, up to
// this many more times, after 0.5, 1 and 2 s.
constexpr int kDownloadRetries = 3;
constexpr DWORD kRetryPauseMs = 500;
// A package's statement is asked for like the update query: a small
// answer within the same time.
constexpr long kStatementSeconds = 10;

// Reads the first nBytes of a partial into the hashes, so that a resumed
// download is checked over the whole file.
bool HashFileStart(const std::string& strPath, unsigned long long nBytes, CMd5Stream& md5, CDigestStream* pSha) {
    HANDLE h = CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<char> buf(256 * 1024);
    unsigned long long nLeft = nBytes;
    bool bOk = true;
    while (nLeft > 0 && bOk) {
        const DWORD dwWant = static_cast<DWORD>(nLeft < buf.size() ? nLeft : buf.size());
        DWORD dwRead = 0;
        bOk = ReadFile(h, buf.data(), dwWant, &dwRead, nullptr) && dwRead == dwWant;
        if (bOk) {
            md5.Update(buf.data(), dwRead);
            if (pSha != nullptr) pSha->Update(buf.data(), dwRead);
        }
        nLeft -= dwRead;
    }
    CloseHandle(h);
    return bOk;
}

unsigned long long FileSizeOf(const std::string& strPath) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &data)) return ~0ull;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The statement beside a package (<url>.sig), fetched over the run's
// connection and checked against the pinned keys and what is installed.
StatementVerdict FetchStatement(CHttpClient& client, const std::string& strUrl, const std::string& strFileName,
                                const InstalledReleases& releases, const std::string& strName,
                                ReleaseStatement& statement, int& nKey) {
    if (!client.GetSmall((strUrl + ".sig").c_str(), kMaxStatementBytes, kStatementSeconds))
        return client.ResponseTooLarge() ? StatementVerdict::kTooLarge : StatementVerdict::kMissing;
    return CheckStatement(client.GetResponse(), PinnedReleaseKeys(), build::kClientId, strFileName, releases,
                          strName, statement, &nKey);
}

// A delta is fetched whole or not at all (never resumed): it is small, and
// a cut one costs a full download, not a wrong install.
constexpr unsigned long long kMaxDeltaBytes = 1ull << 30;

// What a try of a delta came to. On bRebuilt, the package is in the
// partial's place, whole, and the hashes have seen its bytes.
struct DeltaTry {
    bool bTried = false;  // an older version is installed: a delta was looked for
    bool bRebuilt = false;
    std::string strWhy;   // why not, for the support log
    unsigned long long nBytes = 0;  // the delta's bytes on the wire
};

// Looks for a delta from the installed version of the package to this one
// and rebuilds the package from it. Anything short of a rebuilt package
// leaves nothing behind, and the caller downloads the package whole; the
// bytes lost are at most the delta's own.
DeltaTry TryDelta(CHttpClient& client, const std::string& strUrl, const std::string& strWork,
                  const std::string& strName, const std::string& strMd5, const std::string& strRecordedMd5,
                  const std::string& strPart, unsigned long long nMaxBytes, const std::atomic<bool>* pCancel) {
    DeltaTry attempt;
    if (!IsMd5Text(strRecordedMd5) || uitext::AsciiLower(strRecordedMd5) == uitext::AsciiLower(strMd5))
        return attempt;  // not installed before (or this very package): nothing to start from
    attempt.bTried = true;
    const std::string strBase = BasePathFor(strWork, strName);
    if (strBase.empty() || GetFileAttributesA(strBase.c_str()) == INVALID_FILE_ATTRIBUTES) {
        attempt.strWhy = "no old package kept";
        return attempt;
    }
    const std::string strOld = uitext::AsciiLower(strRecordedMd5);
    if (!FileHasMd5(strBase, strOld)) {
        DeleteFileA(strBase.c_str());  // no longer the installed package
        attempt.strWhy = "old package changed";
        return attempt;
    }
    const std::string strDelta = strPart + ".delta";
    CScopeExit dropDelta([&strDelta]() { DeleteFileA(strDelta.c_str()); });
    // The delta's bytes are neither a partial to record nor the package's:
    // the package's hashes see the rebuilt bytes instead.
    const auto onHeaders = client.m_onDownloadHeaders;
    const auto onData = client.m_onDownloadData;
    client.m_onDownloadHeaders = nullptr;
    client.m_onDownloadData = nullptr;
    client.m_nMaxDownloadBytes = nMaxBytes;
    const bool bFetched = client.DownloadToFile(DeltaUrlFor(strUrl, strOld).c_str(), strDelta.c_str());
    client.CloseDownloadFile();
    client.m_nMaxDownloadBytes = 0;
    client.m_onDownloadHeaders = onHeaders;
    client.m_onDownloadData = onData;
    attempt.nBytes = FileSizeOf(strDelta);
    if (attempt.nBytes == ~0ull) attempt.nBytes = 0;
    if (!bFetched) {
        const long nStatus = client.GetResponseCode();
        if (client.ResponseTooLarge()) attempt.strWhy = "larger than the package";
        else if (client.GetLastCode() == CURLE_OK && nStatus == 404) attempt.strWhy = "none published";
        else if (client.GetLastCode() == CURLE_OK) attempt.strWhy = "http " + std::to_string(nStatus);
        else attempt.strWhy = "transfer failed";
        return attempt;
    }
    DeltaRebuild job;
    job.strBase = strBase;
    job.strBaseMd5 = strOld;
    job.strDelta = strDelta;
    job.strTargetMd5 = uitext::AsciiLower(strMd5);
    job.strOut = strPart;
    job.onData = onData;
    job.pCancel = pCancel;
    const DeltaReport report = RebuildFromDelta(job);
    if (report.result != DeltaResult::kRebuilt) {
        DeletePartial(strPart);
        attempt.strWhy = DeltaResultText(report.result);
        return attempt;
    }
    attempt.bRebuilt = true;
    return attempt;
}

void LogDeltaFallback(const std::string& strFileName, const DeltaTry& attempt) {
    supportlog::CLine("delta")
        .Add("package", strFileName)
        .Add("result", "fallback")
        .Add("reason", attempt.strWhy)
        .Add("bytes", static_cast<long long>(attempt.nBytes));
}

// What the release numbers' file was found as, when it is not simply there.
void LogReleasesRead(const InstalledReleases& releases) {
    if (releases.state == ReleasesRead::kUnreadable)
        supportlog::CLine("releases").Add("result", "unreadable").Add("next", "signed packages refused this run");
    else if (releases.state == ReleasesRead::kDamaged)
        supportlog::CLine("releases").Add("result", "damaged").Add("floor", static_cast<long long>(releases.nFloor));
}

void LogRefused(const std::string& strFileName, StatementVerdict verdict) {
    supportlog::CLine("verify").Add("package", strFileName).Add("result", "refused").Add("reason", VerdictText(verdict));
}

}  // namespace

bool CAutoUpdate::DownloadPackages(CDownLoadWnd* pWnd) {
    if (pWnd == nullptr || !IsWindow(pWnd->GetHWND())) return false;
    const std::vector<std::string>& vecUrls = m_updateInfo.m_vecSections;
    if (vecUrls.empty()) return true;

    CHttpClient client;
    client.SetShare(m_httpShare.Get());
    client.SetUserAgent(MakeServiceUserAgent(m_strCurVersion).c_str());
    client.SetConnectTimeout(kDownloadConnectSeconds);
    client.m_pCallback = pWnd;
    client.m_pCallbackTag = nullptr;
    client.m_bQuietFailures = true;  // reported once, after the retries
    client.m_pCancel = pWnd->CancelFlag();
    // The package is hashed as it is written: checking it costs no second
    // pass over the file.
    CMd5Stream md5;
    // With release keys pinned, the SHA-256 that the vendor's statement
    // names is taken from the same bytes at the same time.
    const bool bSigned = ReleaseKeysPinned();
    CDigestStream sha(CDigestStream::Kind::kSha256);
    CDigestStream* const pSha = bSigned ? &sha : nullptr;
    unsigned long long nTryBytes = 0;
    client.m_onDownloadData = [&md5, pSha, &nTryBytes](const char* pData, size_t nSize) {
        if (pData == nullptr) {
            md5.Restart();
            if (pSha != nullptr) pSha->Restart();
        } else {
            md5.Update(pData, nSize);
            if (pSha != nullptr) pSha->Update(pData, nSize);
            nTryBytes += nSize;
        }
    };
    pWnd->m_nPackageCount = static_cast<int>(vecUrls.size());

    const std::string strWork = GetWorkFolder(m_strDataDir);
    CreateDirectoryA(strWork.c_str(), nullptr);
    // What a package is called and where its partial lives; partials of
    // packages this answer no longer names are gone before anything loads.
    std::vector<std::string> vecParts(vecUrls.size());
    for (size_t i = 0; i < vecUrls.size(); ++i) {
        std::string strName, strMd5;
        const size_t nSlash = vecUrls[i].rfind('/');
        if (nSlash != std::string::npos &&
            SplitPackageFileName(vecUrls[i].substr(nSlash + 1), strName, strMd5) && IsMd5Text(strMd5))
            vecParts[i] = PartialPathFor(strWork, strName, strMd5);
    }
    RemoveStalePartials(strWork, vecParts);
    // The old packages deltas start from: one per installed package.
    std::vector<ManifestEntry> vecInstalled;
    ReadManifest(m_strDataDir + "\\update.ini", vecInstalled);
    RemoveUnusedBases(strWork, vecInstalled);

    TransactionOptions options;
    options.onWaiting = [pWnd]() { pWnd->ShowWaitingForFile(); };
    options.pCancel = pWnd->CancelFlag();
    // A file held by another program is waited for as an installed file is.
    InstalledReleases releases;
    if (bSigned) {
        releases = ReadInstalledReleases(m_strDataDir, options);
        LogReleasesRead(releases);
    }
    for (size_t i = 0; i < vecUrls.size(); ++i) {
        const std::string& strUrl = vecUrls[i];
        const size_t nSlash = strUrl.rfind('/');
        if (nSlash == std::string::npos) continue;
        if (pWnd->IsCancelled()) break;  // the user closed the window: on to the client
        const std::string strFileName = strUrl.substr(nSlash + 1);
        pWnd->m_nPackageIndex = static_cast<int>(i);

        // Only a package whose name carries the MD5 of its bytes can be
        // checked; one that cannot be checked is not installed.
        std::string strName, strMd5;
        const bool bNamed = SplitPackageFileName(strFileName, strName, strMd5) && IsMd5Text(strMd5);
        bool bInstalled = false;
        bool bRefused = false;  // the vendor's statement does not vouch for it
        ReleaseStatement statement;
        if (bNamed && bSigned) {
            int nKey = 0;
            runtrace::Mark('V', 0);
            const StatementVerdict verdict =
                FetchStatement(client, strUrl, strFileName, releases, strName, statement, nKey);
            runtrace::Mark('V', 1);
            if (pWnd->IsCancelled()) break;
            if (verdict == StatementVerdict::kOk) {
                supportlog::CLine("statement")
                    .Add("package", strFileName)
                    .Add("release", static_cast<long long>(statement.nRelease))
                    .Add("key", nKey == 0 ? "in-use" : "standby");
            } else {
                LogRefused(strFileName, verdict);
                DeletePartial(vecParts[i]);
                bRefused = true;
            }
        }
        if (bNamed && !bRefused) {
            const std::string& strPart = vecParts[i];
            client.m_onDownloadHeaders = [&strPart](const DownloadHeaders& headers) {
                WritePartialInfo(strPart, headers);
            };
            int nRetries = 0;
            bool bWholeAgain = false;  // the one refetch after a resumed file failed its check
            runtrace::Mark('S', static_cast<unsigned>(i));
            // A package the user has another version of is first rebuilt
            // from a delta, unless a partial of it is there to go on with.
            DeltaTry delta;
            DownloadResume partial;
            if (!LoadResume(strPart, partial)) {
                md5.Restart();
                sha.Restart();
                delta = TryDelta(client, strUrl, strWork, strName, strMd5, RecordedMd5(vecInstalled, strName), strPart,
                                 bSigned ? (statement.nSize > 0 ? statement.nSize : 1) : kMaxDeltaBytes,
                                 pWnd->CancelFlag());
                if (delta.bTried && !delta.bRebuilt) {
                    LogDeltaFallback(strFileName, delta);
                    if (pWnd->IsCancelled()) break;
                }
            }
            // A rebuilt package that fails a check below vouches for
            // nothing: the package comes whole, in this same loop.
            auto dropRebuilt = [&](const char* pszWhy) {
                DeletePartial(strPart);
                delta.bRebuilt = false;
                delta.strWhy = pszWhy;
                LogDeltaFallback(strFileName, delta);
            };
            for (;;) {
                // A rebuilt package is proven below exactly as a download:
                // by the MD5 in its name, and the vendor's statement.
                DownloadResume resume;
                bool bResume = !delta.bRebuilt && LoadResume(strPart, resume);
                if (!delta.bRebuilt) {
                    md5.Restart();
                    sha.Restart();
                }
                if (bResume && !HashFileStart(strPart, resume.nOffset, md5, pSha)) {
                    bResume = false;
                    md5.Restart();
                    sha.Restart();
                }
                if (!bResume && !delta.bRebuilt) DeletePartial(strPart);
                if (bResume) supportlog::CLine("resume").Add("package", strFileName).Add("offset", static_cast<long long>(resume.nOffset));
                nTryBytes = 0;
                const bool bDownloaded =
                    delta.bRebuilt || client.DownloadToFile(strUrl.c_str(), strPart.c_str(), bResume ? &resume : nullptr);
                client.CloseDownloadFile();  // checked, installed and deleted only once closed
                // A rebuilt package announced no length: its size is what was written.
                const DownloadHeaders& headers = delta.bRebuilt ? DownloadHeaders() : client.GetDownloadHeaders();
                if (!bDownloaded) {
                    if (pWnd->IsCancelled()) break;  // the partial stays for the next run
                    if (!bResume && client.GetLastCode() == CURLE_OK) {
                        // A whole answer that is no package (404, 5xx): its
                        // body is an error page, nothing to go on from.
                        DeletePartial(strPart);
                        break;
                    }
                    if (headers.bRangeRefused) {
                        // The server cannot continue this partial: whole, at once.
                        DeletePartial(strPart);
                        if (!bWholeAgain) {
                            bWholeAgain = true;
                            continue;
                        }
                        break;
                    }
                    // Cut after bytes arrived: on from where it stopped, while
                    // each try brings something. An answer that came whole
                    // (an error status) is not asked again.
                    if (client.GetLastCode() != CURLE_OK && nTryBytes > 0 && nRetries < kDownloadRetries) {
                        // A close during the pause keeps the partial for the next run.
                        if (!SleepUnlessCancelled(kRetryPauseMs << nRetries, pWnd->CancelFlag())) break;
                        ++nRetries;
                        continue;
                    }
                    break;
                }
                const unsigned long long nReceived = md5.Size();
                const std::string strGot = md5.FinishHex();
                const bool bMatches =
                    DownloadMatchesName(strMd5, strGot, headers.nTotal, nReceived, FileSizeOf(strPart));
                supportlog::CLine("verify")
                    .Add("package", strFileName)
                    .Add("result", bMatches ? "ok" : "mismatch")
                    .Add("bytes", static_cast<long long>(nReceived))
                    .Add("md5", strGot);
                if (!bMatches && delta.bRebuilt) {
                    dropRebuilt("rebuilt package does not match");
                    continue;
                }
                if (!bMatches) {
                    DeletePartial(strPart);
                    // A resumed file may have joined two versions: once whole.
                    if (headers.bAppended && !bWholeAgain) {
                        bWholeAgain = true;
                        continue;
                    }
                    break;
                }
                InstalledRelease release;
                if (bSigned) {
                    // The bytes the name vouches for must also be the ones
                    // the vendor signed.
                    const StatementVerdict verdict = CheckPackageBytes(statement, nReceived, sha.FinishHex());
                    if (verdict != StatementVerdict::kOk && delta.bRebuilt) {
                        dropRebuilt("rebuilt package is not the signed one");
                        continue;
                    }
                    if (verdict != StatementVerdict::kOk) {
                        LogRefused(strFileName, verdict);
                        DeletePartial(strPart);
                        bRefused = true;
                        break;
                    }
                    release.nRelease = statement.nRelease;
                    release.strFile = strFileName;
                }
                if (delta.bRebuilt)
                    supportlog::CLine("delta")
                        .Add("package", strFileName)
                        .Add("result", "used")
                        .Add("bytes", static_cast<long long>(delta.nBytes))
                        .Add("rebuilt", static_cast<long long>(nReceived));
                runtrace::Mark('E', static_cast<unsigned>(i));
                const InstallReport report =
                    InstallPackageTransaction(strPart, m_strDataDir, strName, strMd5, options, release);
                runtrace::Mark('I', static_cast<unsigned>(i));
                bInstalled = report.outcome == InstallOutcome::kInstalled;
                if (bInstalled && bSigned) RecordInstalledRelease(releases, strName, release);
                m_strLastBlockedFile = report.strBlockedFile;
                m_strLastBlockingProgram = report.strHolder;
                supportlog::CLine("install").Add("package", strFileName).Add("result", InstallOutcomeText(report.outcome));
                if (report.outcome == InstallOutcome::kUnrecorded)
                    supportlog::CLine("record").Add("package", strFileName).Add("result", "failed").Add("next", "the next start writes it");
                if (report.outcome == InstallOutcome::kLocked)
                    supportlog::CLine("blocked").Add("file", report.strBlockedFile).Add("holder", report.strHolder.empty() ? std::string("unknown") : report.strHolder);
                // Installed or not, a checked file is not kept as a partial:
                // an installed one becomes the old package the next delta
                // of this name starts from.
                if (bInstalled) KeepAsBase(strPart, strWork, strName);
                DeletePartial(strPart);  // what the move did not take, and the info file
                break;
            }
        }
        // A try that brought nothing (refused before any answer) leaves no
        // empty partial behind.
        if (bNamed && !bInstalled && FileSizeOf(vecParts[i]) == 0) DeletePartial(vecParts[i]);
        if (!bInstalled && !pWnd->IsCancelled()) {
            // A package that is not installed shows the download's failure
            // line, whatever stopped it (or that it could not be verified),
            // and is offered again next time.
            if (bRefused)
                pWnd->ShowNotVerified(strUrl.c_str());
            else
                pWnd->OnProgress(strUrl.c_str(), -1.0, -1.0);
            SleepUnlessCancelled(kPauseAfterFailureMs, pWnd->CancelFlag());
        }
    }
    if (pWnd->IsCancelled()) supportlog::CLine("download").Add("result", "cancelled");
    return true;
}

DWORD WINAPI DownloadThreadProc(LPVOID lpParam) {
    DownloadThreadParam* pParam = static_cast<DownloadThreadParam*>(lpParam);
    if (pParam == nullptr || pParam->pUpdate == nullptr || pParam->pWnd == nullptr) return 0;
    try {
        pParam->pUpdate->DownloadPackages(pParam->pWnd);
    } catch (...) {
        // out of memory somewhere in a download: the window still closes
    }
    pParam->pWnd->PostMessageA(WM_CLOSE, 0, 0);
    return 0;
}
