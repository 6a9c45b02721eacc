// Installs a package whole or not at all.
//
// The client folder is live: the client may be started from it at any time,
// and a run can be ended at any moment (Task Manager, a crash, a logoff, a
// power cut). So a package never touches an installed file until all of it
// is unpacked and checked, and the change itself is a series of renames on
// one volume, recorded beforehand in a journal that the next run finishes
// or undoes:
//
//   1. stage   every item is unpacked into <work>\stage (nested archives
//              included) and flushed to the disk; any failure discards the
//              stage, nothing changed;
//   2. journal what will replace what, flushed and renamed into place;
//   3. commit  each installed target is moved to <work>\<backup>, each staged
//              file moved into its place (renames only: the data reached
//              the disk in step 1, so a power cut after a rename cannot
//              leave a file of zeros under an installed name); a target
//              held open by another program is retried for a while, and
//              when it stays held every move is undone;
//   4. mark    the changed folders are flushed, then the journal says
//              "complete";
//   5. record  the package's release number (signed releases) in
//              <work>\releases.txt, then the package in update.ini (each
//              written beside it, then renamed over it, so neither is ever
//              half written; a kill between the two, or a record that
//              cannot be written, leaves the complete journal, and the
//              next start writes both again);
//   6. clean   journal first, then backups and stage.
//
// Only one updater works on a data folder at a time (InstallLock.h).
//
// <work> is the updater's own folder in the data folder (kWorkFolderName):
// nothing else of the updater's is written beside the client's files.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "install/ReleaseStatement.h"

// The updater's own folder inside the data folder.
constexpr const char* kWorkFolderName = "autoupdate.work";
std::string GetWorkFolder(const std::string& strDataDir);
// The longest folder path, relative to the data folder and ending in a
// backslash, that the transaction puts before an item's name while it
// handles it (its stage or a numbered backup folder): an item's path there
// is that much longer than in the client folder.
std::string LongestWorkPrefix();

// One line of the journal: a folder the commit creates, or a file it puts in
// place (bHadOld: an installed file stood there and is kept as a backup).
struct JournalEntry {
    bool bDir = false;
    std::string strPath;  // relative to the data folder
    bool bHadOld = false;
};

struct Journal {
    bool bComplete = false;
    std::string strPackage;  // manifest record; empty: nothing to record
    std::string strMd5;
    std::string strBackup;   // folder name of the backups inside <work>
    InstalledRelease release;  // the signed release it comes from; 0: none
    std::vector<JournalEntry> vecEntries;
};

// Text form: "kestrova-journal 1", "state\t<pending|complete>",
// "package\t<name>\t<md5>", "backup\t<folder>", for a signed package
// "release\t<number>\t<package file>", one "dir\t<path>" or
// "file\t<path>\t<0|1>" per entry, and "end". False for anything else (a
// cut or damaged file).
std::string FormatJournal(const Journal& journal);
bool ParseJournal(const std::string& strText, Journal& journal);

// The most bytes a journal may hold. The recovery reads no more (a longer
// file counts as damaged, and a damaged journal restores every backup even
// after the commit was complete), so the install refuses a package whose
// journal would be longer before anything changes.
constexpr size_t kMaxJournalBytes = 16u << 20;
// Does the journal's text stay within kMaxJournalBytes in both of its
// states (it grows when it is marked complete)?
bool JournalFits(const Journal& journal);

enum class InstallOutcome {
    kInstalled,     // every file new, the package recorded
    kDamaged,       // the archive or one of its items is unusable; nothing changed
    kNoRoom,        // the disk has not room for it; nothing changed
    kLocked,        // a target stayed held by another program; every file old again
    kFailed,        // the commit could not be made (e.g. the work folder); every file old
    kUnrecorded,    // every file new, but the record could not be written: the complete
                    // journal stays and the next start writes the record
    kInterrupted,   // a test's stop point was reached (as if the process had been killed)
};

// The outcome as the support log and the vendor's tools name it.
const char* InstallOutcomeText(InstallOutcome outcome);

struct InstallReport {
    InstallOutcome outcome = InstallOutcome::kFailed;
    std::string strBlockedFile;  // the target that stayed held (kLocked)
    std::string strHolder;       // the program holding it, when Windows can name it
    // Why a package was refused (kDamaged, kNoRoom), in words, and the item
    // it is about (relative to the data folder) when one can be named.
    std::string strReason;
    std::string strRefusedItem;
    // The watch entry its backups were kept in (options.bKeepOnWatch,
    // OnWatch.h); empty when they were cleaned.
    std::string strWatchEntry;
};

