// Files the updater must find whole after a kill or a power cut, and the
// waits it makes for files that another program holds for a moment.
//
// Windows keeps written data in its cache and may write a rename (file
// system metadata, journaled by NTFS) before that data: a file renamed into
// its role right after it was written can, after a power cut, stand under
// its new name full of zeros. So every file is flushed before the rename
// that gives it its meaning, and the rename is made write-through.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace durable {

enum class ReadResult {
    kRead,
    kMissing,     // no such file (or folder on the way)
    kUnreadable,  // there, but could not be opened or read: held, denied
    kTooLarge,    // opened, but larger than the caller allows
};
// Reads the whole file when it holds at most nMaxBytes.
ReadResult ReadSmallFile(const std::string& strPath, std::string& strText, size_t nMaxBytes = 16u << 20);

// Writes a file's cached data to the disk. False when it could not.
bool FlushFile(const std::string& strPath);
bool FlushFile(const std::wstring& wstrPath);
// The same for a folder's entries (new names, renames). Windows allows it
// on NTFS; a file system that refuses it answers false, and the caller
// goes on: there is nothing more it could do.
bool FlushFolder(const std::string& strPath);
bool FlushFolder(const std::wstring& wstrPath);
// The folder strPath names an entry of ("" for a bare name).
std::string FolderOf(const std::string& strPath);

// Moves the finished file strFrom over strTo: flushed first, then renamed
// write-through, then strTo's folder flushed. A kill leaves the old strTo
// or the new one.
bool ReplaceFile(const std::string& strFrom, const std::string& strTo);
// Replaces strPath with strText the same way, through strPath + ".new".
bool WriteFileAtomically(const std::string& strPath, const std::string& strText);

}  // namespace durable

// The pauses of a retried step (a rename of a held file, a lock another
// updater holds): 50 ms, doubling up to 1 s, until a time limit. A pause
// notices the cancel flag (the user closed the window) within a tenth of a
// second, so no wait outlives the window by more than that.
class CBackoff {
public:
    // onWaiting, when given, is called once, when the first pause begins
    // (to tell the user why nothing moves).
    CBackoff(DWORD dwLimitMs, const std::atomic<bool>* pCancel, std::function<void()> onWaiting = nullptr)
        : m_dwLimitMs(dwLimitMs), m_pCancel(pCancel), m_onWaiting(std::move(onWaiting)) {}

    // Waits before the next try; the first call starts the clock. False
    // instead of waiting when the limit is reached or the flag is set: the
    // caller gives up.
    bool Pause();
    bool Cancelled() const { return m_pCancel != nullptr && m_pCancel->load(); }

private:
    DWORD m_dwLimitMs;
    const std::atomic<bool>* m_pCancel;
    std::function<void()> m_onWaiting;
    ULONGLONG m_ullStart = 0;
    DWORD m_dwPauseMs = 50;
};

// Sleeps dwMs, or less when pCancel is set meanwhile. False when cancelled.
bool SleepUnlessCancelled(DWORD dwMs, const std::atomic<bool>* pCancel);
