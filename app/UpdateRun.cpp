#include "app/UpdateRun.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "BuildConfig.h"
#include "app/AutoUpdate.h"
#include "app/ShowStartWnd.h"
#include "install/CommitGuard.h"
#include "install/DownLoadWnd.h"
#include "install/Download.h"
#include "install/ClientWatch.h"
#include "install/InstallLock.h"
#include "install/OnWatch.h"
#include "install/Transaction.h"
#include "local/ClientDetection.h"
#include "local/LanguageText.h"
#include "local/RunTrace.h"
#include "service/Manifest.h"
#include "local/SupportLog.h"
#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

HHOOK g_hHook = nullptr;

namespace {
std::atomic<bool> g_bWatching(false);
}  // namespace

bool RunWatchesClient() { return g_bWatching.load(); }

namespace {

// Message ids of the catalogue used by the run.
enum {
    kMsgClientRunning = 4,
    kMsgAnotherInstance = 5,
    kMsgQuestion = 8,
    kMsgNew = 9,
    kMsgExit = 10,
    kMsgTimeout = 11,
    kMsgDataError = 12,
    kMsgWaitingForFile = 14,
    kMsgNotFinished = 17,
    kMsgRolledBack = 18,
    kMsgNotInstalled = 19,
};

// How long a run waits for another updater's lock on the data folder, and
// for the files a recovery must move, before it gives up.
constexpr DWORD kInstallWaitMs = 10000;

// Catalogue texts reach the screen as UTF-16 (read from the catalogue's own
// code page), so they show right on any system code page.
std::wstring TextW(int nId) { return CLanguageText::GetInstance()->GetTextW(nId); }

int ShowBox(const std::wstring& strText, UINT uType) {
    return MessageBoxW(nullptr, strText.c_str(), uitext::AnsiToWide(build::kProductName).c_str(),
                       uType);
}

// Puts `vecArgs` in place of the successive "%s" of `strFormat`; the
// arguments are taken as they are (a '%' in them is no placeholder).
std::wstring FillPlaceholders(const std::wstring& strFormat,
                              const std::vector<std::wstring>& vecArgs) {
    std::wstring strOut;
    size_t nArg = 0;
    size_t nPos = 0;
    for (;;) {
        const size_t nFound = strFormat.find(L"%s", nPos);
        if (nFound == std::wstring::npos || nArg == vecArgs.size()) break;
        strOut.append(strFormat, nPos, nFound - nPos);
        strOut += vecArgs[nArg++];
        nPos = nFound + 2;
    }
    strOut.append(strFormat, nPos, std::wstring::npos);
    return strOut;
}

DWORD LogClientNotStarted(const char* pszWhy) {
    supportlog::CLine("client").Add("started", "no").Add("reason", pszWhy);
    return 0;
}

void LogStart(const CAutoUpdate& update) {
    BOOL bWow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &bWow64);
    const bool b64 = sizeof(void*) == 8 || bWow64;
    supportlog::CLine("start")
        .Add("updater", build::kUpdaterVersion)
        .Add("build", sizeof(void*) == 8 ? "64-bit" : "32-bit")
        .Add("client", GetFileProductVersion(update.m_strClientExe.c_str()))
        .Add("codepage", static_cast<long long>(GetACP()))
        .Add("windows", b64 ? "64-bit" : "32-bit");
}

// What the service offered, or why nothing: a support desk tells "nothing
// was offered" from "the user said Exit" by this line and the answer's.
void LogOffer(const CAutoUpdate& update, int nError) {
    supportlog::CLine line("offer");
    if (nError == CAutoUpdate::kQueryRequestFailed || nError == CAutoUpdate::kQueryAnswerUnusable) {
        line.Add("result", "none").Add("reason", nError == CAutoUpdate::kQueryRequestFailed ? "no answer" : "unusable answer");
        return;
    }
    const UpdateInfo& info = update.m_updateInfo;
    std::string strNames;
    for (const std::string& strName : info.m_vecOffered) strNames += (strNames.empty() ? "" : " ") + strName;
    line.Add("state", info.m_nState)
        .Add("ask_type", info.m_strAskType)
        .Add("count", static_cast<long long>(info.m_vecOffered.size()))
        .Add("pending", static_cast<long long>(info.m_vecSections.size()))
        .Add("packages", strNames.empty() ? std::string("none") : strNames);
}