// Seams and knobs of a transaction. The defaults are the product's.
struct TransactionOptions {
    // How long a held target is retried before the package is given up.
    DWORD dwLockWaitMs = 10000;
    // Called (on the installing thread) when a held target starts being
    // waited for; once per wait.
    std::function<void()> onWaiting;
    // Set when the user closed the window: every wait ends within a tenth
    // of a second (a commit that was waiting is undone as far as it can be
    // without waiting; the journal keeps the rest for the next start).
    const std::atomic<bool>* pCancel = nullptr;
    // Tests only: stands in for flushing a file (bFolder false) or a
    // folder's entries to the disk; null flushes.
    std::function<bool(const std::string& strPath, bool bFolder)> flush;
    // Free bytes on the data folder's volume; null: asks Windows.
    std::function<unsigned long long(const std::string& strDir)> freeSpace;
    // Tests only: returns right after this many durable steps (journal
    // written, each rename, journal complete, manifest), as a kill would;
    // -1 runs to the end.
    int nStopAfterStep = -1;
    // The clean step keeps the package's backups and earlier records in a
    // watch entry instead of deleting them (OnWatch.h): set for an upgrade
    // whose client will be watched.
    bool bKeepOnWatch = false;
    // Tests only: stands in for writing a package's record into update.ini's
    // working copy (WriteManifestEntry); null writes it.
    std::function<bool(const std::string& strCopy, const std::string& strName, const std::string& strMd5)>
        writeManifestEntry;
};

// Unpacks the package strArchive into the work folder's stage and, when
// all of it is there, commits it over strDataDir and records it as
// strPackage/strMd5 in strDataDir\update.ini (no record for an empty name),
// and, for a package of a signed release (release.nRelease > 0), its release
// number in the work folder's releases.txt.
InstallReport InstallPackageTransaction(const std::string& strArchive, const std::string& strDataDir,
                                        const std::string& strPackage, const std::string& strMd5,
                                        const TransactionOptions& options = TransactionOptions(),
                                        const InstalledRelease& release = InstalledRelease());

// Is there room on strDataDir's volume for nBytes more, with a margin the
// system needs to go on working (options.freeSpace, when set, tells the
// free bytes)?
bool HasRoomFor(const std::string& strDataDir, unsigned long long nBytes, const TransactionOptions& options);

// Is a journal there: an installation that was not finished or undone in
// full? No other package may be installed until a recovery has dealt with
// it, and no client started on its files.
bool InstallUnfinished(const std::string& strDataDir);

enum class RecoveryOutcome {
    kNothing,      // no journal: leftovers (if any) removed
    kRolledForward,
    kRolledBack,
    kUnfinished,   // a file stayed held, or the journal could not be opened:
                   // the journal stays, nothing else changed, for the next start
};

// Run at every start before anything else touches the data folder: finishes
// a complete journal, undoes a pending one, and removes what an interrupted
// run left in the work folder. Held files are waited for as a commit waits
// (options.dwLockWaitMs, onWaiting, pCancel). A journal that cannot be
// opened (held for a moment) leaves everything as it is. One that was read
// and is damaged is treated as pending, as far as the backups allow: every
// backup goes back over its target, so no installed file is lost, and
// nothing is recorded; unless the manifest already records the package its
// package line names, in which case the new files are whole and stay.
RecoveryOutcome RecoverInterruptedInstall(const std::string& strDataDir,
                                          const TransactionOptions& options = TransactionOptions());

// Writes update.ini's record for one package so that a kill leaves either
// the old file or the new one: the change is made on a copy in the work
// folder, read back from the copy, flushed and renamed over the manifest.
// An empty strMd5 removes the name's record. False, and the manifest as it was, when the record could not be written
// or does not read back as written.
bool WriteManifestEntryAtomically(const std::string& strDataDir, const std::string& strName,
                                  const std::string& strMd5,
                                  const TransactionOptions& options = TransactionOptions());

// Puts a committed package's files back from the backups kept in
// strKeptDir (its journal's backup folder is taken inside it), waiting for
// held files as waits say (never cut short by a close). True when every
// file is old again; otherwise strHeld names the file that stayed held.
// Can be repeated after a kill.
bool UndoKeptFiles(const std::string& strDataDir, const std::string& strKeptDir, const Journal& journal,
                   const TransactionOptions& waits, std::string& strHeld);

// Deletes a folder of the work folder with all it holds (as far as nothing
// holds a file of it).
bool RemoveWorkTree(const std::string& strPath);

// The release numbers recorded in the work folder (releases.txt, see
// ReleaseStatement.h). A file another program holds (a sync tool, a
// scanner) is waited for as a held file is (waits.dwLockWaitMs,
// waits.pCancel, waits.onWaiting); still held, it is kUnreadable and
// nothing of it is known.
InstalledReleases ReadInstalledReleases(const std::string& strDataDir, const TransactionOptions& waits);
// Records the release a package name was installed from, and raises the
// floor to it, so that a kill leaves the old file or the new one. The file
// is read again first (waiting as above) and is never written from numbers
// that were not read: false, nothing written, when it stays unreadable. A
// damaged one is written whole from what it still told.
bool WriteReleaseRecordAtomically(const std::string& strDataDir, const std::string& strName,
                                  const InstalledRelease& release,
                                  const TransactionOptions& waits = TransactionOptions());

// The program that holds strPath open, as the Restart Manager names it;
// empty when it cannot tell.
std::string FindFileHolder(const std::string& strPath);
