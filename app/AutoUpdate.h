// The updater context: everything one update run works on — its paths, the
// installed client's version, the service's decoded answer and the
// single-instance mutex. One object per run, owned by the update-run worker;
// the download worker borrows it while the update-run worker waits in the
// download window's modal loop, so the two never use it at the same time.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "toolkit/Scoped.h"
#include "service/HttpShare.h"

class CDownLoadWnd;
struct PackageOutcome;

// State code and decoded answer of the update service.
struct UpdateInfo {
    int m_nState = 4;                        // 4 normal; 3 only the service's notice is shown
    std::string m_strLastVersion;            // "last_version"
    std::string m_strAskType = "0";          // "1" notice, "2" packages to install, "0" nothing
    std::string m_strAskTip;                 // "ask_tip", the notice text
    std::vector<std::string> m_vecSections;  // package URLs still to install, in answer order
    // The file name of every package the answer offered, installed or not
    // (what follows the URL's last "/", without a query): for the support log.
    std::vector<std::string> m_vecOffered;
};

class CAutoUpdate {
public:
    enum { kStateNormal = 4, kStateNoticeOnly = 3 };
    // Result codes of QueryUpdate.
    enum { kQueryRequestFailed = -1, kQueryAnswerUnusable = -2 };

    // Composes the paths and creates the data folder (its last level only).
    CAutoUpdate();
    // Closes the single-instance mutex.
    ~CAutoUpdate();
    CAutoUpdate(const CAutoUpdate&) = delete;
    CAutoUpdate& operator=(const CAutoUpdate&) = delete;

    void InitPaths();
    // False exactly when another updater of the same user and client holds
    // the mutex. The handle is kept either way and closed by the destructor.
    bool CheckSingleInstance();

    std::string GetCurVersion() const { return m_strCurVersion; }
    std::string GetLastVersion() const { return m_updateInfo.m_strLastVersion; }
    std::string GetAskTip() const { return m_updateInfo.m_strAskTip; }

    // Is the client executable m_strClientExe running (exact path match)?
    bool IsClientRunning();
    bool IsProcessRunning(const char* pszImageName);

    // Replaces tTime by the service's clock; false (tTime untouched) on any failure.
    bool GetServerTime(long long& tTime);
    // Asks the service what to install. True when packages are pending;
    // otherwise *pnError is set to kQueryRequestFailed or kQueryAnswerUnusable,
    // or left alone when there is simply nothing to install (or only a notice).
    bool QueryUpdate(int* pnError);
    // Decodes the answer body (ANSI text) into m_updateInfo and filters the
    // offered packages against the manifest. False when the answer is unusable.
    bool ParseUpdateData(const char* pszData);

    // Downloads and installs every pending package, reporting to pWnd.
    bool DownloadPackages(CDownLoadWnd* pWnd);
    // Starts the client with the encrypted launch argument; always true.
    // m_dwLaunchError tells what the start call said (0: started). bWatch:
    // the client is started with the watch's error mode (ClientWatch.h)
    // and its process handle is kept in m_hClientProcess.
    bool LaunchClient(bool bWatch = false);
    // Does this run's upgrade keep what it replaces until the client it
    // starts has passed its watch (an earlier version is installed, and the
    // watch is not turned off)?
    bool WatchesClient() const;
    // Notes an installed package: its watch entry, and the end of a hold.
    void NoteInstalled(const PackageOutcome& outcome);

    std::string m_strAppDir;      // the updater's own folder, no trailing backslash
    std::string m_strDataDir;     // per-user data folder: the client's installation
    std::string m_strClientExe;   // m_strDataDir\<product>.exe
    std::string m_strDataFile;    // m_strDataDir\vmrk.data (kept for the client)
    std::string m_strCurVersion;  // installed client's product version
    UpdateInfo m_updateInfo;
    CAutoHandle m_hMutex;
    // The installed file that last kept a package from being installed
    // (held by another program), and that program when Windows named it.
    std::string m_strLastBlockedFile;
    std::string m_strLastBlockingProgram;
    DWORD m_dwLaunchError = 0;
    CAutoHandle m_hClientProcess;  // the started client, while it is watched
    // What this run installed: how many packages, and the watch entries of
    // those kept on watch, in install order (OnWatch.h). A package whose
    // backups could not be kept makes the run's watch incomplete: it could
    // not be put back with the others.
    int m_nInstalled = 0;
    std::vector<std::string> m_vecWatchEntries;
    bool m_bWatchIncomplete = false;
    // Connections and TLS sessions of this run, shared by all its requests;
    // every HTTP client of the run is gone before the context.
    CHttpShare m_httpShare;
};

// The single-instance mutex name: the client path with every backslash
// removed, in the session-local namespace, so it differs per user.
std::string MakeMutexName(const std::string& strClientExe);
