// Keeps the process alive while a package is being put in place.
//
// A commit is a short series of renames; cut in the middle it leaves the
// next start to finish or undo it, but the client folder is mixed until
// then. So while a commit runs, the process does not end on its own: the
// splash ignores a close request, the entry point waits for the commit
// before it ends the process, and Windows is told why the session should
// wait. Once the process has decided to end, no new commit starts.
#pragma once

#include <windows.h>

namespace commitguard {

// The window that answers Windows' end-of-session questions (the splash):
// it is told, by a posted kMsgCommitChanged, when a commit starts or ends,
// and calls UpdateShutdownBlock on its own thread.
void SetShutdownWindow(HWND hWnd);
constexpr UINT kMsgCommitChanged = WM_APP + 0x4B;
// On the window's thread: creates or destroys the shutdown block reason to
// match whether a commit runs.
void UpdateShutdownBlock(HWND hWnd);

// False when the process is ending: the commit must not start.
bool TryEnter();
void Leave();
bool Active();

// The process is about to end: waits (without a limit) for a running
// commit to finish and refuses every later one.
void CloseForExit();
// Tests only: undoes CloseForExit, so later tests of the same process can
// commit again.
void ReopenForTests();

// Holds the guard for a scope when it could be entered.
class CScope {
public:
    CScope() : m_bEntered(TryEnter()) {}
    ~CScope() {
        if (m_bEntered) Leave();
    }
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;
    bool Entered() const { return m_bEntered; }

private:
    bool m_bEntered;
};

}  // namespace commitguard
