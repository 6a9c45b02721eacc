#include "install/PackagePipeline.h"

#include <vector>

#include "BuildConfig.h"
#include "install/OnWatch.h"
#include "install/PackageBase.h"
#include "install/PackageCheck.h"
#include "install/PackageDelta.h"
#include "install/PartialDownload.h"
#include "local/Digest.h"
#include "local/DurableFile.h"
#include "local/RunTrace.h"
#include "local/SupportLog.h"
#include "service/HttpClient.h"
#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

namespace {

// A transfer cut after bytes arrived goes on from where it stopped, up to
// this many more times, after 0.5, 1 and 2 s.
constexpr int kDownloadRetries = 3;
constexpr DWORD kRetryPauseMs = 500;
// A package's statement is asked for like the update query: a small
// answer within the same time.
constexpr long kStatementSeconds = 10;

unsigned long long FileSizeOf(const std::string& strPath) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &data)) return ~0ull;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What one package is, and the hashes its bytes go through on their way
// to the disk: a package is checked without a second pass over its file.
struct PackageJob {
    const PipelineContext& context;
    std::string strUrl;
    std::string strFileName;  // <name>_<md5>.zip
    std::string strName;
    std::string strMd5;       // as the name carries it: update.ini records it so
    std::string strMd5Lower;
    std::string strPart;
    const PackageRecords& records;
    CDigestStream md5{CDigestStream::Kind::kMd5};
    CDigestStream sha{CDigestStream::Kind::kSha256};  // only fed with release keys pinned
    unsigned long long nTryBytes = 0;                 // body bytes of the current transfer

    PackageJob(const PipelineContext& ctx, const PackageRecords& recs) : context(ctx), records(recs) {}
    CHttpClient& Client() const { return *context.pClient; }
    bool Cancelled() const { return context.pCancel != nullptr && context.pCancel->load(); }
    void RestartHashes() {
        md5.Restart();
        sha.Restart();
    }
    void Hash(const char* pData, size_t nSize) {
        md5.Update(pData, nSize);
        if (context.bSigned) sha.Update(pData, nSize);
    }
};

// Step 1 (release keys pinned): the statement beside the package.
struct StatementStep {
    StatementVerdict verdict = StatementVerdict::kMissing;
    ReleaseStatement statement;
};

StatementStep FetchStatement(PackageJob& job) {
    StatementStep step;
    CHttpClient& client = job.Client();
    runtrace::Mark('V', 0);
    int nKey = 0;
    if (!client.GetSmall((job.strUrl + ".sig").c_str(), kMaxStatementBytes, kStatementSeconds))
        step.verdict = client.ResponseTooLarge() ? StatementVerdict::kTooLarge : StatementVerdict::kMissing;
    else
        step.verdict = CheckStatement(client.GetResponse(), PinnedReleaseKeys(), build::kClientId, job.strFileName,
                                      job.records.releases, job.strName, step.statement, &nKey);
    runtrace::Mark('V', 1);
    if (step.verdict == StatementVerdict::kOk)
        supportlog::CLine("statement")
            .Add("package", job.strFileName)
            .Add("release", static_cast<long long>(step.statement.nRelease))
            .Add("key", nKey == 0 ? "in-use" : "standby");
    else
        supportlog::CLine("verify")
            .Add("package", job.strFileName)
            .Add("result", "refused")
            .Add("reason", VerdictText(step.verdict));
    return step;
}

// The statement, unless the release numbers could not be read (without
// them an old statement could not be told from a new one). A statement
// that could not be fetched (a timeout, a cut) says nothing against a
// partial: it is kept, and proven before any use; one that was refused
// leaves none.
StatementStep CheckedStatement(PackageJob& job) {
    StatementStep step;
    if (job.records.releases.state == ReleasesRead::kUnreadable) {
        step.verdict = StatementVerdict::kReleasesUnreadable;
        supportlog::CLine("verify")
            .Add("package", job.strFileName)
            .Add("result", "refused")
            .Add("reason", VerdictText(step.verdict));
        return step;
    }
    step = FetchStatement(job);
    if (step.verdict != StatementVerdict::kMissing && step.verdict != StatementVerdict::kOk) DeletePartial(job.strPart);
    return step;
}

