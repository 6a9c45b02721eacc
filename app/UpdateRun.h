// The update run: the decision flow of one start of the updater.
#pragma once

#include <windows.h>

#include <string>

#include "install/OnWatch.h"
#include "install/Transaction.h"

extern HHOOK g_hHook;

// Update-run worker. lpParam: the splash window (CShowStartWnd*), may be null.
DWORD WINAPI UpdateThreadProc(LPVOID lpParam);
// Relabels the upgrade question's Cancel button while the question stands.
LRESULT CALLBACK CBTHookProc(int nCode, WPARAM wParam, LPARAM lParam);

// The upgrade question's text as shown (UTF-16): message 8 with the installed
// and the latest version (both ANSI text), the latest marked "(new)" when
// both are the same text.
std::wstring BuildUpgradeQuestion(const std::string& strCurVersion,
                                  const std::string& strLastVersion);

// Finishes or undoes an install that an earlier run was ended in, and
// removes what it left (see install/Transaction.h), waiting for held files
// as options say. Runs right after the single-instance check and the
// data folder's lock, before any request. kUnfinished: the client's files
// may be a mix of old and new (or the process is ending).
RecoveryOutcome FinishInterruptedInstall(const std::string& strDataDir, const TransactionOptions& options);

// What an earlier run left of its client's watch, after the recovery: a
// watch the updater was ended in passed (nothing is known against the
// release); a rollback it was ended in is finished. Logged.
WatchLeftover FinishWatchOfEarlierRun(const std::string& strDataDir, const TransactionOptions& options);

// Does the run live on after its splash has closed, watching the client it
// started? The entry point then waits for it to the end.
bool RunWatchesClient();