bool StartClient(CAutoUpdate& update, bool bWatch = false) {
    update.LaunchClient(bWatch);
    if (update.m_dwLaunchError == ERROR_SUCCESS) {
        supportlog::CLine("client").Add("started", "yes");
        return true;
    }
    supportlog::CLine("client")
        .Add("started", "no")
        .Add("reason", "start failed")
        .Add("error", static_cast<long long>(update.m_dwLaunchError));
    return false;
}

// No client could be started at the end of a run (none installed, or its
// start failed): the trader is told, rather than left with a splash that
// simply vanishes.
void TellNotInstalled() {
    ShowBox(FillPlaceholders(TextW(kMsgNotInstalled), {uitext::AnsiToWide(build::kProductName)}),
            MB_OK | MB_ICONERROR);
}

std::string Hex32(DWORD dwValue) {
    char szHex[16];
    std::snprintf(szHex, sizeof(szHex), "0x%08lX", static_cast<unsigned long>(dwValue));
    return szHex;
}

std::string JoinNames(const std::vector<std::string>& vecNames) {
    std::string strOut;
    for (const std::string& strName : vecNames) strOut += (strOut.empty() ? "" : " ") + strName;
    return strOut;
}

void CloseSplash(CShowStartWnd* pSplash) {
    if (pSplash != nullptr) pSplash->PostMessageA(WM_CLOSE, 0, 0);
}

// The run closes the splash only as its last step, so a splash closed while
// the run goes on was closed by the user: the updater is over for them. From
// then on the run shows no message, asks nothing, downloads nothing and
// starts no client; it just ends (the entry point does not wait long for it).
bool UserClosedSplash(const CShowStartWnd* pSplash) {
    return pSplash != nullptr && pSplash->IsClosed();
}

// Asks the upgrade question with the Cancel button relabelled "Exit".
bool AskUpgrade(const CAutoUpdate& update) {
    const std::wstring strQuestion =
        BuildUpgradeQuestion(update.GetCurVersion(), update.GetLastVersion());
    // A hook for this thread only: the box runs its loop on this thread.
    g_hHook = SetWindowsHookExA(WH_CBT, CBTHookProc, nullptr, GetCurrentThreadId());
    const int nAnswer = ShowBox(strQuestion, MB_OKCANCEL | MB_ICONQUESTION);
    if (g_hHook != nullptr) UnhookWindowsHookEx(g_hHook);
    g_hHook = nullptr;
    return nAnswer == IDOK;
}

// Downloads and installs on a worker while this thread runs the progress
// window's modal loop. Returns only after the worker has finished: if the
// user closes the window early, the worker still uses the window object,
// the parameter record and the context, so none of them may go before it.
void RunDownload(CAutoUpdate& update) {
    CDownLoadWnd wnd;
    wnd.CreateDuiWindow(nullptr, "", WS_POPUPWINDOW, WS_EX_TOOLWINDOW);
    DownloadThreadParam param = {&update, &wnd};
    CAutoHandle hWorker(CreateThread(nullptr, 0, DownloadThreadProc, &param, 0, nullptr));
    if (!hWorker.IsValid()) {
        wnd.Close();  // without a worker nobody would ever close the window
    }
    wnd.ShowModal();
    if (hWorker.IsValid()) WaitForSingleObject(hWorker.Get(), INFINITE);
}

}  // namespace

RecoveryOutcome FinishInterruptedInstall(const std::string& strDataDir, const TransactionOptions& options) {
    // Before anything else, whatever the network does: a run that was ended
    // while it put a package in place left a journal; the client must be
    // whole before it is started again.
    commitguard::CScope guard;
    if (!guard.Entered()) return RecoveryOutcome::kUnfinished;  // the process is ending
    const RecoveryOutcome outcome = RecoverInterruptedInstall(strDataDir, options);
    if (outcome != RecoveryOutcome::kNothing) {
        const char* const pszOutcome = outcome == RecoveryOutcome::kRolledForward ? "finished"
                                       : outcome == RecoveryOutcome::kRolledBack  ? "undone"
                                                                                 : "unfinished";
        supportlog::CLine("recovery").Add("result", pszOutcome);
    }
    // Earlier versions downloaded into the data folder itself.
    DeleteFileA((strDataDir + "\\temp.zip").c_str());
    return outcome;
}