// The most bytes the package file may grow to: the signed size with keys
// pinned (a server cannot make the updater write more than the vendor
// signed), else no limit but the disk's.
unsigned long long PackageCap(const PackageJob& job, const StatementStep& statement) {
    return job.context.bSigned ? statement.statement.nSize : 0;
}

// Step 2a: a package the user has another version of, rebuilt from a delta.
struct DeltaStep {
    bool bTried = false;    // an older version is installed: a delta was looked for
    bool bRebuilt = false;  // the package is in the partial's place, hashed
    std::string strWhy;     // why not
    unsigned long long nBytes = 0;  // the delta's bytes on the wire
};

void LogDeltaFallback(const PackageJob& job, const DeltaStep& delta) {
    supportlog::CLine("delta")
        .Add("package", job.strFileName)
        .Add("result", "fallback")
        .Add("reason", delta.strWhy)
        .Add("bytes", static_cast<long long>(delta.nBytes));
}

// The delta file itself, fetched whole or not at all (never resumed: it is
// small, and a cut one costs a full download, not a wrong install). Its
// bytes are neither a partial to record nor the package's: the client's
// handlers are set aside for it.
bool FetchDelta(PackageJob& job, const std::string& strFrom, const std::string& strDelta, unsigned long long nMax,
                DeltaStep& step) {
    CHttpClient& client = job.Client();
    const auto onHeaders = client.m_onDownloadHeaders;
    const auto onData = client.m_onDownloadData;
    client.m_onDownloadHeaders = nullptr;
    client.m_onDownloadData = nullptr;
    client.m_nMaxDownloadBytes = nMax;
    const bool bFetched = client.DownloadToFile(DeltaUrlFor(job.strUrl, strFrom).c_str(), strDelta.c_str());
    client.CloseDownloadFile();
    client.m_nMaxDownloadBytes = 0;
    client.m_onDownloadHeaders = onHeaders;
    client.m_onDownloadData = onData;
    step.nBytes = FileSizeOf(strDelta);
    if (step.nBytes == ~0ull) step.nBytes = 0;
    if (bFetched) return true;
    const long nStatus = client.GetResponseCode();
    if (client.ResponseTooLarge()) step.strWhy = "larger than the package";
    else if (client.GetLastCode() == CURLE_OK && nStatus == 404) step.strWhy = "none published";
    else if (client.GetLastCode() == CURLE_OK) step.strWhy = "http " + std::to_string(nStatus);
    else step.strWhy = "transfer failed";
    return false;
}

// Anything short of a rebuilt package leaves nothing behind; the bytes lost
// are at most the delta's own.
DeltaStep TryDelta(PackageJob& job, const StatementStep& statement) {
    DeltaStep step;
    const std::string strRecorded = uitext::AsciiLower(RecordedMd5(job.records.vecInstalled, job.strName));
    if (!IsMd5Text(strRecorded) || strRecorded == job.strMd5Lower) return step;  // nothing to start from
    step.bTried = true;
    const std::string strBase = BasePathFor(job.context.strWork, job.strName);
    if (strBase.empty() || GetFileAttributesA(strBase.c_str()) == INVALID_FILE_ATTRIBUTES) {
        step.strWhy = "no old package kept";
        return step;
    }
    if (!FileHasMd5(strBase, strRecorded)) {
        DeleteFileA(strBase.c_str());  // no longer the installed package
        step.strWhy = "old package changed";
        return step;
    }
    const std::string strDelta = job.strPart + ".delta";
    CScopeExit dropDelta([&strDelta]() { DeleteFileA(strDelta.c_str()); });
    // With keys pinned a delta larger than the package it makes is no delta
    // worth its bytes; without, it is bounded as a rebuilt package is.
    const unsigned long long nCap = PackageCap(job, statement);
    if (!FetchDelta(job, strRecorded, strDelta, nCap != 0 ? nCap : kMaxUnsignedDeltaBytes, step)) return step;
    job.RestartHashes();
    DeltaRebuild rebuild;
    rebuild.strBase = strBase;
    rebuild.strBaseMd5 = strRecorded;
    rebuild.strDelta = strDelta;
    rebuild.strTargetMd5 = job.strMd5Lower;
    rebuild.strOut = job.strPart;
    rebuild.onData = [&job](const char* pData, size_t nSize) { job.Hash(pData, nSize); };
    rebuild.pCancel = job.context.pCancel;
    rebuild.nExpectedSize = nCap;
    rebuild.nMaxSize = nCap != 0 ? nCap : kMaxUnsignedDeltaBytes;
    const std::string strDataDir = job.context.strDataDir;
    const TransactionOptions& options = job.context.install;
    rebuild.roomFor = [&strDataDir, &options](unsigned long long nBytes) {
        return HasRoomFor(strDataDir, nBytes, options);
    };
    const DeltaReport report = RebuildFromDelta(rebuild);
    if (report.result != DeltaResult::kRebuilt) {
        DeletePartial(job.strPart);
        step.strWhy = DeltaResultText(report.result);
        return step;
    }
    step.bRebuilt = true;
    return step;
}

