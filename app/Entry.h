// The process around the update run: set-up, the splash window's loops and
// the end.
#pragma once

#include <windows.h>

class CShowStartWnd;

// Starts the update-run worker for the splash window; its thread handle
// (the caller closes it), or null when no thread could be started.
using RunStarter = HANDLE (*)(CShowStartWnd* pSplash);

// The product's starter: UpdateThreadProc on a new thread.
HANDLE StartUpdateRun(CShowStartWnd* pSplash);

// How long the process waits for the run once the splash is gone. The run
// closes the splash as its last step, so a run that ends normally is done
// long before; a longer wait means the user closed the splash meanwhile.
constexpr DWORD kRunEndWaitMs = 3000;

// The entry point's work, with the run started by `pfnStartRun`: set-up,
// splash window, run, loops, end. Returns the process's exit code, 0. When
// no run can be started the splash closes at once. When the run is still
// going kRunEndWaitMs after the splash has gone, the process ends right
// there (exit code 0), without the library clean-up and the CRT's exit
// handlers, which must never run beside the run.
int UpdaterMain(HINSTANCE hInstance, RunStarter pfnStartRun);
