/*
 * Keeps what is needed to undo freshly installed packages until their watch ends. KeepOnWatch
 * turns each package into a numbered entry folder, and SetBaseAside adds the earlier archive to
 * it. EndWatch then drops all entries, or BeginRollback writes the list of entries to undo and
 * FinishRollback works through it. The list file is the switch: FinishWatchLeftover completes a
 * rollback when it finds one and otherwise clears the folder. Packages being rolled back are also
 * recorded in a held list outside the watch folder, so that record outlives the watch.
 */
#include "install/OnWatch.h"

#include <windows.h>

#include <algorithm>
#include <sstream>

#include "install/PackageBase.h"
#include "local/DurableFile.h"

namespace {

// These names are the on-disk layout that a later start looks for, so changing one would strand
// what an earlier run left behind.
constexpr const char* kWatchFolder = "watch";
constexpr const char* kRollbackList = "rollback";
constexpr const char* kEntryJournal = "journal";
constexpr const char* kEntryBefore = "before";
constexpr const char* kEntryBackup = "backup";
constexpr const char* kEntryBase = "base.zip";
constexpr const char* kEntryNoBase = "no-base";
constexpr const char* kHeldFile = "held.txt";

std::string Join(const std::string& a, const std::string& b) { return a + "\\" + b; }
std::string WatchFolder(const std::string& strDataDir) { return Join(GetWorkFolder(strDataDir), kWatchFolder); }
// True for files and folders alike; false also when the attributes cannot be read.
bool Exists(const std::string& strPath) { return GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

// An entry name the list may hold: a number inside the watch folder.
bool IsEntryName(const std::string& strName) {
    // At most eight digits, so std::stoul cannot overflow in NextEntry, and no dots or
    // backslashes, so a line of the list cannot lead out of the watch folder.
    return !strName.empty() && strName.size() < 9 && strName.find_first_not_of("0123456789") == std::string::npos;
}

// Entries are numbered in the order the run installed them.
std::string NextEntry(const std::string& strWatch) {
    // Compared as numbers, so 10 ranks above 9. Entries 1, 2 and 5 give 6 (gaps are not refilled),
    // and an empty folder gives 1.
    unsigned long nHighest = 0;
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA(Join(strWatch, "*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::string strName = data.cFileName;
            if (IsEntryName(strName)) nHighest = std::max(nHighest, std::stoul(strName));
        } while (FindNextFileA(hFind, &data));
        FindClose(hFind);
    }
    return Join(strWatch, std::to_string(nHighest + 1));
}

std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine))
        if (!strLine.empty()) vecLines.push_back(strLine);
    return vecLines;
}

// One line per package, name and MD5 split by a tab. ReadHeldPackages cuts at the first tab, so a
// name must not contain one.
bool WriteHeldPackages(const std::string& strDataDir, const std::vector<HeldPackage>& vecHeld) {
    std::string strText;
    for (const HeldPackage& held : vecHeld) strText += held.strName + "\t" + held.strMd5 + "\n";
    return durable::WriteFileAtomically(Join(GetWorkFolder(strDataDir), kHeldFile), strText);
}

// Holds every entry's package (replacing an earlier hold of its name).
bool HoldEntries(const std::string& strDataDir, const std::vector<std::string>& vecEntries) {
    // Starts from the holds already on disk: when a rollback is repeated, an entry that is already
    // back has no journal to read, and its package stays held only through the earlier list.
    std::vector<HeldPackage> vecHeld = ReadHeldPackages(strDataDir);
    for (const std::string& strEntry : vecEntries) {
        std::string strText;
        Journal journal;
        if (durable::ReadSmallFile(Join(strEntry, kEntryJournal), strText, kMaxJournalBytes) != durable::ReadResult::kRead ||
            !ParseJournal(strText, journal))
            continue;
        // Erasing before adding keeps one line per name, whatever its case, and lets the whole
        // step be repeated without piling up duplicates.
        vecHeld.erase(std::remove_if(vecHeld.begin(), vecHeld.end(),
                                     [&](const HeldPackage& held) {
                                         return lstrcmpiA(held.strName.c_str(), journal.strPackage.c_str()) == 0;
                                     }),
                      vecHeld.end());
        vecHeld.push_back({journal.strPackage, journal.strMd5});
    }
    return WriteHeldPackages(strDataDir, vecHeld);
}