// Step 2b: the package downloaded into its partial. A partial from an
// earlier try is continued; a transfer cut after bytes arrived goes on from
// where it stopped; a server that cannot continue a partial gives the
// package whole, once.
enum class Fetch { kGot, kFailed, kCancelled };

struct DownloadStep {
    Fetch fetch = Fetch::kFailed;
    std::string strWhy;
    DownloadHeaders headers;
    bool bOverCap = false;  // the file would have grown past the signed size
};

// Feeds the hashes with what an earlier try left, so a resumed download is
// checked over the whole file; false when there is nothing to go on from.
bool PrepareResume(PackageJob& job, DownloadResume& resume) {
    job.RestartHashes();
    if (!LoadResume(job.strPart, resume)) return false;
    CAutoHandle h(CreateFileA(job.strPart.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (h.IsValid() && HashOpenFile(h.Get(), resume.nOffset, &job.md5, job.context.bSigned ? &job.sha : nullptr))
        return true;
    job.RestartHashes();
    return false;
}

std::string TransferWhy(const CHttpClient& client) {
    if (client.GetLastCode() == CURLE_OK) return "http " + std::to_string(client.GetResponseCode());
    return "transfer failed";
}

DownloadStep DownloadPackage(PackageJob& job, unsigned long long nCap) {
    CHttpClient& client = job.Client();
    DownloadStep step;
    bool bWholeAgain = false;
    for (int nRetries = 0;;) {
        DownloadResume resume;
        const bool bResume = PrepareResume(job, resume);
        if (!bResume) DeletePartial(job.strPart);
        if (bResume)
            supportlog::CLine("resume").Add("package", job.strFileName).Add("offset", static_cast<long long>(resume.nOffset));
        job.nTryBytes = 0;
        client.m_nMaxDownloadBytes = nCap;
        const bool bDownloaded = client.DownloadToFile(job.strUrl.c_str(), job.strPart.c_str(), bResume ? &resume : nullptr);
        client.CloseDownloadFile();  // checked, installed and deleted only once closed
        client.m_nMaxDownloadBytes = 0;
        step.headers = client.GetDownloadHeaders();
        if (bDownloaded) {
            step.fetch = Fetch::kGot;
            return step;
        }
        step.strWhy = TransferWhy(client);
        if (job.Cancelled()) {
            step.fetch = Fetch::kCancelled;  // the partial stays for the next run
            return step;
        }
        step.bOverCap = client.ResponseTooLarge();
        if (step.bOverCap || (!bResume && client.GetLastCode() == CURLE_OK)) {
            // More than was signed, or a whole answer that is no package
            // (404, 5xx): nothing to go on from.
            DeletePartial(job.strPart);
            return step;
        }
        if (step.headers.bRangeRefused) {
            DeletePartial(job.strPart);
            if (bWholeAgain) return step;
            bWholeAgain = true;
            continue;
        }
        // Cut after bytes arrived: on from where it stopped, while each try
        // brings something. An answer that came whole is not asked again.
        if (client.GetLastCode() == CURLE_OK || job.nTryBytes == 0 || nRetries >= kDownloadRetries) return step;
        if (!SleepUnlessCancelled(kRetryPauseMs << nRetries, job.context.pCancel)) {
            step.fetch = Fetch::kCancelled;  // a close during the pause keeps the partial
            return step;
        }
        ++nRetries;
    }
}

// Step 3: the checks, then the file held so that nobody can change it until
// it is staged. The hashes saw the bytes as they were written; the handle
// is opened deny-write afterwards, so the bytes are hashed once more
// through it: what is unpacked is what was checked.
struct VerifyStep {
    bool bOk = false;
    bool bMismatch = false;  // other bytes than the name vouches for
    StatementVerdict verdict = StatementVerdict::kOk;  // keys pinned: the signed checks
    std::string strReason;
    unsigned long long nBytes = 0;
    CAutoHandle hHeld;  // read-only, deny-write, deny-delete: held through the install
};

VerifyStep VerifyPackage(PackageJob& job, const StatementStep& statement, const DownloadHeaders& headers) {
    VerifyStep step;
    step.nBytes = job.md5.Size();
    const std::string strGot = job.md5.FinishHex();
    const std::string strSha = job.context.bSigned ? job.sha.FinishHex() : std::string();
    if (!DownloadMatchesName(job.strMd5, strGot, headers.nTotal, step.nBytes, FileSizeOf(job.strPart))) {
        step.bMismatch = true;
        step.strReason = "not the named bytes";
    } else if (job.context.bSigned &&
               (step.verdict = CheckPackageBytes(statement.statement, step.nBytes, strSha)) != StatementVerdict::kOk) {
        step.strReason = VerdictText(step.verdict);
    } else {
        // With keys pinned the signed SHA-256 alone pins every byte; else
        // the MD5 in the name is all there is to compare with.
        step.hHeld = job.context.bSigned
                         ? HoldCheckedFile(job.strPart, step.nBytes, CDigestStream::Kind::kSha256, strSha)
                         : HoldCheckedFile(job.strPart, step.nBytes, CDigestStream::Kind::kMd5, strGot);
        if (!step.hHeld.IsValid()) {
            step.bMismatch = true;
            step.strReason = "changed on the disk";
        } else {
            step.bOk = true;
        }
    }
    supportlog::CLine line("verify");
    line.Add("package", job.strFileName)
        .Add("result", step.bOk ? "ok" : step.bMismatch ? "mismatch" : "refused")
        .Add("bytes", static_cast<long long>(step.nBytes))
        .Add("md5", strGot);
    if (!step.bOk) line.Add("reason", step.strReason);
    return step;
}

// Steps 2 and 3 together: a package whose bytes are proven, held, in the
// partial's place; or why there is none.
struct ObtainStep {
    PackageResult failure = PackageResult::kNotDownloaded;  // when !verified.bOk
    std::string strWhy;
    VerifyStep verified;
    bool bFromDelta = false;
};

ObtainStep ObtainPackage(PackageJob& job, const StatementStep& statement) {
    ObtainStep step;
    // A package the user has another version of is first rebuilt from a
    // delta, unless a partial of it is there to go on with. A rebuilt
    // package is proven exactly as a download; one that fails vouches for
    // nothing, and the package comes whole.
    DownloadResume resume;
    if (!LoadResume(job.strPart, resume)) {
        DeltaStep delta = TryDelta(job, statement);
        if (delta.bRebuilt) {
            step.verified = VerifyPackage(job, statement, DownloadHeaders());  // a rebuilt file announced no length
            if (step.verified.bOk) {
                step.bFromDelta = true;
                supportlog::CLine("delta")
                    .Add("package", job.strFileName)
                    .Add("result", "used")
                    .Add("bytes", static_cast<long long>(delta.nBytes))
                    .Add("rebuilt", static_cast<long long>(step.verified.nBytes));
                return step;
            }
            DeletePartial(job.strPart);
            delta.strWhy = step.verified.bMismatch ? "rebuilt package does not match" : "rebuilt package is not the signed one";
        }
        if (delta.bTried) LogDeltaFallback(job, delta);
        if (job.Cancelled()) {
            step.failure = PackageResult::kCancelled;
            return step;
        }
    }
    const unsigned long long nCap = PackageCap(job, statement);
    for (int nTry = 0; nTry < 2; ++nTry) {
        const DownloadStep download = DownloadPackage(job, nCap);
        if (download.bOverCap) {
            // More bytes than the vendor signed: refused like a package of
            // another size, without writing the rest.
            step.failure = PackageResult::kRefused;
            step.strWhy = VerdictText(StatementVerdict::kOtherSize);
            supportlog::CLine("verify")
                .Add("package", job.strFileName)
                .Add("result", "refused")
                .Add("bytes", static_cast<long long>(nCap))
                .Add("reason", step.strWhy);
            return step;
        }
        if (download.fetch != Fetch::kGot) {
            step.failure = download.fetch == Fetch::kCancelled ? PackageResult::kCancelled : PackageResult::kNotDownloaded;
            step.strWhy = download.strWhy;
            return step;
        }
        step.verified = VerifyPackage(job, statement, download.headers);
        if (step.verified.bOk) return step;
        DeletePartial(job.strPart);
        step.failure = step.verified.bMismatch ? PackageResult::kNotDownloaded : PackageResult::kRefused;
        step.strWhy = step.verified.strReason;
        // A resumed file may have joined two versions: once whole.
        if (!step.verified.bMismatch || !download.headers.bAppended) return step;
    }
    return step;
}

// Step 4: the transaction, over the held file.
InstallReport InstallStep(PackageJob& job, const StatementStep& statement, ObtainStep& obtained,
                          const std::string& strReleaseFile) {
    InstalledRelease release;
    if (job.context.bSigned) {
        release.nRelease = statement.statement.nRelease;
        release.strFile = strReleaseFile;
    }
    InstallReport report = InstallPackageTransaction(job.strPart, job.context.strDataDir, job.strName, job.strMd5,
                                                     job.context.install, release);
    obtained.verified.hHeld.Reset();  // staged (or refused): the file may move now
    supportlog::CLine line("install");
    line.Add("package", job.strFileName).Add("result", InstallOutcomeText(report.outcome));
    if (!report.strReason.empty()) line.Add("reason", report.strReason);
    if (!report.strRefusedItem.empty()) line.Add("item", report.strRefusedItem);
    if (report.outcome == InstallOutcome::kUnrecorded)
        supportlog::CLine("record").Add("package", job.strFileName).Add("result", "failed").Add("next", "the next start writes it");
    if (report.outcome == InstallOutcome::kLocked)
        supportlog::CLine("blocked")
            .Add("file", report.strBlockedFile)
            .Add("holder", report.strHolder.empty() ? std::string("unknown") : report.strHolder);
    return report;
}

// The package's transfers write what the server said of the file beside
// the partial (for a resume) and feed its hashes; until the returned guard
// goes.
auto WatchTransfers(PackageJob& job) {
    CHttpClient& client = job.Client();
    const std::string& strPart = job.strPart;
    client.m_onDownloadHeaders = [&strPart](const DownloadHeaders& headers) { WritePartialInfo(strPart, headers); };
    client.m_onDownloadData = [&job](const char* pData, size_t nSize) {
        if (pData == nullptr) {
            job.RestartHashes();
        } else {
            job.Hash(pData, nSize);
            job.nTryBytes += nSize;
        }
    };
    return MakeScopeExit([&client]() {
        client.m_onDownloadHeaders = nullptr;
        client.m_onDownloadData = nullptr;
    });
}

PackageOutcome Finish(PackageResult result, const std::string& strReason) {
    PackageOutcome outcome;
    outcome.result = result;
    outcome.strReason = strReason;
    return outcome;
}

}  // namespace

const char* PackageResultText(PackageResult result) {
    switch (result) {
        case PackageResult::kInstalled: return "installed";
        case PackageResult::kUnrecorded: return "unrecorded";
        case PackageResult::kNotCheckable: return "not-checkable";
        case PackageResult::kRefused: return "refused";
        case PackageResult::kNotDownloaded: return "not-downloaded";
        case PackageResult::kNotInstalled: return "not-installed";
        case PackageResult::kCancelled: return "cancelled";
    }
    return "not-downloaded";
}

bool HashOpenFile(HANDLE h, unsigned long long nBytes, CDigestStream* pFirst, CDigestStream* pSecond) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return false;
    std::vector<char> buf(256 * 1024);
    for (unsigned long long nLeft = nBytes; nLeft > 0;) {
        const DWORD dwWant = static_cast<DWORD>(nLeft < buf.size() ? nLeft : buf.size());
        DWORD dwRead = 0;
        if (!ReadFile(h, buf.data(), dwWant, &dwRead, nullptr) || dwRead != dwWant) return false;
        if (pFirst != nullptr) pFirst->Update(buf.data(), dwRead);
        if (pSecond != nullptr) pSecond->Update(buf.data(), dwRead);
        nLeft -= dwRead;
    }
    return true;
}