WatchLeftover FinishWatchOfEarlierRun(const std::string& strDataDir, const TransactionOptions& options) {
    RollbackReport report;
    const WatchLeftover left = FinishWatchLeftover(strDataDir, options, report);
    if (left == WatchLeftover::kPassed) {
        // Ended during its watch: nothing is known against the release.
        supportlog::CLine("watch").Add("result", "passed").Add("reason", "not watched to the end");
    } else if (left == WatchLeftover::kRolledBack) {
        supportlog::CLine("rollback").Add("result", "done").Add("packages", JoinNames(report.vecPackages)).Add(
            "reason", "finished at this start");
    } else if (left == WatchLeftover::kUnfinished) {
        supportlog::CLine("rollback").Add("result", "unfinished").Add("packages", JoinNames(report.vecPackages)).Add(
            "item", report.strHeldItem);
    }
    return left;
}

std::wstring BuildUpgradeQuestion(const std::string& strCurVersion,
                                  const std::string& strLastVersion) {
    // The versions are ANSI text (the client's resource, the service's
    // answer); the message and its suffix are catalogue text.
    std::wstring strLast = uitext::AnsiToWide(strLastVersion);
    if (strCurVersion == strLastVersion) strLast += L"(" + TextW(kMsgNew) + L")";
    return FillPlaceholders(TextW(kMsgQuestion), {uitext::AnsiToWide(strCurVersion), strLast});
}

LRESULT CALLBACK CBTHookProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_ACTIVATE) {
        HWND hBox = reinterpret_cast<HWND>(wParam);
        SetDlgItemTextW(hBox, IDCANCEL, TextW(kMsgExit).c_str());
        return 0;
    }
    return CallNextHookEx(g_hHook, nCode, wParam, lParam);
}