// Puts one entry back whole: its files, then update.ini's record, then the
// kept archive; its journal goes last, so a kill in between repeats the
// entry (every step can be repeated). An entry without a journal is done.
bool RollBackEntry(const std::string& strDataDir, const std::string& strEntry, const TransactionOptions& waits,
                   RollbackReport& report) {
    std::string strText;
    Journal journal;
    const durable::ReadResult read = durable::ReadSmallFile(Join(strEntry, kEntryJournal), strText, kMaxJournalBytes);
    if (read == durable::ReadResult::kMissing) {
        RemoveWorkTree(strEntry);
        return true;
    }
    // A journal that exists but cannot be read or parsed must not pass for a finished entry: that
    // path would delete the backups while the new files are still installed.
    if (read != durable::ReadResult::kRead || !ParseJournal(strText, journal)) {
        report.strHeldItem = Join(strEntry, kEntryJournal);
        return false;
    }
    if (!UndoKeptFiles(strDataDir, strEntry, journal, waits, report.strHeldItem)) return false;
    std::string strBefore;
    if (durable::ReadSmallFile(Join(strEntry, kEntryBefore), strBefore) != durable::ReadResult::kRead ||
        !WriteManifestEntryAtomically(strDataDir, journal.strPackage, strBefore, waits)) {
        report.strHeldItem = Join(strDataDir, "update.ini");
        return false;
    }
    // The kept archive: the earlier one back, or none when there was none
    // (the release's own copy would be the next delta's start). Neither
    // file in the entry: it was put back already, or never replaced.
    const std::string strBase = BasePathFor(GetWorkFolder(strDataDir), journal.strPackage);
    const std::string strOldBase = Join(strEntry, kEntryBase);
    if (!strBase.empty() && Exists(strOldBase))
        MoveFileExA(strOldBase.c_str(), strBase.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    else if (!strBase.empty() && Exists(Join(strEntry, kEntryNoBase)))
        DeleteFileA(strBase.c_str());
    // Deleted on its own before the tree, whose removal may be cut short: without a journal the
    // next attempt merely clears the remains, and never tries to undo from a half-deleted backup.
    if (!DeleteFileA(Join(strEntry, kEntryJournal).c_str())) {
        report.strHeldItem = Join(strEntry, kEntryJournal);
        return false;
    }
    RemoveWorkTree(strEntry);
    // Only packages put back by this call are reported; an entry finished in an earlier attempt
    // returns above without being added.
    report.vecPackages.push_back(journal.strPackage);
    return true;
}

// Works in the order of the names and stops at the first failure, leaving the list and the
// remaining entries for another attempt. The order matters where two entries replaced the same
// file: the later entry's backup holds the earlier entry's version, so the newer one has to go
// back first.
RollbackReport RollBackListed(const std::string& strDataDir, const std::vector<std::string>& vecNames,
                              const TransactionOptions& waits) {
    RollbackReport report;
    const std::string strWatch = WatchFolder(strDataDir);
    for (const std::string& strName : vecNames)
        if (!RollBackEntry(strDataDir, Join(strWatch, strName), waits, report)) return report;
    report.bDone = true;
    // Done: what is left of the watch (entries not listed, of a watch that
    // passed) goes with the list.
    DeleteFileA(Join(strWatch, kRollbackList).c_str());
    // Comes after the list is deleted, so a kill during the removal leaves a folder without a
    // list, which FinishWatchLeftover simply clears.
    RemoveWorkTree(strWatch);
    return report;
}

}  // namespace

// On success strEntry receives the new entry's path and strBackupDir has been moved into it. On
// failure strEntry is empty, which makes a following SetBaseAside do nothing.
bool KeepOnWatch(const std::string& strDataDir, const Journal& journal, const std::string& strBackupDir,
                 const std::string& strBeforeMd5, std::string& strEntry) {
    // The result of creating the folder is not needed: it already exists from the second package
    // on, and a real failure shows when the entry itself cannot be created.
    const std::string strWatch = WatchFolder(strDataDir);
    CreateDirectoryA(strWatch.c_str(), nullptr);
    strEntry = NextEntry(strWatch);
    Journal kept = journal;
    // The backups move into the entry, so the kept journal names them by their folder there
    // instead of their old place.
    kept.strBackup = kEntryBackup;
    // The journal last: an entry without one is not there.
    const bool bKept = CreateDirectoryA(strEntry.c_str(), nullptr) &&
                       (!Exists(strBackupDir) ||
                        MoveFileExA(strBackupDir.c_str(), Join(strEntry, kEntryBackup).c_str(), MOVEFILE_WRITE_THROUGH)) &&
                       durable::WriteFileAtomically(Join(strEntry, kEntryBefore), strBeforeMd5) &&
                       durable::WriteFileAtomically(Join(strEntry, kEntryJournal), FormatJournal(kept));
    if (bKept) return true;
    // The backups go back where the clean step deletes them.
    if (Exists(Join(strEntry, kEntryBackup))) MoveFileExA(Join(strEntry, kEntryBackup).c_str(), strBackupDir.c_str(), 0);
    RemoveWorkTree(strEntry);
    strEntry.clear();
    return false;
}