CAutoHandle HoldCheckedFile(const std::string& strPath, unsigned long long nBytes, CDigestStream::Kind kind,
                            const std::string& strHex) {
    // Read-only, shared for reading only: while it is open nobody can
    // write, replace or delete the file, and the unpacker can still read it.
    CAutoHandle h(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size = {};
    if (!h.IsValid() || !GetFileSizeEx(h.Get(), &size) || static_cast<unsigned long long>(size.QuadPart) != nBytes)
        return CAutoHandle();
    CDigestStream again(kind);
    if (!HashOpenFile(h.Get(), nBytes, &again, nullptr) || again.FinishHex() != strHex) return CAutoHandle();
    return h;
}

PackageOutcome RunPackagePipeline(const PipelineContext& context, const std::string& strUrl,
                                  const std::string& strPart, const PackageRecords& records, unsigned nIndex) {
    PackageJob job(context, records);
    job.strUrl = strUrl;
    const size_t nSlash = strUrl.rfind('/');
    job.strFileName = nSlash == std::string::npos ? strUrl : strUrl.substr(nSlash + 1);
    // Only a package whose name carries the MD5 of its bytes can be
    // checked; one that cannot be checked is not installed.
    if (strPart.empty() || !SplitPackageFileName(job.strFileName, job.strName, job.strMd5) || !IsMd5Text(job.strMd5))
        return Finish(PackageResult::kNotCheckable, "no md5 in its name");
    job.strMd5Lower = uitext::AsciiLower(job.strMd5);
    job.strPart = strPart;

    StatementStep statement;
    if (context.bSigned) {
        statement = CheckedStatement(job);
        if (job.Cancelled()) return Finish(PackageResult::kCancelled, "cancelled");
        if (statement.verdict != StatementVerdict::kOk)
            return Finish(PackageResult::kRefused, VerdictText(statement.verdict));
    }
    const auto forget = WatchTransfers(job);
    runtrace::Mark('S', nIndex);
    ObtainStep obtained = ObtainPackage(job, statement);
    if (!obtained.verified.bOk) {
        // A try that brought nothing leaves no empty partial behind.
        if (FileSizeOf(job.strPart) == 0) DeletePartial(job.strPart);
        return Finish(obtained.failure, obtained.strWhy);
    }

    PackageOutcome outcome;
    runtrace::Mark('E', nIndex);
    outcome.install = InstallStep(job, statement, obtained, job.strFileName);
    runtrace::Mark('I', nIndex);
    // Installed or not, a checked file is not kept as a partial: an
    // installed one becomes the old package the next delta of this name
    // starts from.
    outcome.strName = job.strName;
    outcome.strMd5 = job.strMd5;
    if (outcome.install.outcome == InstallOutcome::kInstalled && context.bSigned) {
        outcome.release.nRelease = statement.statement.nRelease;
        outcome.release.strFile = job.strFileName;
    }
    if (outcome.install.outcome == InstallOutcome::kInstalled) {
        // On watch, the archive it replaces is kept with its backups.
        SetBaseAside(context.strWork, outcome.install.strWatchEntry, job.strName);
        KeepAsBase(job.strPart, context.strWork, job.strName);
    }
    DeletePartial(job.strPart);  // what the move did not take, and the info file
    switch (outcome.install.outcome) {
        case InstallOutcome::kInstalled: outcome.result = PackageResult::kInstalled; break;
        case InstallOutcome::kUnrecorded: outcome.result = PackageResult::kUnrecorded; break;
        default:
            outcome.result = PackageResult::kNotInstalled;
            outcome.strReason = outcome.install.strReason.empty() ? InstallOutcomeText(outcome.install.outcome)
                                                                  : outcome.install.strReason;
    }
    return outcome;
}
