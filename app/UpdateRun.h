// The update run: the decision flow of one start of the updater.
#pragma once

#include <windows.h>

#include <string>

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
// removes what it left (see install/Transaction.h). Runs right after the
// single-instance check, before any request.
void FinishInterruptedInstall(const std::string& strDataDir);
