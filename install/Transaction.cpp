#include "install/Transaction.h"

#include <restartmanager.h>

#include <algorithm>
#include <sstream>

#include "install/CommitGuard.h"
#include "install/Install.h"
#include "install/OnWatch.h"
#include "local/DurableFile.h"
#include "service/Manifest.h"

namespace {

constexpr const char* kJournalHeader = "kestrova-journal 1";
constexpr const char* kJournalName = "journal";
constexpr const char* kStageName = "stage";
constexpr const char* kBackupName = "backup";
// Room kept free beyond what a package unpacks to: folder entries, the
// journal and the manifest's copy, and a disk that is not filled to its
// last byte by an update.
constexpr unsigned long long kSpareBytes = 4ull << 20;

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return b.empty() ? a : a + "\\" + b;
}

bool Exists(const std::string& strPath) { return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDir(const std::string& strPath) {
    const DWORD dw = GetFileAttributesA(strPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool EqualsNoCase(const std::string& a, const char* b) { return lstrcmpiA(a.c_str(), b) == 0; }

// Creates strDir and every missing folder above it.
void MakeDirs(const std::string& strDir) {
    if (strDir.empty() || IsDir(strDir)) return;
    const size_t nSlash = strDir.find_last_of("\\/");
    if (nSlash != std::string::npos && nSlash > 0) MakeDirs(strDir.substr(0, nSlash));
    CreateDirectoryA(strDir.c_str(), nullptr);
}

std::string ParentOf(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash);
}

// Removes a file or a whole folder; what cannot go (a file in use) stays.
// True when nothing is left.
bool DeleteTree(const std::string& strPath) {
    const DWORD dw = GetFileAttributesA(strPath.c_str());
    if (dw == INVALID_FILE_ATTRIBUTES) return true;
    if (dw & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(strPath.c_str(), dw & ~FILE_ATTRIBUTE_READONLY);
    if ((dw & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileA(strPath.c_str()) != FALSE;
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((strPath + "\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::string strName = fd.cFileName;
            if (strName == "." || strName == "..") continue;
            DeleteTree(Join(strPath, strName));
        } while (FindNextFileA(hFind, &fd));
        FindClose(hFind);
    }
    return RemoveDirectoryA(strPath.c_str()) != FALSE;
}

// Every folder and file below strRoot, relative to it; a folder comes
// before what it holds.
void Walk(const std::string& strRoot, const std::string& strRel, std::vector<JournalEntry>& vecOut) {
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA((Join(strRoot, strRel) + "\\*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return;
    std::vector<JournalEntry> vecHere;
    do {
        const std::string strName = fd.cFileName;
        if (strName == "." || strName == "..") continue;
        JournalEntry entry;
        entry.strPath = Join(strRel, strName);
        entry.bDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        vecHere.push_back(entry);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    // In name order, whatever order the file system lists: a commit then
    // always takes the same steps.
    std::sort(vecHere.begin(), vecHere.end(), [](const JournalEntry& a, const JournalEntry& b) {
        return lstrcmpiA(a.strPath.c_str(), b.strPath.c_str()) < 0;
    });
    vecOut.insert(vecOut.end(), vecHere.begin(), vecHere.end());
    for (const JournalEntry& entry : vecHere)
        if (entry.bDir) Walk(strRoot, entry.strPath, vecOut);
}

bool IsHeldError(DWORD dwError) {
    return dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_ACCESS_DENIED ||
           dwError == ERROR_LOCK_VIOLATION || dwError == ERROR_USER_MAPPED_FILE;
}

// One rename or deletion, retried while a program holds the file (a virus
// scanner, a client that is still closing), until the wait's limit or the
// user's close. strHeld: the installed file to name when it stays held.
class CMover {
public:
    CMover(DWORD dwWaitMs, std::function<void()> onWaiting, const std::atomic<bool>* pCancel)
        : m_dwWaitMs(dwWaitMs), m_onWaiting(std::move(onWaiting)), m_pCancel(pCancel) {}

    bool Move(const std::string& strFrom, const std::string& strTo, const std::string& strHeld) {
        return Retry(strHeld, [&]() {
            return MoveFileExA(strFrom.c_str(), strTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                   FALSE;
        });
    }

    bool Delete(const std::string& strPath) {
        return Retry(strPath, [&]() {
            return DeleteFileA(strPath.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
        });
    }

    const std::string& Failed() const { return m_strFailed; }
    bool Held() const { return m_bHeld; }

private:
    template <typename Step>
    bool Retry(const std::string& strHeld, const Step& step) {
        CBackoff backoff(m_dwWaitMs, m_pCancel, m_onWaiting);
        for (;;) {
            if (step()) return true;
            if (!IsHeldError(GetLastError())) break;
            if (!backoff.Pause()) {
                m_bHeld = true;
                break;
            }
        }
        m_strFailed = strHeld;
        return false;
    }

    DWORD m_dwWaitMs;
    std::function<void()> m_onWaiting;
    const std::atomic<bool>* m_pCancel;
    std::string m_strFailed;
    bool m_bHeld = false;
};

// Flushes through the tests' stand-in when there is one.
bool Flush(const TransactionOptions& options, const std::string& strPath, bool bFolder) {
    if (options.flush) return options.flush(strPath, bFolder);
    return bFolder ? durable::FlushFolder(strPath) : durable::FlushFile(strPath);
}

// The paths one transaction works with.
struct Paths {
    explicit Paths(const std::string& strDataDir)
        : strData(strDataDir), strWork(GetWorkFolder(strDataDir)), strJournal(Join(strWork, kJournalName)),
          strStage(Join(strWork, kStageName)) {}
    std::string strData, strWork, strJournal, strStage;
};

bool WriteRecords(const std::string& strDataDir, const Journal& journal, const TransactionOptions& options);

// Puts every backup back and removes every new file that had no old one;
// folders the commit created go when empty. True when all is old again.
bool RollBack(const Paths& paths, const Journal& journal, CMover& mover) {
    const std::string strBackup = Join(paths.strWork, journal.strBackup);
    bool bAll = true;
    for (auto it = journal.vecEntries.rbegin(); it != journal.vecEntries.rend(); ++it) {
        const std::string strTarget = Join(paths.strData, it->strPath);
        if (it->bDir) {
            RemoveDirectoryA(strTarget.c_str());
            continue;
        }
        const std::string strSaved = Join(strBackup, it->strPath);
        if (Exists(strSaved)) {
            if (!mover.Move(strSaved, strTarget, strTarget)) bAll = false;
        } else if (!it->bHadOld && !Exists(Join(paths.strStage, it->strPath)) && Exists(strTarget)) {
            // Its staged file was moved in: the file is new and goes.
            if (!mover.Delete(strTarget)) bAll = false;
        }
    }
    return bAll;
}

// Puts every staged file that is still staged in its place (a complete
// journal has none left; the loop makes the step repeatable).
bool RollForward(const Paths& paths, const Journal& journal, CMover& mover, const TransactionOptions& options) {
    const std::string strBackup = Join(paths.strWork, journal.strBackup);
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::string strTarget = Join(paths.strData, entry.strPath);
        if (entry.bDir) {
            CreateDirectoryA(strTarget.c_str(), nullptr);
            continue;
        }
        const std::string strStaged = Join(paths.strStage, entry.strPath);
        if (!Exists(strStaged)) continue;
        const std::string strSaved = Join(strBackup, entry.strPath);
        if (Exists(strTarget) && !Exists(strSaved)) {
            MakeDirs(ParentOf(strSaved));
            if (!mover.Move(strTarget, strSaved, strTarget)) return false;
        }
        if (!mover.Move(strStaged, strTarget, strTarget)) return false;
    }
    return WriteRecords(paths.strData, journal, options);
}

// A journal that cannot be read: every backup goes back over its target.
bool RestoreEveryBackup(const Paths& paths, CMover& mover) {
    bool bAll = true;
    std::vector<JournalEntry> vecTop;
    Walk(paths.strWork, std::string(), vecTop);
    for (const JournalEntry& top : vecTop) {
        if (!top.bDir || top.strPath.find('\\') != std::string::npos) continue;
        if (top.strPath.compare(0, 6, kBackupName) != 0) continue;
        const std::string strBackup = Join(paths.strWork, top.strPath);
        std::vector<JournalEntry> vecSaved;
        Walk(strBackup, std::string(), vecSaved);
        for (const JournalEntry& saved : vecSaved) {
            const std::string strTarget = Join(paths.strData, saved.strPath);
            if (saved.bDir) {
                CreateDirectoryA(strTarget.c_str(), nullptr);
            } else if (!mover.Move(Join(strBackup, saved.strPath), strTarget, strTarget)) {
                bAll = false;
            }
        }
    }
    return bAll;
}

// What an interrupted or finished transaction left in the work folder: the
// stage, backups, the journal's and the manifest's unfinished copies. The
// rest of the folder (the log, partial downloads) is not the transaction's.
void RemoveLeftovers(const Paths& paths) {
    std::vector<JournalEntry> vecTop;
    Walk(paths.strWork, std::string(), vecTop);
    for (const JournalEntry& top : vecTop) {
        const std::string& strName = top.strPath;
        if (strName.find('\\') != std::string::npos) continue;
        const bool bOurs = EqualsNoCase(strName, kStageName) ||
                           (top.bDir && strName.compare(0, 6, kBackupName) == 0) ||
                           (strName.size() > 4 && EqualsNoCase(strName.substr(strName.size() - 4), ".new"));
        if (bOurs) DeleteTree(Join(paths.strWork, strName));
    }
}

// The MD5 update.ini records for strName, "" when none.
std::string RecordedMd5Of(const std::string& strDataDir, const std::string& strName) {
    std::vector<ManifestEntry> vecEntries;
    ReadManifest(Join(strDataDir, "update.ini"), vecEntries);
    for (const ManifestEntry& entry : vecEntries)
        if (lstrcmpiA(entry.strName.c_str(), strName.c_str()) == 0) return entry.strMd5;
    return std::string();
}

unsigned long long FreeBytes(const std::string& strDir) {
    ULARGE_INTEGER avail = {};
    if (!GetDiskFreeSpaceExA(strDir.c_str(), &avail, nullptr, nullptr)) return ~0ull;  // unknown: try
    return avail.QuadPart;
}

// Why staging refused a package, for its report.
const char* UnpackProblem(UnpackResult unpacked) {
    switch (unpacked) {
        case UnpackResult::kWhole: return "";
        case UnpackResult::kIncomplete:
            return "an item could not be written (damaged, or a name Windows or the code page cannot hold)";
        case UnpackResult::kNotArchive: return "not a ZIP archive";
        case UnpackResult::kNoRoom: return "the disk has not room for it";
    }
    return "";
}

// Counts durable steps for the tests' stop point.
class CStepper {
public:
    explicit CStepper(int nStopAfter) : m_nStopAfter(nStopAfter) {}
    // True when the transaction must stop here, as if killed.
    bool Done() { return m_nStopAfter >= 0 && ++m_nSteps >= m_nStopAfter; }

private:
    int m_nStopAfter;
    int m_nSteps = 0;
};

}  // namespace

std::string GetWorkFolder(const std::string& strDataDir) { return Join(strDataDir, kWorkFolderName); }

const char* InstallOutcomeText(InstallOutcome outcome) {
    switch (outcome) {
        case InstallOutcome::kInstalled: return "installed";
        case InstallOutcome::kDamaged: return "damaged";
        case InstallOutcome::kNoRoom: return "no-room";
        case InstallOutcome::kLocked: return "locked";
        case InstallOutcome::kFailed: return "failed";
        case InstallOutcome::kUnrecorded: return "unrecorded";
        case InstallOutcome::kInterrupted: return "interrupted";
    }
    return "failed";
}

std::string LongestWorkPrefix() {
    // A backup folder gets a number only when an earlier one could not be
    // emptied; one digit covers all but a run of such failures.
    const std::string strBackup = std::string(kBackupName) + "9";
    const std::string strStage = kStageName;
    return Join(kWorkFolderName, strBackup.size() > strStage.size() ? strBackup : strStage) + "\\";
}

std::string FormatJournal(const Journal& journal) {
    std::ostringstream out;
    out << kJournalHeader << "\n"
        << "state\t" << (journal.bComplete ? "complete" : "pending") << "\n"
        << "package\t" << journal.strPackage << "\t" << journal.strMd5 << "\n"
        << "backup\t" << journal.strBackup << "\n";
    if (journal.release.nRelease > 0)
        out << "release\t" << journal.release.nRelease << "\t" << journal.release.strFile << "\n";
    for (const JournalEntry& entry : journal.vecEntries) {
        if (entry.bDir)
            out << "dir\t" << entry.strPath << "\n";
        else
            out << "file\t" << entry.strPath << "\t" << (entry.bHadOld ? 1 : 0) << "\n";
    }
    out << "end\n";
    return out.str();
}

bool JournalFits(const Journal& journal) {
    Journal marked = journal;
    marked.bComplete = !journal.bComplete;
    return FormatJournal(journal).size() <= kMaxJournalBytes && FormatJournal(marked).size() <= kMaxJournalBytes;
}

bool ParseJournal(const std::string& strText, Journal& journal) {
    journal = Journal();
    std::istringstream in(strText);
    std::string strLine;
    std::vector<std::vector<std::string>> vecLines;
    while (std::getline(in, strLine)) {
        std::vector<std::string> vecFields;
        size_t nStart = 0;
        for (;;) {
            const size_t nTab = strLine.find('\t', nStart);
            vecFields.push_back(strLine.substr(nStart, nTab == std::string::npos ? std::string::npos : nTab - nStart));
            if (nTab == std::string::npos) break;
            nStart = nTab + 1;
        }
        vecLines.push_back(vecFields);
    }
    if (vecLines.size() < 5 || vecLines[0].size() != 1 || vecLines[0][0] != kJournalHeader) return false;
    if (vecLines.back().size() != 1 || vecLines.back()[0] != "end") return false;
    const std::vector<std::string>& state = vecLines[1];
    if (state.size() != 2 || state[0] != "state" || (state[1] != "pending" && state[1] != "complete")) return false;
    journal.bComplete = state[1] == "complete";
    const std::vector<std::string>& package = vecLines[2];
    if (package.size() != 3 || package[0] != "package") return false;
    journal.strPackage = package[1];
    journal.strMd5 = package[2];
    const std::vector<std::string>& backup = vecLines[3];
    // The backup folder name is ours: anything else would point the
    // restore at some other folder.
    if (backup.size() != 2 || backup[0] != "backup" || backup[1].compare(0, 6, kBackupName) != 0 ||
        backup[1].find_first_of("\\/:.") != std::string::npos)
        return false;
    journal.strBackup = backup[1];
    size_t nFirstEntry = 4;
    if (vecLines[4].size() == 3 && vecLines[4][0] == "release") {
        const std::string& strNumber = vecLines[4][1];
        if (strNumber.empty() || strNumber.size() > 19 || strNumber.find_first_not_of("0123456789") != std::string::npos)
            return false;
        journal.release.nRelease = std::stoull(strNumber);
        journal.release.strFile = vecLines[4][2];
        if (journal.release.nRelease == 0 || journal.strPackage.empty()) return false;
        nFirstEntry = 5;
    }
    for (size_t i = nFirstEntry; i + 1 < vecLines.size(); ++i) {
        const std::vector<std::string>& f = vecLines[i];
        JournalEntry entry;
        if (f.size() == 2 && f[0] == "dir") {
            entry.bDir = true;
        } else if (f.size() == 3 && f[0] == "file" && (f[2] == "0" || f[2] == "1")) {
            entry.bHadOld = f[2] == "1";
        } else {
            return false;
        }
        entry.strPath = f[1];
        // Only names a package could have staged: below the data folder.
        if (!IsSafeItemName(entry.strPath)) return false;
        journal.vecEntries.push_back(entry);
    }
    return true;
}

bool HasRoomFor(const std::string& strDataDir, unsigned long long nBytes, const TransactionOptions& options) {
    const unsigned long long nFree = options.freeSpace ? options.freeSpace(strDataDir) : FreeBytes(strDataDir);
    return nFree >= kSpareBytes && nBytes <= nFree - kSpareBytes;
}

bool InstallUnfinished(const std::string& strDataDir) {
    return Exists(Paths(strDataDir).strJournal);
}

InstalledReleases ReadInstalledReleases(const std::string& strDataDir, const TransactionOptions& waits) {
    const std::string strPath = Join(GetWorkFolder(strDataDir), kReleasesFileName);
    std::string strText;
    durable::ReadResult read = durable::ReadSmallFile(strPath, strText);
    CBackoff backoff(waits.dwLockWaitMs, waits.pCancel, waits.onWaiting);
    while (read == durable::ReadResult::kUnreadable && backoff.Pause()) read = durable::ReadSmallFile(strPath, strText);
    InstalledReleases releases;
    switch (read) {
        case durable::ReadResult::kRead: return ParseReleases(strText);
        case durable::ReadResult::kMissing: releases.state = ReleasesRead::kMissing; break;
        case durable::ReadResult::kUnreadable: releases.state = ReleasesRead::kUnreadable; break;
        // Far larger than any list of ours: opened, and nothing in it to trust.
        case durable::ReadResult::kTooLarge: releases.state = ReleasesRead::kDamaged; break;
    }
    return releases;
}

bool WriteReleaseRecordAtomically(const std::string& strDataDir, const std::string& strName,
                                  const InstalledRelease& release, const TransactionOptions& waits) {
    // Read again, not taken from the caller: the file is rewritten whole, and
    // every other package's number and the floor must be in the new one.
    InstalledReleases releases = ReadInstalledReleases(strDataDir, waits);
    if (releases.state == ReleasesRead::kUnreadable) return false;
    RecordInstalledRelease(releases, strName, release);
    MakeDirs(GetWorkFolder(strDataDir));
    return durable::WriteFileAtomically(Join(GetWorkFolder(strDataDir), kReleasesFileName), FormatReleases(releases));
}

namespace {

// Step 5: the release number first, then the manifest. Both are rewritten
// whole from the journal, so the step can be repeated after a kill.
bool WriteRecords(const std::string& strDataDir, const Journal& journal, const TransactionOptions& options) {
    if (journal.strPackage.empty()) return true;
    if (journal.release.nRelease > 0 &&
        !WriteReleaseRecordAtomically(strDataDir, journal.strPackage, journal.release, options))
        return false;
    return WriteManifestEntryAtomically(strDataDir, journal.strPackage, journal.strMd5, options);
}

// Does the manifest (or its copy) at strPath record strName with strMd5?
// Asked of the one section, so a manifest of many packages is no obstacle.
bool ReadsBack(const std::string& strPath, const std::string& strName, const std::string& strMd5) {
    char szMd5[256] = {};
    GetPrivateProfileStringA(strName.c_str(), "MD5", "", szMd5, sizeof(szMd5), strPath.c_str());
    return strMd5 == szMd5;
}

}  // namespace

bool WriteManifestEntryAtomically(const std::string& strDataDir, const std::string& strName,
                                  const std::string& strMd5, const TransactionOptions& options) {
    const std::string strManifest = Join(strDataDir, "update.ini");
    const std::string strWork = GetWorkFolder(strDataDir);
    MakeDirs(strWork);
    // A name of its own each time: the profile calls may cache a file they
    // have written, and this one is renamed away behind their back.
    const std::string strCopy =
        Join(strWork, "update.ini." + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64()) + ".new");
    if (Exists(strManifest)) {
        if (!CopyFileA(strManifest.c_str(), strCopy.c_str(), FALSE)) return false;
    } else {
        DeleteFileA(strCopy.c_str());
    }
    std::function<bool(const std::string&, const std::string&, const std::string&)> write = options.writeManifestEntry;
    if (!write) write = WriteManifestEntry;
    // A copy the record did not reach must not replace the manifest: the
    // package would be reported installed while update.ini still names the
    // old one (or, after a write cut by a full disk, names nothing at all).
    if (strMd5.empty()) write = [](const std::string& strPath, const std::string& strSection, const std::string&) {
        return RemoveManifestEntry(strPath, strSection);
    };
    if (!write(strCopy, strName, strMd5) || !ReadsBack(strCopy, strName, strMd5)) {
        DeleteFileA(strCopy.c_str());
        return false;
    }
    // A manifest a moment held by another reader is waited for briefly.
    CBackoff backoff(2000, nullptr);
    while (!durable::ReplaceFile(strCopy, strManifest)) {
        if (!IsHeldError(GetLastError()) || !backoff.Pause()) {
            DeleteFileA(strCopy.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// Undoes a commit that could not finish. Undone in full, the journal goes;
// otherwise it stays and the next start finishes the undoing. A close of
// the window does not cut the undoing short: stopping it would leave old and
// new files side by side; only its own wait bounds it.
void UndoCommit(const Paths& paths, const Journal& journal, const TransactionOptions& options) {
    CMover undo(options.dwLockWaitMs, nullptr, nullptr);
    if (RollBack(paths, journal, undo)) {
        DeleteFileA(paths.strJournal.c_str());
        RemoveLeftovers(paths);
    }
}

// Every folder whose entries the commit changed: the data folder, the
// targets' folders and the backup folders.
std::vector<std::string> ChangedFolders(const Paths& paths, const Journal& journal) {
    std::vector<std::string> vecFolders = {paths.strData};
    const std::string strBackup = Join(paths.strWork, journal.strBackup);
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::string strParent = ParentOf(entry.strPath);
        for (const std::string& strFolder : {Join(paths.strData, strParent), Join(strBackup, strParent)})
            if (std::find(vecFolders.begin(), vecFolders.end(), strFolder) == vecFolders.end())
                vecFolders.push_back(strFolder);
    }
    return vecFolders;
}

}  // namespace

namespace {

// Refuses the package as damaged: nothing has changed, the stage goes.
bool Refuse(const Paths& paths, InstallReport& report, const char* pszReason, const std::string& strItem) {
    DeleteTree(paths.strStage);
    report.outcome = InstallOutcome::kDamaged;
    report.strReason = pszReason;
    report.strRefusedItem = strItem;
    return false;
}

// 1. Stage: every item unpacked into the stage, then flushed, before any
// journal names it (the commit only renames, and a rename can be on the
// disk before the data it names). False: refused, nothing changed.
bool Stage(const std::string& strArchive, const Paths& paths, const TransactionOptions& options, Journal& journal,
           InstallReport& report) {
    DeleteTree(paths.strStage);
    if (!CreateDirectoryA(paths.strStage.c_str(), nullptr)) return false;
    const RoomCheck roomFor = [&](unsigned long long nBytes) { return HasRoomFor(paths.strData, nBytes, options); };
    const UnpackResult unpacked = UnpackArchive(strArchive, paths.strStage, roomFor);
    if (unpacked != UnpackResult::kWhole) {
        // The unpacking does not tell which item.
        Refuse(paths, report, UnpackProblem(unpacked), std::string());
        if (unpacked == UnpackResult::kNoRoom) report.outcome = InstallOutcome::kNoRoom;
        return false;
    }
    Walk(paths.strStage, std::string(), journal.vecEntries);
    // The work folder is the updater's own: a package cannot write into it.
    // The last such entry is named: a file rather than its folder.
    for (auto it = journal.vecEntries.rbegin(); it != journal.vecEntries.rend(); ++it)
        if (EqualsNoCase(it->strPath.substr(0, it->strPath.find('\\')), kWorkFolderName))
            return Refuse(paths, report, "an item in the updater's own folder", it->strPath);
    for (const JournalEntry& entry : journal.vecEntries)
        if (!entry.bDir && !Flush(options, Join(paths.strStage, entry.strPath), false)) {
            DeleteTree(paths.strStage);
            return false;
        }
    return true;
}

// 2. The plan the journal names: folders to create, files to put in place
// and whether each has an old file to keep as a backup. A backup folder
// that an earlier run could not empty (a file of it still in use) is left
// alone: this commit takes another. False: refused, nothing changed.
bool Plan(const Paths& paths, Journal& journal, InstallReport& report) {
    journal.strBackup = kBackupName;
    for (int n = 1; Exists(Join(paths.strWork, journal.strBackup)) && !DeleteTree(Join(paths.strWork, journal.strBackup)); ++n)
        journal.strBackup = std::string(kBackupName) + std::to_string(n);
    std::vector<JournalEntry> vecPlan;
    for (JournalEntry entry : journal.vecEntries) {
        const std::string strTarget = Join(paths.strData, entry.strPath);
        if (entry.bDir) {
            if (IsDir(strTarget)) continue;  // nothing to create, nothing to undo
            if (Exists(strTarget)) return Refuse(paths, report, "a folder where a file is installed", entry.strPath);
        } else {
            // A folder where the package has a file: moving it aside would
            // take everything in it into the backup, and the clean-up would
            // delete it.
            if (IsDir(strTarget)) return Refuse(paths, report, "a file where a folder is installed", entry.strPath);
            entry.bHadOld = Exists(strTarget);
        }
        vecPlan.push_back(entry);
    }
    journal.vecEntries = vecPlan;
    if (!JournalFits(journal))
        return Refuse(paths, report, "too many items: its journal would be larger than the updater reads back",
                      std::string());
    return true;
}

enum class CommitResult { kMoved, kStopped, kFailed };

// 3. Commit: each installed target moved to the backup folder, each staged
// file moved into its place; a held target is waited for (mover).
CommitResult Commit(const Paths& paths, const Journal& journal, CMover& mover, CStepper& step) {
    const std::string strBackup = Join(paths.strWork, journal.strBackup);
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::string strTarget = Join(paths.strData, entry.strPath);
        if (entry.bDir) {
            if (!CreateDirectoryA(strTarget.c_str(), nullptr) && !IsDir(strTarget)) return CommitResult::kFailed;
            continue;
        }
        if (entry.bHadOld) {
            const std::string strSaved = Join(strBackup, entry.strPath);
            MakeDirs(ParentOf(strSaved));
            if (!mover.Move(strTarget, strSaved, strTarget)) return CommitResult::kFailed;
            if (step.Done()) return CommitResult::kStopped;
        }
        if (!mover.Move(Join(paths.strStage, entry.strPath), strTarget, strTarget)) return CommitResult::kFailed;
        if (step.Done()) return CommitResult::kStopped;
    }
    return CommitResult::kMoved;
}

// 5. Record: the release number first, then the manifest. A record that
// cannot be written leaves the complete journal: the next start writes
// it, and until then the package is not reported as installed.
bool Record(const Paths& paths, const Journal& journal, const TransactionOptions& options, CStepper& step,
            InstallReport& report) {
    if (journal.release.nRelease > 0) {
        if (!WriteReleaseRecordAtomically(paths.strData, journal.strPackage, journal.release, options)) {
            report.outcome = InstallOutcome::kUnrecorded;
            return false;
        }
        if (step.Done()) return false;
    }
    if (!journal.strPackage.empty() &&
        !WriteManifestEntryAtomically(paths.strData, journal.strPackage, journal.strMd5, options)) {
        report.outcome = InstallOutcome::kUnrecorded;
        return false;
    }
    return !step.Done();
}

}  // namespace

InstallReport InstallPackageTransaction(const std::string& strArchive, const std::string& strDataDir,
                                        const std::string& strPackage, const std::string& strMd5,
                                        const TransactionOptions& options, const InstalledRelease& release) {
    InstallReport report;
    const Paths paths(strDataDir);
    MakeDirs(paths.strWork);
    // A journal still here belongs to an install that the start of this run
    // could not finish: its backups must not be mixed with this one's.
    if (Exists(paths.strJournal)) return report;
    Journal journal;
    journal.strPackage = strPackage;
    journal.strMd5 = strMd5;
    if (!strPackage.empty()) journal.release = release;
    // What update.ini records for the name before this package: a watch
    // that fails puts it back.
    const std::string strBeforeMd5 = options.bKeepOnWatch ? RecordedMd5Of(strDataDir, strPackage) : std::string();
    if (!Stage(strArchive, paths, options, journal, report)) return report;
    // From here on the client folder changes: the process does not end on
    // its own until the commit is over, and once it is ending no commit
    // starts.
    commitguard::CScope guard;
    if (!guard.Entered() || !Plan(paths, journal, report) ||
        !durable::WriteFileAtomically(paths.strJournal, FormatJournal(journal))) {
        DeleteTree(paths.strStage);
        return report;
    }
    CStepper step(options.nStopAfterStep);
    report.outcome = InstallOutcome::kInterrupted;
    if (step.Done()) return report;

    CMover mover(options.dwLockWaitMs, options.onWaiting, options.pCancel);
    const CommitResult committed = Commit(paths, journal, mover, step);
    if (committed == CommitResult::kStopped) return report;
    if (committed == CommitResult::kFailed) {
        report.outcome = mover.Held() ? InstallOutcome::kLocked : InstallOutcome::kFailed;
        report.strBlockedFile = mover.Failed();
        if (mover.Held()) report.strHolder = FindFileHolder(report.strBlockedFile);
        UndoCommit(paths, journal, options);
        return report;
    }
    // 4. Mark: the renames are made durable first (a folder that cannot be
    // flushed has had its renames written through; nothing more to do).
    for (const std::string& strFolder : ChangedFolders(paths, journal)) Flush(options, strFolder, true);
    journal.bComplete = true;
    if (!durable::WriteFileAtomically(paths.strJournal, FormatJournal(journal))) {
        // Every file is new but the journal says pending: undone like a
        // commit that could not finish, so the package is offered again.
        UndoCommit(paths, journal, options);
        report.outcome = InstallOutcome::kFailed;
        return report;
    }
    if (step.Done() || !Record(paths, journal, options, step, report)) return report;
    // 6. Clean (on watch: the backups and the earlier record are kept).
    if (options.bKeepOnWatch && !journal.strPackage.empty())
        KeepOnWatch(strDataDir, journal, Join(paths.strWork, journal.strBackup), strBeforeMd5, report.strWatchEntry);
    DeleteFileA(paths.strJournal.c_str());
    if (step.Done()) return report;
    RemoveLeftovers(paths);
    report.outcome = InstallOutcome::kInstalled;
    return report;
}

bool UndoKeptFiles(const std::string& strDataDir, const std::string& strKeptDir, const Journal& journal,
                   const TransactionOptions& waits, std::string& strHeld) {
    Paths kept(strDataDir);
    kept.strWork = strKeptDir;
    kept.strStage = Join(strKeptDir, kStageName);  // none: every file was put in place
    CMover undo(waits.dwLockWaitMs, waits.onWaiting, nullptr);
    if (RollBack(kept, journal, undo)) return true;
    strHeld = undo.Failed();
    return false;
}

bool RemoveWorkTree(const std::string& strPath) { return DeleteTree(strPath); }

namespace {

// What a damaged journal still tells: the package of its "package" line,
// when that line is whole.
bool SalvagePackageLine(const std::string& strText, std::string& strName, std::string& strMd5) {
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) break;  // a cut last line tells nothing
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (strLine.compare(0, 8, "package\t") != 0) continue;
        const size_t nTab = strLine.find('\t', 8);
        if (nTab == std::string::npos || strLine.find('\t', nTab + 1) != std::string::npos) return false;
        strName = strLine.substr(8, nTab - 8);
        strMd5 = strLine.substr(nTab + 1);
        return !strName.empty() && strMd5.size() == 32;
    }
    return false;
}

// Does update.ini record strName with strMd5 (the record step was done)?
bool ManifestRecords(const std::string& strDataDir, const std::string& strName, const std::string& strMd5) {
    std::vector<ManifestEntry> vecEntries;
    ReadManifest(Join(strDataDir, "update.ini"), vecEntries);
    for (const ManifestEntry& entry : vecEntries)
        if (lstrcmpiA(entry.strName.c_str(), strName.c_str()) == 0)
            return lstrcmpiA(entry.strMd5.c_str(), strMd5.c_str()) == 0;
    return false;
}

}  // namespace

RecoveryOutcome RecoverInterruptedInstall(const std::string& strDataDir, const TransactionOptions& options) {
    const Paths paths(strDataDir);
    if (!IsDir(paths.strWork)) return RecoveryOutcome::kNothing;
    RecoveryOutcome outcome = RecoveryOutcome::kNothing;
    std::string strText;
    durable::ReadResult read = durable::ReadSmallFile(paths.strJournal, strText, kMaxJournalBytes);
    // A journal held for a moment (a scanner) is waited for like a held file.
    CBackoff backoff(options.dwLockWaitMs, options.pCancel, options.onWaiting);
    while (read == durable::ReadResult::kUnreadable) {
        if (!backoff.Pause()) return RecoveryOutcome::kUnfinished;  // nothing touched
        read = durable::ReadSmallFile(paths.strJournal, strText, kMaxJournalBytes);
    }
    // One too large for any journal was opened and is damaged.
    if (read == durable::ReadResult::kTooLarge) strText.clear();
    if (read == durable::ReadResult::kRead || read == durable::ReadResult::kTooLarge) {
        CMover mover(options.dwLockWaitMs, options.onWaiting, options.pCancel);
        Journal journal;
        std::string strName, strMd5;
        bool bDone = false;
        if (ParseJournal(strText, journal)) {
            if (journal.bComplete) {
                bDone = RollForward(paths, journal, mover, options);
                outcome = RecoveryOutcome::kRolledForward;
            } else {
                bDone = RollBack(paths, journal, mover);
                outcome = RecoveryOutcome::kRolledBack;
            }
        } else if (SalvagePackageLine(strText, strName, strMd5) && ManifestRecords(strDataDir, strName, strMd5)) {
            // The record is written only after the commit is complete: the
            // installed files are the new ones, and the backups are old.
            bDone = true;
            outcome = RecoveryOutcome::kRolledForward;
        } else {
            bDone = RestoreEveryBackup(paths, mover);
            outcome = RecoveryOutcome::kRolledBack;
        }
        if (!bDone) return RecoveryOutcome::kUnfinished;
        DeleteFileA(paths.strJournal.c_str());
    }
    RemoveLeftovers(paths);
    return outcome;
}

std::string FindFileHolder(const std::string& strPath) {
    // Loaded only here: a run that meets no held file never maps it.
    HMODULE hRm = LoadLibraryA("rstrtmgr.dll");
    if (hRm == nullptr) return std::string();
    using StartFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
    using RegisterFn = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
    using ListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
    using EndFn = DWORD(WINAPI*)(DWORD);
    const auto pStart = reinterpret_cast<StartFn>(reinterpret_cast<void*>(GetProcAddress(hRm, "RmStartSession")));
    const auto pRegister =
        reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(hRm, "RmRegisterResources")));
    const auto pList = reinterpret_cast<ListFn>(reinterpret_cast<void*>(GetProcAddress(hRm, "RmGetList")));
    const auto pEnd = reinterpret_cast<EndFn>(reinterpret_cast<void*>(GetProcAddress(hRm, "RmEndSession")));
    std::string strHolder;
    DWORD dwSession = 0;
    WCHAR szKey[CCH_RM_SESSION_KEY + 1] = {};
    if (pStart && pRegister && pList && pEnd && pStart(&dwSession, 0, szKey) == ERROR_SUCCESS) {
        std::wstring wstrPath(MAX_PATH * 4, L'\0');
        const int n = MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, &wstrPath[0],
                                          static_cast<int>(wstrPath.size()));
        LPCWSTR apszFiles[] = {wstrPath.c_str()};
        if (n > 0 && pRegister(dwSession, 1, apszFiles, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
            RM_PROCESS_INFO info[4] = {};
            UINT nNeeded = 0, nInfo = sizeof(info) / sizeof(info[0]);
            DWORD dwReasons = 0;
            const DWORD dwRc = pList(dwSession, &nNeeded, &nInfo, info, &dwReasons);
            if ((dwRc == ERROR_SUCCESS || dwRc == ERROR_MORE_DATA) && nInfo > 0) {
                char szName[CCH_RM_MAX_APP_NAME * 2 + 1] = {};
                WideCharToMultiByte(CP_ACP, 0, info[0].strAppName, -1, szName, sizeof(szName), nullptr, nullptr);
                strHolder = szName;
            }
        }
        pEnd(dwSession);
    }
    FreeLibrary(hRm);
    return strHolder;
}
