#include "install/Transaction.h"

#include <restartmanager.h>

#include <algorithm>
#include <sstream>

#include "install/CommitGuard.h"
#include "install/Install.h"
#include "install/OnWatch.h"
#include "local/DurableFile.h"
#include "service/Manifest.h"
#include "toolkit/UIString.h"
#include "toolkit/Unzip.h"

namespace {

// Version 2 stores item names as UTF-8; version 1 (earlier updaters) in the
// ANSI code page of the machine that wrote it, which is this one.
constexpr const char* kJournalHeader = "kestrova-journal 2";
constexpr const char* kJournalHeaderAnsi = "kestrova-journal 1";
constexpr const char* kJournalName = "journal";
constexpr const char* kStageName = "stage";
constexpr const char* kBackupName = "backup";
// Room kept free beyond what a package unpacks to: folder entries, the
// journal and the manifest's copy, and a disk that is not filled to its
// last byte by an update.
constexpr unsigned long long kSpareBytes = 4ull << 20;

using uitext::AnsiToWide;
using uitext::Utf8ToWide;
using uitext::WideToUtf8;

// The work folder's own files (journal, manifest copy) are named in ASCII
// below the data folder: ANSI paths, as the data folder's is.
std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return b.empty() ? a : a + "\\" + b;
}

// Every path that holds an item name is UTF-16 and goes to the wide file
// calls: an item name may hold characters the ANSI code page lacks (a
// simplified Chinese name on a Big5 or a Western system), and an *A call
// would turn them into '?' or another file's name. The data folder's ANSI
// path is widened once (CP_ACP, as the *A calls would); item names, kept as
// UTF-8 in the journal, are widened from UTF-8.
std::wstring Join(const std::wstring& a, const std::wstring& b) {
    if (a.empty()) return b;
    return b.empty() ? a : a + L"\\" + b;
}

std::wstring ItemPath(const std::wstring& wstrFolder, const std::string& strItem) {
    return Join(wstrFolder, Utf8ToWide(strItem));
}

