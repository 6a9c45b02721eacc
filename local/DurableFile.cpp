/*
 * Reads small files whole, replaces files by flushing them before a write-through rename, and
 * provides waits that a cancel flag can cut short. WriteFileAtomically flushes its temporary file
 * through the handle that wrote it, while ReplaceFile opens a finished file again for that.
 * CBackoff decides how long each pause is and leaves the sleeping to SleepUnlessCancelled.
 */
#include "local/DurableFile.h"

#include <algorithm>

#include "toolkit/Scoped.h"
#include "toolkit/UIString.h"

namespace durable {

// strText changes only on kRead. Write sharing is not granted, so a file that someone holds open
// for writing reads as kUnreadable, and the size cannot be changed by a new writer between the
// check and the read.
ReadResult ReadSmallFile(const std::string& strPath, std::string& strText, size_t nMaxBytes) {
    CAutoHandle h(CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.IsValid()) {
        const DWORD dwError = GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? ReadResult::kMissing
                                                                                   : ReadResult::kUnreadable;
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(h.Get(), &size) || size.QuadPart < 0) return ReadResult::kUnreadable;
    if (static_cast<unsigned long long>(size.QuadPart) > nMaxBytes) return ReadResult::kTooLarge;
    std::string strData(static_cast<size_t>(size.QuadPart), '\0');
    DWORD dwRead = 0;
    // An empty file skips ReadFile and counts as kRead with an empty text; a short read is a
    // failure, not a shorter text.
    if (!strData.empty() &&
        (!ReadFile(h.Get(), &strData[0], static_cast<DWORD>(strData.size()), &dwRead, nullptr) ||
         dwRead != strData.size()))
        return ReadResult::kUnreadable;
    strText.swap(strData);
    return ReadResult::kRead;
}

bool FlushFile(const std::string& strPath) { return FlushFile(uitext::AnsiToWide(strPath)); }

bool FlushFile(const std::wstring& wstrPath) {
    CAutoHandle h(CreateFileW(wstrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h.IsValid() && FlushFileBuffers(h.Get()) != FALSE;
}

bool FlushFolder(const std::string& strPath) { return FlushFolder(uitext::AnsiToWide(strPath)); }

// An empty path stands for the current folder, which is what FolderOf's "" for a bare name means.
bool FlushFolder(const std::wstring& wstrPath) {
    // A folder opens only with backup semantics; write access is what
    // FlushFileBuffers asks of any handle.
    CAutoHandle h(CreateFileW(wstrPath.empty() ? L"." : wstrPath.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.IsValid() && FlushFileBuffers(h.Get()) != FALSE;
}

std::string FolderOf(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash);
}

bool ReplaceFile(const std::string& strFrom, const std::string& strTo) {
    // Without MOVEFILE_COPY_ALLOWED the move fails across volumes, so both paths must be on the
    // same one.
    if (!FlushFile(strFrom) ||
        !MoveFileExA(strFrom.c_str(), strTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    // The result is ignored because the rename has already taken place.
    FlushFolder(FolderOf(strTo));
    return true;
}

bool WriteFileAtomically(const std::string& strPath, const std::string& strText) {
    const std::string strTemp = strPath + ".new";
    bool bWritten = false;
    {
        // CREATE_ALWAYS empties a ".new" left by an earlier run. The handle shares nothing, so the
        // block must close it before the rename below can succeed.
        CAutoHandle h(CreateFileA(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
        DWORD dwWritten = 0;
        bWritten = h.IsValid() &&
                   WriteFile(h.Get(), strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr) &&
                   dwWritten == strText.size() && FlushFileBuffers(h.Get());
    }
    if (!bWritten ||
        !MoveFileExA(strTemp.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // strPath still has its old content here; only the temporary file is dropped.
        DeleteFileA(strTemp.c_str());
        return false;
    }
    FlushFolder(FolderOf(strPath));
    return true;
}

}  // namespace durable

bool CBackoff::Pause() {
    const ULONGLONG ullNow = GetTickCount64();
    // Zero marks a clock that has not started, which also limits onWaiting to one call.
    if (m_ullStart == 0) {
        m_ullStart = ullNow;
        if (m_onWaiting) m_onWaiting();
    }
    if (Cancelled() || ullNow - m_ullStart >= m_dwLimitMs) return false;
    // The check above keeps this above zero. With a limit of 1000 ms the pauses are about 50, 100,
    // 200 and 400, then the 250 left instead of 800, and the next call gives up.
    const DWORD dwLeft = static_cast<DWORD>(m_dwLimitMs - (ullNow - m_ullStart));
    const bool bGoOn = SleepUnlessCancelled(std::min(m_dwPauseMs, dwLeft), m_pCancel);
    m_dwPauseMs = std::min<DWORD>(m_dwPauseMs * 2, 1000);
    return bGoOn;
}

bool SleepUnlessCancelled(DWORD dwMs, const std::atomic<bool>* pCancel) {
    constexpr DWORD kSliceMs = 100;
    const ULONGLONG ullEnd = GetTickCount64() + dwMs;
    for (;;) {
        // The flag is tested before the time, so a set flag gives false even for a wait of 0 ms. A
        // wait of 250 ms sleeps in slices of about 100, 100 and 50.
        if (pCancel != nullptr && pCancel->load()) return false;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullEnd) return true;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(ullEnd - ullNow, kSliceMs)));
    }
}
