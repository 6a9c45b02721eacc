// The download worker: every pending package goes through its pipeline
// (PackagePipeline.h) one after the other, and the run decides from each
// package's one outcome what the window shows and whether it goes on.
#include "install/Download.h"

#include "app/AutoUpdate.h"
#include "install/DownLoadWnd.h"
#include "BuildConfig.h"
#include "install/OnWatch.h"
#include "install/PackageBase.h"
#include "install/PackageCheck.h"
#include "install/PackagePipeline.h"
#include "install/PartialDownload.h"
#include "install/Transaction.h"
#include "local/ClientDetection.h"
#include "local/DurableFile.h"
#include "local/SupportLog.h"
#include "service/HttpClient.h"
#include "service/Manifest.h"
#include "service/Signing.h"

namespace {

constexpr DWORD kPauseAfterFailureMs = 1000;  // lets the failure text be read
constexpr long kDownloadConnectSeconds = 15;

// Where each package's partial lives; "" for a URL whose name carries no
// MD5 (it is not downloaded) or cannot be a file name of ours.
std::vector<std::string> PartialPaths(const std::vector<std::string>& vecUrls, const std::string& strWork) {
    std::vector<std::string> vecParts(vecUrls.size());
    for (size_t i = 0; i < vecUrls.size(); ++i) {
        std::string strName, strMd5;
        const size_t nSlash = vecUrls[i].rfind('/');
        if (nSlash != std::string::npos &&
            SplitPackageFileName(vecUrls[i].substr(nSlash + 1), strName, strMd5) && IsMd5Text(strMd5))
            vecParts[i] = PartialPathFor(strWork, strName, strMd5);
    }
    return vecParts;
}

// update.ini as it is now: read before the first package and again after
// every installation, so that a package never starts from what an earlier
// one of the same run replaced.
void ReadManifestInto(const std::string& strDataDir, PackageRecords& records) {
    records.vecInstalled.clear();
    ReadManifest(strDataDir + "\\update.ini", records.vecInstalled);
}

// The release numbers, once per run (a file held by another program is
// waited for as an installed file is), and what they were found as when
// they are not simply there. Each signed install of the run raises them
// in memory as it raises them on the disk.
void ReadReleasesInto(const std::string& strDataDir, const TransactionOptions& waits, PackageRecords& records) {
    records.releases = ReadInstalledReleases(strDataDir, waits);
    if (records.releases.state == ReleasesRead::kUnreadable)
        supportlog::CLine("releases").Add("result", "unreadable").Add("next", "signed packages refused this run");
    else if (records.releases.state == ReleasesRead::kDamaged)
        supportlog::CLine("releases").Add("result", "damaged").Add("floor", static_cast<long long>(records.releases.nFloor));
}

// What every package's pipeline shares: the run's connection, the data
// folder, the window's close for every wait, and its line for a held file.
PipelineContext MakeContext(CHttpClient& client, const std::string& strDataDir, CDownLoadWnd* pWnd, bool bOnWatch) {
    PipelineContext context;
    context.pClient = &client;
    context.strDataDir = strDataDir;
    context.strWork = GetWorkFolder(strDataDir);
    context.bSigned = ReleaseKeysPinned();
    context.pCancel = pWnd->CancelFlag();
    context.install.onWaiting = [pWnd]() { pWnd->ShowWaitingForFile(); };
    context.install.pCancel = pWnd->CancelFlag();
    context.install.bKeepOnWatch = bOnWatch;
    return context;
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
    pWnd->m_nPackageCount = static_cast<int>(vecUrls.size());

    const PipelineContext context = MakeContext(client, m_strDataDir, pWnd, WatchesClient());
    CreateDirectoryA(context.strWork.c_str(), nullptr);
    // Partials of packages this answer no longer names, and old packages of
    // names no longer installed, are gone before anything loads.
    const std::vector<std::string> vecParts = PartialPaths(vecUrls, context.strWork);
    RemoveStalePartials(context.strWork, vecParts);
    PackageRecords records;
    ReadManifestInto(m_strDataDir, records);
    RemoveUnusedBases(context.strWork, records.vecInstalled);
    if (context.bSigned) ReadReleasesInto(m_strDataDir, context.install, records);

    for (size_t i = 0; i < vecUrls.size(); ++i) {
        if (pWnd->IsCancelled()) break;  // the user closed the window: on to the client
        // An installation this run could not finish or undo (a file held
        // through every wait) leaves its journal: nothing more is installed
        // over it, and nothing more downloaded for it.
        if (InstallUnfinished(m_strDataDir)) {
            supportlog::CLine("download").Add("result", "stopped").Add("reason", "an install is unfinished");
            break;
        }
        pWnd->m_nPackageIndex = static_cast<int>(i);
        const PackageOutcome outcome = RunPackagePipeline(context, vecUrls[i], vecParts[i], records, static_cast<unsigned>(i));
        if (outcome.install.outcome == InstallOutcome::kLocked) {
            m_strLastBlockedFile = outcome.install.strBlockedFile;
            m_strLastBlockingProgram = outcome.install.strHolder;
        }
        if (outcome.result == PackageResult::kInstalled || outcome.result == PackageResult::kUnrecorded) {
            NoteInstalled(outcome);
            ReadManifestInto(m_strDataDir, records);
            if (outcome.release.nRelease > 0) RecordInstalledRelease(records.releases, outcome.strName, outcome.release);
            continue;
        }
        if (outcome.result == PackageResult::kCancelled || pWnd->IsCancelled()) break;
        // A package that is not installed shows the download's failure line,
        // whatever stopped it (or that it could not be verified), and is
        // offered again next time.
        if (outcome.result == PackageResult::kRefused)
            pWnd->ShowNotVerified(vecUrls[i].c_str());
        else
            pWnd->OnProgress(vecUrls[i].c_str(), -1.0, -1.0);
        SleepUnlessCancelled(kPauseAfterFailureMs, pWnd->CancelFlag());
    }
    if (pWnd->IsCancelled()) supportlog::CLine("download").Add("result", "cancelled");
    return true;
}

bool CAutoUpdate::WatchesClient() const {
    // A first installation has no earlier version to go back to.
    return build::kClientWatchSeconds > 0 && m_strCurVersion != kNoClientVersion;
}

void CAutoUpdate::NoteInstalled(const PackageOutcome& outcome) {
    ++m_nInstalled;
    if (!outcome.install.strWatchEntry.empty()) m_vecWatchEntries.push_back(outcome.install.strWatchEntry);
    else if (WatchesClient()) m_bWatchIncomplete = true;  // this one cannot be put back
    // Another build of a held package (the vendor's fix) ends the hold.
    if (outcome.result == PackageResult::kInstalled && EndHoldIfOther(m_strDataDir, outcome.strName, outcome.strMd5))
        supportlog::CLine("held").Add("package", outcome.strName).Add("result", "ended");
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
