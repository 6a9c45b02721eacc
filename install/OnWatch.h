// The packages of an upgrade while its client is watched (ClientWatch.h),
// and the packages a failed start put back and holds.
//
// A transaction on watch does not throw its backups away when it is done:
// its clean step moves them, with the journal and the package's earlier
// update.ini record, into an entry of its own, and the kept archive the
// package replaced follows (the old package the next delta starts from):
//
//   <work>\watch\<n>\journal    the package's journal as it was committed
//   <work>\watch\<n>\before     update.ini's MD5 for the name before ("" none)
//   <work>\watch\<n>\backup\    the installed files it replaced
//   <work>\watch\<n>\base.zip   the kept archive it replaced
//   <work>\watch\<n>\no-base    ... or that it replaced none
//   <work>\watch\rollback       while entries are put back: which, newest first
//
// A passed watch deletes the folder. So does the next start when the
// updater was ended during a watch: nothing is known against the release.
// A failed start holds the packages (held.txt), writes the rollback list,
// and puts each entry back, newest first, with the waits of an undo; a
// start that finds the list finishes it before anything else.
#pragma once

#include <string>
#include <vector>

#include "install/Transaction.h"

// Moves a committed package's backups and records into a new watch entry
// (strBackupDir: its backup folder in the work folder). False, and no
// entry, when that could not be done: the backups are then cleaned as
// without a watch, and the package cannot be put back.
bool KeepOnWatch(const std::string& strDataDir, const Journal& journal, const std::string& strBackupDir,
                 const std::string& strBeforeMd5, std::string& strEntry);

// Moves the name's kept archive into the entry (or notes there that it
// had none), before the installed archive takes its place.
void SetBaseAside(const std::string& strWorkDir, const std::string& strEntry, const std::string& strName);

// The watch passed: every entry goes.
void EndWatch(const std::string& strDataDir);

struct RollbackReport {
    bool bDone = false;
    std::vector<std::string> vecPackages;  // the names put back, newest first
    std::string strHeldItem;               // the file that stayed held (not done)
};

// Starts putting back vecEntries (newest first): writes the list, then
// holds their packages, so that from here on no start treats the release
// as passed, and none offers it again. False when either cannot be written.
bool BeginRollback(const std::string& strDataDir, const std::vector<std::string>& vecEntries);

// Puts back every entry of the list, each whole: files, update.ini's
// record, the kept archive. Release numbers stay: the replay floor never
// goes down. Not done: the list stays and the next start finishes it.
// Under the data folder's lock.
RollbackReport FinishRollback(const std::string& strDataDir, const TransactionOptions& waits);

enum class WatchLeftover {
    kNone,
    kPassed,      // an earlier run was ended during its watch: cleaned up
    kRolledBack,  // an earlier run was ended during its rollback: finished
    kUnfinished,  // ... and it still cannot be finished
};

// Run at every start, under the data folder's lock, after the journal's
// recovery.
WatchLeftover FinishWatchLeftover(const std::string& strDataDir, const TransactionOptions& waits,
                                  RollbackReport& report);

// Packages a failed start put back: <work>\held.txt, "<name>\t<md5>" per
// line. An offered package whose name and MD5 are held counts as not
// offered; another MD5 of the name ends its hold when it is installed.
struct HeldPackage {
    std::string strName;
    std::string strMd5;
};
std::vector<HeldPackage> ReadHeldPackages(const std::string& strDataDir);
bool IsHeld(const std::vector<HeldPackage>& vecHeld, const std::string& strName, const std::string& strMd5);
// Ends the hold of strName when strMd5 is another build of it. True when a
// hold ended.
bool EndHoldIfOther(const std::string& strDataDir, const std::string& strName, const std::string& strMd5);