bool Exists(const std::wstring& wstrPath) { return GetFileAttributesW(wstrPath.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool Exists(const std::string& strPath) { return Exists(AnsiToWide(strPath)); }

bool IsDir(const std::wstring& wstrPath) {
    const DWORD dw = GetFileAttributesW(wstrPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsDir(const std::string& strPath) { return IsDir(AnsiToWide(strPath)); }

bool EqualsNoCase(const std::string& a, const char* b) { return lstrcmpiA(a.c_str(), b) == 0; }

// Creates wstrDir and every missing folder above it.
void MakeDirs(const std::wstring& wstrDir) {
    if (wstrDir.empty() || IsDir(wstrDir)) return;
    const size_t nSlash = wstrDir.find_last_of(L"\\/");
    if (nSlash != std::wstring::npos && nSlash > 0) MakeDirs(wstrDir.substr(0, nSlash));
    CreateDirectoryW(wstrDir.c_str(), nullptr);
}
void MakeDirs(const std::string& strDir) { MakeDirs(AnsiToWide(strDir)); }

std::wstring ParentOf(const std::wstring& wstrPath) {
    const size_t nSlash = wstrPath.find_last_of(L"\\/");
    return nSlash == std::wstring::npos ? std::wstring() : wstrPath.substr(0, nSlash);
}

std::string ParentOf(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash);
}

// Removes a file or a whole folder; what cannot go (a file in use) stays.
// True when nothing is left.
bool DeleteTree(const std::wstring& wstrPath) {
    const DWORD dw = GetFileAttributesW(wstrPath.c_str());
    if (dw == INVALID_FILE_ATTRIBUTES) return true;
    if (dw & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wstrPath.c_str(), dw & ~FILE_ATTRIBUTE_READONLY);
    if ((dw & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(wstrPath.c_str()) != FALSE;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((wstrPath + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring wstrName = fd.cFileName;
            if (wstrName == L"." || wstrName == L"..") continue;
            DeleteTree(Join(wstrPath, wstrName));
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    return RemoveDirectoryW(wstrPath.c_str()) != FALSE;
}
bool DeleteTree(const std::string& strPath) { return DeleteTree(AnsiToWide(strPath)); }

// Every folder and file below wstrRoot, relative to it (UTF-8); a folder
// comes before what it holds.
void Walk(const std::wstring& wstrRoot, const std::wstring& wstrRel, std::vector<JournalEntry>& vecOut) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((Join(wstrRoot, wstrRel) + L"\\*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::wstring, bool>> vecHere;
    do {
        const std::wstring wstrName = fd.cFileName;
        if (wstrName == L"." || wstrName == L"..") continue;
        vecHere.emplace_back(Join(wstrRel, wstrName), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    // In name order, whatever order the file system lists: a commit then
    // always takes the same steps.
    std::sort(vecHere.begin(), vecHere.end(), [](const std::pair<std::wstring, bool>& a,
                                                 const std::pair<std::wstring, bool>& b) {
        return lstrcmpiW(a.first.c_str(), b.first.c_str()) < 0;
    });
    for (const auto& here : vecHere) {
        JournalEntry entry;
        entry.strPath = WideToUtf8(here.first);
        entry.bDir = here.second;
        vecOut.push_back(entry);
    }
    for (const auto& here : vecHere)
        if (here.second) Walk(wstrRoot, here.first, vecOut);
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

    bool Move(const std::wstring& wstrFrom, const std::wstring& wstrTo, const std::wstring& wstrHeld) {
        return Retry(wstrHeld, [&]() {
            return MoveFileExW(wstrFrom.c_str(), wstrTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                   FALSE;
        });
    }

    bool Delete(const std::wstring& wstrPath) {
        return Retry(wstrPath, [&]() {
            return DeleteFileW(wstrPath.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
        });
    }

    const std::wstring& Failed() const { return m_wstrFailed; }
    bool Held() const { return m_bHeld; }

private:
    template <typename Step>
    bool Retry(const std::wstring& wstrHeld, const Step& step) {
        CBackoff backoff(m_dwWaitMs, m_pCancel, m_onWaiting);
        for (;;) {
            if (step()) return true;
            if (!IsHeldError(GetLastError())) break;
            if (!backoff.Pause()) {
                m_bHeld = true;
                break;
            }
        }
        m_wstrFailed = wstrHeld;
        return false;
    }

    DWORD m_dwWaitMs;
    std::function<void()> m_onWaiting;
    const std::atomic<bool>* m_pCancel;
    std::wstring m_wstrFailed;
    bool m_bHeld = false;
};

// Flushes through the tests' stand-in when there is one.
bool Flush(const TransactionOptions& options, const std::wstring& wstrPath, bool bFolder) {
    if (options.flush) return options.flush(uitext::WideToAnsi(wstrPath), bFolder);
    return bFolder ? durable::FlushFolder(wstrPath) : durable::FlushFile(wstrPath);
}

// The paths one transaction works with: ANSI for the work folder's own
// files, UTF-16 for the folders item names are joined to.
struct Paths {
    explicit Paths(const std::string& strDataDir)
        : strData(strDataDir), strWork(GetWorkFolder(strDataDir)), strJournal(Join(strWork, kJournalName)),
          strStage(Join(strWork, kStageName)), wstrData(AnsiToWide(strData)), wstrWork(AnsiToWide(strWork)),
          wstrStage(AnsiToWide(strStage)) {}
    std::string strData, strWork, strJournal, strStage;
    std::wstring wstrData, wstrWork, wstrStage;
};

bool WriteRecords(const std::string& strDataDir, const Journal& journal, const TransactionOptions& options);

// Puts every backup back and removes every new file that had no old one;
// folders the commit created go when empty. True when all is old again.
bool RollBack(const Paths& paths, const Journal& journal, CMover& mover) {
    const std::wstring wstrBackup = Join(paths.wstrWork, AnsiToWide(journal.strBackup));
    bool bAll = true;
    for (auto it = journal.vecEntries.rbegin(); it != journal.vecEntries.rend(); ++it) {
        const std::wstring strTarget = ItemPath(paths.wstrData, it->strPath);
        if (it->bDir) {
            RemoveDirectoryW(strTarget.c_str());
            continue;
        }
        const std::wstring strSaved = ItemPath(wstrBackup, it->strPath);
        if (Exists(strSaved)) {
            if (!mover.Move(strSaved, strTarget, strTarget)) bAll = false;
        } else if (!it->bHadOld && !Exists(ItemPath(paths.wstrStage, it->strPath)) && Exists(strTarget)) {
            // Its staged file was moved in: the file is new and goes.
            if (!mover.Delete(strTarget)) bAll = false;
        }
    }
    return bAll;
}

// Puts every staged file that is still staged in its place (a complete
// journal has none left; the loop makes the step repeatable).
bool RollForward(const Paths& paths, const Journal& journal, CMover& mover, const TransactionOptions& options) {
    const std::wstring wstrBackup = Join(paths.wstrWork, AnsiToWide(journal.strBackup));
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::wstring strTarget = ItemPath(paths.wstrData, entry.strPath);
        if (entry.bDir) {
            CreateDirectoryW(strTarget.c_str(), nullptr);
            continue;
        }
        const std::wstring strStaged = ItemPath(paths.wstrStage, entry.strPath);
        if (!Exists(strStaged)) continue;
        const std::wstring strSaved = ItemPath(wstrBackup, entry.strPath);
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
    Walk(paths.wstrWork, std::wstring(), vecTop);
    for (const JournalEntry& top : vecTop) {
        if (!top.bDir || top.strPath.find('\\') != std::string::npos) continue;
        if (top.strPath.compare(0, 6, kBackupName) != 0) continue;
        const std::wstring wstrBackup = ItemPath(paths.wstrWork, top.strPath);
        std::vector<JournalEntry> vecSaved;
        Walk(wstrBackup, std::wstring(), vecSaved);
        for (const JournalEntry& saved : vecSaved) {
            const std::wstring strTarget = ItemPath(paths.wstrData, saved.strPath);
            if (saved.bDir) {
                CreateDirectoryW(strTarget.c_str(), nullptr);
            } else if (!mover.Move(ItemPath(wstrBackup, saved.strPath), strTarget, strTarget)) {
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
    Walk(paths.wstrWork, std::wstring(), vecTop);
    for (const JournalEntry& top : vecTop) {
        const std::string& strName = top.strPath;
        if (strName.find('\\') != std::string::npos) continue;
        const bool bOurs = EqualsNoCase(strName, kStageName) ||
                           (top.bDir && strName.compare(0, 6, kBackupName) == 0) ||
                           (strName.size() > 4 && EqualsNoCase(strName.substr(strName.size() - 4), ".new"));
        if (bOurs) DeleteTree(ItemPath(paths.wstrWork, strName));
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

// Why staging refused a package, for its report, when the unpacking did
// not say.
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

namespace {

using JournalLine = std::vector<std::string>;  // the tab-separated fields of one line

std::vector<JournalLine> SplitJournalLines(const std::string& strText) {
    std::istringstream in(strText);
    std::string strLine;
    std::vector<JournalLine> vecLines;
    while (std::getline(in, strLine)) {
        JournalLine fields;
        size_t nStart = 0;
        for (;;) {
            const size_t nTab = strLine.find('\t', nStart);
            fields.push_back(strLine.substr(nStart, nTab == std::string::npos ? std::string::npos : nTab - nStart));
            if (nTab == std::string::npos) break;
            nStart = nTab + 1;
        }
        vecLines.push_back(fields);
    }
    return vecLines;
}

// The state, package and backup lines, and the release line when there is
// one; the index of the first entry line, 0 for a head that does not read.
size_t ParseJournalHead(const std::vector<JournalLine>& vecLines, Journal& journal) {
    const JournalLine& state = vecLines[1];
    if (state.size() != 2 || state[0] != "state" || (state[1] != "pending" && state[1] != "complete")) return 0;
    journal.bComplete = state[1] == "complete";
    const JournalLine& package = vecLines[2];
    if (package.size() != 3 || package[0] != "package") return 0;
    journal.strPackage = package[1];
    journal.strMd5 = package[2];
    const JournalLine& backup = vecLines[3];
    // The backup folder name is ours: anything else would point the
    // restore at some other folder.
    if (backup.size() != 2 || backup[0] != "backup" || backup[1].compare(0, 6, kBackupName) != 0 ||
        backup[1].find_first_of("\\/:.") != std::string::npos)
        return 0;
    journal.strBackup = backup[1];
    if (vecLines[4].size() != 3 || vecLines[4][0] != "release") return 4;
    const std::string& strNumber = vecLines[4][1];
    if (strNumber.empty() || strNumber.size() > 19 || strNumber.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    journal.release.nRelease = std::stoull(strNumber);
    journal.release.strFile = vecLines[4][2];
    if (journal.release.nRelease == 0 || journal.strPackage.empty()) return 0;
    return 5;
}

// One "dir" or "file" line. bAnsiNames: an earlier updater's journal,
// written on this machine: its names are in this ANSI code page, and read
// as it wrote them.
bool ParseJournalEntry(const JournalLine& f, bool bAnsiNames, JournalEntry& entry) {
    if (f.size() == 2 && f[0] == "dir") {
        entry.bDir = true;
    } else if (f.size() == 3 && f[0] == "file" && (f[2] == "0" || f[2] == "1")) {
        entry.bHadOld = f[2] == "1";
    } else {
        return false;
    }
    entry.strPath = bAnsiNames ? uitext::AnsiToUtf8(f[1]) : f[1];
    std::wstring wstrPath;
    // Only names a package could have staged: below the data folder.
    return DecodeZipItemName(entry.strPath, true, CP_UTF8, wstrPath) && IsSafeItemName(wstrPath);
}

}  // namespace

bool ParseJournal(const std::string& strText, Journal& journal) {
    journal = Journal();
    const std::vector<JournalLine> vecLines = SplitJournalLines(strText);
    if (vecLines.size() < 5 || vecLines[0].size() != 1) return false;
    const bool bAnsiNames = vecLines[0][0] == kJournalHeaderAnsi;
    if (!bAnsiNames && vecLines[0][0] != kJournalHeader) return false;
    if (vecLines.back().size() != 1 || vecLines.back()[0] != "end") return false;
    const size_t nFirstEntry = ParseJournalHead(vecLines, journal);
    if (nFirstEntry == 0) return false;
    for (size_t i = nFirstEntry; i + 1 < vecLines.size(); ++i) {
        JournalEntry entry;
        if (!ParseJournalEntry(vecLines[i], bAnsiNames, entry)) return false;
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
std::vector<std::wstring> ChangedFolders(const Paths& paths, const Journal& journal) {
    std::vector<std::wstring> vecFolders = {paths.wstrData};
    const std::wstring wstrBackup = Join(paths.wstrWork, AnsiToWide(journal.strBackup));
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::string strParent = ParentOf(entry.strPath);
        for (const std::wstring& strFolder : {ItemPath(paths.wstrData, strParent), ItemPath(wstrBackup, strParent)})
            if (std::find(vecFolders.begin(), vecFolders.end(), strFolder) == vecFolders.end())
                vecFolders.push_back(strFolder);
    }
    return vecFolders;
}

}  // namespace

namespace {

// A refusal about the archive as a whole names the archive: its file name
// (UTF-8, as items are named).
std::string ArchiveName(const std::string& strArchive) {
    return uitext::AnsiToUtf8(strArchive.substr(strArchive.find_last_of("\\/") + 1));
}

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
    UnpackFailure failure;
    const UnpackResult unpacked = UnpackArchive(strArchive, paths.strStage, roomFor, &failure);
    if (unpacked != UnpackResult::kWhole) {
        Refuse(paths, report, failure.strReason.empty() ? UnpackProblem(unpacked) : failure.strReason.c_str(),
               failure.strItem.empty() ? ArchiveName(strArchive) : failure.strItem);
        if (unpacked == UnpackResult::kNoRoom) report.outcome = InstallOutcome::kNoRoom;
        return false;
    }
    Walk(paths.wstrStage, std::wstring(), journal.vecEntries);
    // The work folder is the updater's own: a package cannot write into it.
    // The last such entry is named: a file rather than its folder.
    for (auto it = journal.vecEntries.rbegin(); it != journal.vecEntries.rend(); ++it)
        if (EqualsNoCase(it->strPath.substr(0, it->strPath.find('\\')), kWorkFolderName))
            return Refuse(paths, report, "an item in the updater's own folder", it->strPath);
    for (const JournalEntry& entry : journal.vecEntries)
        if (!entry.bDir && !Flush(options, ItemPath(paths.wstrStage, entry.strPath), false)) {
            DeleteTree(paths.strStage);
            return false;
        }
    return true;
}

// 2. The plan the journal names: folders to create, files to put in place
// and whether each has an old file to keep as a backup. A backup folder
// that an earlier run could not empty (a file of it still in use) is left
// alone: this commit takes another. False: refused, nothing changed.
bool Plan(const Paths& paths, const std::string& strArchive, Journal& journal, InstallReport& report) {
    journal.strBackup = kBackupName;
    for (int n = 1; Exists(Join(paths.strWork, journal.strBackup)) && !DeleteTree(Join(paths.strWork, journal.strBackup)); ++n)
        journal.strBackup = std::string(kBackupName) + std::to_string(n);
    std::vector<JournalEntry> vecPlan;
    for (JournalEntry entry : journal.vecEntries) {
        const std::wstring strTarget = ItemPath(paths.wstrData, entry.strPath);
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
                      ArchiveName(strArchive));
    return true;
}

enum class CommitResult { kMoved, kStopped, kFailed };

// 3. Commit: each installed target moved to the backup folder, each staged
// file moved into its place; a held target is waited for (mover).
CommitResult Commit(const Paths& paths, const Journal& journal, CMover& mover, CStepper& step) {
    const std::wstring wstrBackup = Join(paths.wstrWork, AnsiToWide(journal.strBackup));
    for (const JournalEntry& entry : journal.vecEntries) {
        const std::wstring strTarget = ItemPath(paths.wstrData, entry.strPath);
        if (entry.bDir) {
            if (!CreateDirectoryW(strTarget.c_str(), nullptr) && !IsDir(strTarget)) return CommitResult::kFailed;
            continue;
        }
        if (entry.bHadOld) {
            const std::wstring strSaved = ItemPath(wstrBackup, entry.strPath);
            MakeDirs(ParentOf(strSaved));
            if (!mover.Move(strTarget, strSaved, strTarget)) return CommitResult::kFailed;
            if (step.Done()) return CommitResult::kStopped;
        }
        if (!mover.Move(ItemPath(paths.wstrStage, entry.strPath), strTarget, strTarget)) return CommitResult::kFailed;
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

// 3. and 4.: the commit, then the mark. False: the transaction ends here
// (stopped, undone, or the journal could not say "complete").
bool CommitAndMark(const Paths& paths, Journal& journal, const TransactionOptions& options, CStepper& step,
                   InstallReport& report) {
    CMover mover(options.dwLockWaitMs, options.onWaiting, options.pCancel);
    const CommitResult committed = Commit(paths, journal, mover, step);
    if (committed == CommitResult::kStopped) return false;
    if (committed == CommitResult::kFailed) {
        report.outcome = mover.Held() ? InstallOutcome::kLocked : InstallOutcome::kFailed;
        report.strBlockedFile = uitext::WideToAnsi(mover.Failed());
        if (mover.Held()) report.strHolder = FindFileHolder(mover.Failed());
        UndoCommit(paths, journal, options);
        return false;
    }
    // 4. Mark: the renames are made durable first (a folder that cannot be
    // flushed has had its renames written through; nothing more to do).
    for (const std::wstring& strFolder : ChangedFolders(paths, journal)) Flush(options, strFolder, true);
    journal.bComplete = true;
    if (!durable::WriteFileAtomically(paths.strJournal, FormatJournal(journal))) {
        // Every file is new but the journal says pending: undone like a
        // commit that could not finish, so the package is offered again.
        UndoCommit(paths, journal, options);
        report.outcome = InstallOutcome::kFailed;
        return false;
    }
    return true;
}

// 6. Clean: the journal first, then backups and stage; on watch the
// backups and the earlier record are kept instead (OnWatch.h).
void Clean(const Paths& paths, const Journal& journal, const TransactionOptions& options,
           const std::string& strBeforeMd5, CStepper& step, InstallReport& report) {
    if (options.bKeepOnWatch && !journal.strPackage.empty())
        KeepOnWatch(paths.strData, journal, Join(paths.strWork, journal.strBackup), strBeforeMd5,
                    report.strWatchEntry);
    DeleteFileA(paths.strJournal.c_str());
    if (step.Done()) return;
    RemoveLeftovers(paths);
    report.outcome = InstallOutcome::kInstalled;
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
    if (!guard.Entered() || !Plan(paths, strArchive, journal, report) ||
        !durable::WriteFileAtomically(paths.strJournal, FormatJournal(journal))) {
        DeleteTree(paths.strStage);
        return report;
    }
    CStepper step(options.nStopAfterStep);
    report.outcome = InstallOutcome::kInterrupted;
    if (step.Done()) return report;

    if (!CommitAndMark(paths, journal, options, step, report)) return report;
    if (step.Done() || !Record(paths, journal, options, step, report)) return report;
    Clean(paths, journal, options, strBeforeMd5, step, report);
    return report;
}

bool UndoKeptFiles(const std::string& strDataDir, const std::string& strKeptDir, const Journal& journal,
                   const TransactionOptions& waits, std::string& strHeld) {
    Paths kept(strDataDir);
    kept.strWork = strKeptDir;
    kept.strStage = Join(strKeptDir, kStageName);  // none: every file was put in place
    kept.wstrWork = AnsiToWide(kept.strWork);
    kept.wstrStage = AnsiToWide(kept.strStage);
    CMover undo(waits.dwLockWaitMs, waits.onWaiting, nullptr);
    if (RollBack(kept, journal, undo)) return true;
    strHeld = uitext::WideToAnsi(undo.Failed());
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

std::string FindFileHolder(const std::string& strPath) { return FindFileHolder(AnsiToWide(strPath)); }

std::string FindFileHolder(const std::wstring& wstrPath) {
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
        LPCWSTR apszFiles[] = {wstrPath.c_str()};
        if (!wstrPath.empty() && pRegister(dwSession, 1, apszFiles, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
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