// Has to run before the new archive is stored, because it moves away whatever lies at the base
// path. The empty marker records that there was no earlier archive; with neither file in the
// entry, a rollback leaves the current archive alone.
void SetBaseAside(const std::string& strWorkDir, const std::string& strEntry, const std::string& strName) {
    const std::string strBase = BasePathFor(strWorkDir, strName);
    if (strEntry.empty() || strBase.empty()) return;
    if (Exists(strBase))
        MoveFileExA(strBase.c_str(), Join(strEntry, kEntryBase).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    else
        durable::WriteFileAtomically(Join(strEntry, kEntryNoBase), std::string());
}

// Drops the backups and any rollback list with the entries, so nothing can be rolled back
// afterwards.
void EndWatch(const std::string& strDataDir) { RemoveWorkTree(WatchFolder(strDataDir)); }

// Stores only the last path part, "...\watch\3" as "3", in the order given, which is the order of
// the rollback. False can also mean that the list was written but the hold was not; FinishRollback
// then retries the hold.
bool BeginRollback(const std::string& strDataDir, const std::vector<std::string>& vecEntries) {
    std::string strList;
    for (const std::string& strEntry : vecEntries) strList += strEntry.substr(strEntry.rfind('\\') + 1) + "\n";
    // The list first: a start that finds it finishes the rollback, and
    // holds the packages again on its way.
    return durable::WriteFileAtomically(Join(WatchFolder(strDataDir), kRollbackList), strList) &&
           HoldEntries(strDataDir, vecEntries);
}

RollbackReport FinishRollback(const std::string& strDataDir, const TransactionOptions& waits) {
    RollbackReport report;
    const std::string strList = Join(WatchFolder(strDataDir), kRollbackList);
    std::string strText;
    if (durable::ReadSmallFile(strList, strText, 1u << 16) != durable::ReadResult::kRead) {
        report.strHeldItem = strList;
        return report;
    }
    std::vector<std::string> vecNames;
    std::vector<std::string> vecEntries;
    for (const std::string& strName : SplitLines(strText))
        if (IsEntryName(strName)) {
            vecNames.push_back(strName);
            vecEntries.push_back(Join(WatchFolder(strDataDir), strName));
        }
    // Held before anything goes back (again, after a kill that came
    // between the list and the hold).
    if (!HoldEntries(strDataDir, vecEntries)) {
        report.strHeldItem = Join(GetWorkFolder(strDataDir), kHeldFile);
        return report;
    }
    return RollBackListed(strDataDir, vecNames, waits);
}

// Fills report only when a rollback list was found; for kNone and kPassed it is left untouched.
WatchLeftover FinishWatchLeftover(const std::string& strDataDir, const TransactionOptions& waits,
                                  RollbackReport& report) {
    const std::string strWatch = WatchFolder(strDataDir);
    if (!Exists(strWatch)) return WatchLeftover::kNone;
    if (!Exists(Join(strWatch, kRollbackList))) {
        EndWatch(strDataDir);
        return WatchLeftover::kPassed;
    }
    report = FinishRollback(strDataDir, waits);
    return report.bDone ? WatchLeftover::kRolledBack : WatchLeftover::kUnfinished;
}

// A missing or unreadable file counts as no holds. Lines without a tab, or with nothing on one
// side of it, are skipped, and so disappear at the next write.
std::vector<HeldPackage> ReadHeldPackages(const std::string& strDataDir) {
    std::vector<HeldPackage> vecHeld;
    std::string strText;
    if (durable::ReadSmallFile(Join(GetWorkFolder(strDataDir), kHeldFile), strText, 1u << 20) != durable::ReadResult::kRead)
        return vecHeld;
    for (const std::string& strLine : SplitLines(strText)) {
        const size_t nTab = strLine.find('\t');
        if (nTab == std::string::npos || nTab == 0 || nTab + 1 == strLine.size()) continue;
        vecHeld.push_back({strLine.substr(0, nTab), strLine.substr(nTab + 1)});
    }
    return vecHeld;
}

// Both parts must match, so a package of the same name with another MD5 is not held.
bool IsHeld(const std::vector<HeldPackage>& vecHeld, const std::string& strName, const std::string& strMd5) {
    for (const HeldPackage& held : vecHeld)
        if (lstrcmpiA(held.strName.c_str(), strName.c_str()) == 0 && lstrcmpiA(held.strMd5.c_str(), strMd5.c_str()) == 0)
            return true;
    return false;
}

// A hold with the same MD5 stays. True means a hold was removed and the list saved; false means
// either that there was none to end or that the write failed.
bool EndHoldIfOther(const std::string& strDataDir, const std::string& strName, const std::string& strMd5) {
    std::vector<HeldPackage> vecHeld = ReadHeldPackages(strDataDir);
    const auto it = std::find_if(vecHeld.begin(), vecHeld.end(), [&](const HeldPackage& held) {
        return lstrcmpiA(held.strName.c_str(), strName.c_str()) == 0 && lstrcmpiA(held.strMd5.c_str(), strMd5.c_str()) != 0;
    });
    if (it == vecHeld.end()) return false;
    vecHeld.erase(it);
    return WriteHeldPackages(strDataDir, vecHeld);
}
