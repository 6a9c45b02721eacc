// The download worker: the thread that downloads, checks and installs every
// pending package of an update run (CAutoUpdate::DownloadPackages) while the
// update run waits in the download window's modal loop.
#pragma once

#include <windows.h>

class CAutoUpdate;
class CDownLoadWnd;

// What the download worker is handed; both are borrowed from the update run,
// which keeps them alive until the worker has finished.
struct DownloadThreadParam {
    CAutoUpdate* pUpdate;
    CDownLoadWnd* pWnd;
};

// Download worker. lpParam: DownloadThreadParam*. Posts WM_CLOSE to the
// window once the packages are done (or the user cancelled).
DWORD WINAPI DownloadThreadProc(LPVOID lpParam);