namespace {

// The run ends on an installation that is not finished: the user is told,
// and no client of old and new files is started (the next start tries
// again).
DWORD EndUnfinished(CShowStartWnd* pSplash) {
    if (!UserClosedSplash(pSplash)) ShowBox(TextW(kMsgNotFinished), MB_OK | MB_ICONWARNING);
    CloseSplash(pSplash);
    return LogClientNotStarted("recovery unfinished");
}

// The waits before the question (another updater, a held file of the
// recovery) show why on the splash; closing the splash ends them.
TransactionOptions SplashWaits(CShowStartWnd* pSplash) {
    TransactionOptions waits;
    waits.dwLockWaitMs = kInstallWaitMs;
    waits.pCancel = pSplash != nullptr ? pSplash->ClosedFlag() : nullptr;
    waits.onWaiting = [pSplash]() {
        if (pSplash != nullptr) pSplash->ShowStatus(TextW(kMsgWaitingForFile));
    };
    return waits;
}

// No lock file can be made: no recovery and no installation (another
// updater may be at work here). The client is started only on a folder
// that no installation has left unfinished.
DWORD RunWithoutLock(CAutoUpdate& update, const CInstallLock& lock, CShowStartWnd* pSplash) {
    supportlog::CLine("lock")
        .Add("result", "unavailable")
        .Add("error", static_cast<long long>(lock.GetError()))
        .Add("next", "nothing installed");
    if (InstallUnfinished(update.m_strDataDir)) return EndUnfinished(pSplash);
    if (UserClosedSplash(pSplash)) return LogClientNotStarted("splash closed");
    StartClient(update);
    CloseSplash(pSplash);
    return 0;
}

// Offered packages that a failed start put back and holds count as not
// offered: nothing of them is downloaded or asked. Another build of the
// same name is offered as usual.
void DropHeldPackages(CAutoUpdate& update) {
    const std::vector<HeldPackage> vecHeld = ReadHeldPackages(update.m_strDataDir);
    if (vecHeld.empty()) return;
    std::vector<std::string>& vecSections = update.m_updateInfo.m_vecSections;
    for (auto it = vecSections.begin(); it != vecSections.end();) {
        const std::string strFile = it->substr(it->rfind('/') + 1);
        std::string strName, strMd5;
        if (SplitPackageFileName(strFile.substr(0, strFile.find_first_of("?#")), strName, strMd5) &&
            IsHeld(vecHeld, strName, strMd5)) {
            supportlog::CLine("held").Add("package", strName).Add("md5", strMd5);
            it = vecSections.erase(it);
        } else {
            ++it;
        }
    }
}

// The query, the question and the download. False: the run ends here,
// having shown and logged why.
bool QueryAndInstall(CAutoUpdate& update, CShowStartWnd* pSplash) {
    int nError = 0;
    bool bPending = update.QueryUpdate(&nError);
    if (bPending) {
        DropHeldPackages(update);
        bPending = !update.m_updateInfo.m_vecSections.empty();
    }
    LogOffer(update, nError);
    if (UserClosedSplash(pSplash)) return LogClientNotStarted("splash closed"), false;
    if (!bPending) {
        if (nError == CAutoUpdate::kQueryRequestFailed) ShowBox(TextW(kMsgTimeout), MB_OK | MB_ICONWARNING);
        if (nError == CAutoUpdate::kQueryAnswerUnusable) ShowBox(TextW(kMsgDataError), MB_OK | MB_ICONWARNING);
        return true;
    }
    if (update.IsClientRunning()) {
        ShowBox(TextW(kMsgClientRunning), MB_OK | MB_ICONWARNING);
        CloseSplash(pSplash);
        return LogClientNotStarted("client running"), false;
    }
    // No client yet (no readable version): a first installation asks nothing.
    if (update.GetCurVersion() == kNoClientVersion || update.m_updateInfo.m_vecSections.empty()) {
        supportlog::CLine("answer").Add("result", "not asked").Add("reason", "no client installed");
        runtrace::Mark('A', 0);
    } else {
        const bool bAccepted = AskUpgrade(update);
        supportlog::CLine("answer").Add("result", bAccepted ? "ok" : "exit");
        runtrace::Mark('A', 1);
        if (!bAccepted) {
            CloseSplash(pSplash);
            return LogClientNotStarted("upgrade declined"), false;
        }
    }
    if (UserClosedSplash(pSplash)) return LogClientNotStarted("splash closed"), false;  // while the question stood
    if (pSplash != nullptr) pSplash->ShowWindow(false, false);
    RunDownload(update);
    return true;
}

// The run's end: the service's notice, or the client.
void EndWithClient(CAutoUpdate& update) {
    if (update.m_updateInfo.m_nState == CAutoUpdate::kStateNoticeOnly) {
        // The service's notice is ANSI text, read as the system reads it.
        ShowBox(uitext::AnsiToWide(update.GetAskTip()), MB_OK | MB_ICONINFORMATION);
        LogClientNotStarted("notice");
    } else if (!StartClient(update)) {
        TellNotInstalled();
    }
}

// Why the run's client is not watched, when it installed something.
void LogWatchOff(const CAutoUpdate& update) {
    if (update.m_nInstalled == 0) return;
    supportlog::CLine("watch").Add("result", "off").Add(
        "reason", build::kClientWatchSeconds == 0 ? "turned off" : "no earlier version");
}

// The client failed its first start: every package of the run goes back,
// newest first, under the data folder's lock; the packages are held; the
// earlier version is started once (not watched: a client that did not
// start before this release is not this release's fault). A file that
// cannot be put back ends the run as an unfinished recovery does.
DWORD RollBackRun(CAutoUpdate& update) {
    const std::vector<std::string> vecNewestFirst(update.m_vecWatchEntries.rbegin(), update.m_vecWatchEntries.rend());
    TransactionOptions waits;
    waits.dwLockWaitMs = kInstallWaitMs;
    RollbackReport report;
    if (BeginRollback(update.m_strDataDir, vecNewestFirst)) {
        CInstallLock lock = CInstallLock::Acquire(update.m_strDataDir, waits.dwLockWaitMs, nullptr, nullptr);
        if (lock.Held()) report = FinishRollback(update.m_strDataDir, waits);
        else report.strHeldItem = "another updater";
    }
    if (!report.bDone) {
        supportlog::CLine("rollback").Add("result", "unfinished").Add("packages", JoinNames(report.vecPackages)).Add(
            "item", report.strHeldItem);
        ShowBox(TextW(kMsgNotFinished), MB_OK | MB_ICONWARNING);
        return LogClientNotStarted("rollback unfinished");
    }
    supportlog::CLine("rollback")
        .Add("result", "done")
        .Add("packages", JoinNames(report.vecPackages))
        .Add("held", JoinNames(report.vecPackages))
        .Add("from", update.GetLastVersion())
        .Add("to", update.GetCurVersion());
    if (!StartClient(update)) {
        TellNotInstalled();
        return 0;
    }
    ShowBox(FillPlaceholders(TextW(kMsgRolledBack), {uitext::AnsiToWide(update.GetLastVersion()),
                                                      uitext::AnsiToWide(update.GetCurVersion())}),
            MB_OK | MB_ICONWARNING);
    return 0;
}

void LogWatch(const CAutoUpdate& update, bool bStarted, const WatchResult& watch) {
    supportlog::CLine line("watch");
    if (!bStarted) {
        line.Add("result", "failed").Add("reason", "start failed").Add("error", static_cast<long long>(update.m_dwLaunchError));
        return;
    }
    line.Add("result", watch.Failed() ? "failed" : "passed").Add("lived", static_cast<long long>(watch.dwLivedMs));
    if (watch.bEnded)
        line.Add("running", "no").Add("code", Hex32(watch.dwExitCode));
    else
        line.Add("running", "yes");
}

// The end of an upgrade that installed something: the client is started
// and the splash closes as always; the run then lives on without a window
// while it watches the client's first start.
DWORD EndWithWatchedClient(CAutoUpdate& update, CShowStartWnd* pSplash) {
    g_bWatching = true;  // the entry point waits for the watch
    const bool bStarted = StartClient(update, true);
    CloseSplash(pSplash);
    WatchResult watch;
    if (bStarted) {
        watch = WatchProcess(update.m_hClientProcess.Get(), build::kClientWatchSeconds * 1000u);
        update.m_hClientProcess.Reset();
    }
    LogWatch(update, bStarted, watch);
    if (bStarted && !watch.Failed()) {
        EndWatch(update.m_strDataDir);
        return 0;
    }
    if (update.m_bWatchIncomplete || update.m_vecWatchEntries.empty()) {
        // A package of the run kept no backups: putting back the others
        // would leave a mix of two releases.
        supportlog::CLine("rollback").Add("result", "impossible").Add("reason", "backups not kept");
        EndWatch(update.m_strDataDir);
        if (!bStarted) TellNotInstalled();
        return 0;
    }
    return RollBackRun(update);
}

DWORD RunUpdate(CShowStartWnd* pSplash) {
    CAutoUpdate update;
    if (!update.CheckSingleInstance()) {
        ShowBox(TextW(kMsgAnotherInstance), MB_OK | MB_ICONWARNING);
        CloseSplash(pSplash);
        return 0;
    }
    if (pSplash != nullptr) pSplash->ShowWindow(true, true);
    supportlog::Open(GetWorkFolder(update.m_strDataDir));
    LogStart(update);

    const TransactionOptions waits = SplashWaits(pSplash);
    // One updater at a time on this data folder, from the recovery to the
    // end of the last commit. While another one holds it, this run changes
    // nothing and starts nothing that the other one is changing.
    CInstallLock lock = CInstallLock::Acquire(update.m_strDataDir, waits.dwLockWaitMs, waits.onWaiting, waits.pCancel);
    if (lock.GetState() == CInstallLock::State::kUnavailable) return RunWithoutLock(update, lock, pSplash);
    if (lock.GetState() == CInstallLock::State::kBusy) {
        supportlog::CLine("lock").Add("result", "busy");
        if (!UserClosedSplash(pSplash)) ShowBox(TextW(kMsgAnotherInstance), MB_OK | MB_ICONWARNING);
        CloseSplash(pSplash);
        return LogClientNotStarted("another updater");
    }
    if (FinishInterruptedInstall(update.m_strDataDir, waits) == RecoveryOutcome::kUnfinished ||
        FinishWatchOfEarlierRun(update.m_strDataDir, waits) == WatchLeftover::kUnfinished)
        return EndUnfinished(pSplash);
    if (pSplash != nullptr) pSplash->ShowStatus(std::wstring());

    if (!QueryAndInstall(update, pSplash)) return 0;
    // An installation of this run that could neither finish nor be undone
    // (a file held through every wait, an exception in the middle of a
    // commit) left its journal: it gets one more recovery, and a client of
    // old and new files is never started.
    if (InstallUnfinished(update.m_strDataDir) &&
        FinishInterruptedInstall(update.m_strDataDir, waits) == RecoveryOutcome::kUnfinished)
        return EndUnfinished(pSplash);
    lock.Release();  // the last commit is over
    if (UserClosedSplash(pSplash)) {
        EndWatch(update.m_strDataDir);  // no client started, nothing to watch
        return LogClientNotStarted("splash closed");
    }
    if (update.m_nInstalled > 0 && update.WatchesClient() &&
        update.m_updateInfo.m_nState != CAutoUpdate::kStateNoticeOnly)
        return EndWithWatchedClient(update, pSplash);
    LogWatchOff(update);
    EndWithClient(update);
    CloseSplash(pSplash);
    return 0;
}

}  // namespace

DWORD WINAPI UpdateThreadProc(LPVOID lpParam) {
    CShowStartWnd* pSplash = static_cast<CShowStartWnd*>(lpParam);
    try {
        return RunUpdate(pSplash);
    } catch (...) {
        // Nothing may unwind out of a thread; the run simply ends (out of memory).
    }
    CloseSplash(pSplash);
    return 0;
}
