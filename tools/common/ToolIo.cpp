/*
 * Reads and replaces whole files, finds the executable's folder and writes bytes to the standard
 * handles. File contents travel as byte strings with no text conversion. Failures of the file
 * functions come back as false, while console output that cannot be written is dropped silently.
 */
#include "tools/common/ToolIo.h"

#include <windows.h>

#include "toolkit/Scoped.h"

bool ReadWholeFile(const std::wstring& path, std::string& data) {
    data.clear();
    CAutoHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return false;
    LARGE_INTEGER size;
    // Files above 64 MiB are refused, which also keeps the size within the DWORD that ReadFile
    // takes.
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > 64 * 1024 * 1024) return false;
    data.resize(static_cast<size_t>(size.QuadPart));
    DWORD nRead = 0;
    // An empty file succeeds without a read. After a failed or short read `data` is already
    // resized, so only the result tells whether it is usable.
    if (!data.empty() &&
        (!ReadFile(file.Get(), &data[0], static_cast<DWORD>(data.size()), &nRead, nullptr) ||
         nRead != data.size()))
        return false;
    return true;
}

bool WriteFileReplacing(const std::wstring& path, const std::string& data) {
    std::wstring temp = path + L".tmp";
    {
        CAutoHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid()) return false;
        DWORD nWritten = 0;
        if (!data.empty() &&
            (!WriteFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &nWritten,
                        nullptr) ||
             nWritten != data.size())) {
            // The file was opened without sharing, so it must be closed before it can be deleted.
            file.Reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    // The inner block has closed the file by now; the rename would fail on a handle still open
    // without sharing.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

std::wstring ModuleDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return L".";
        // A result equal to the buffer size means the path was cut off, so the buffer doubles
        // (260, then 520) and the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

namespace {

void WriteHandle(DWORD which, const std::string& bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    size_t off = 0;
    // One WriteFile may take only part of the bytes, for example on a pipe, so the loop continues
    // from `off`.
    while (off < bytes.size()) {
        DWORD nWritten = 0;
        if (!WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &nWritten,
                       nullptr) ||
            nWritten == 0)
            return;
        off += nWritten;
    }
}

}  // namespace

void WriteStdout(const std::string& bytes) { WriteHandle(STD_OUTPUT_HANDLE, bytes); }

void WriteStderr(const std::string& bytes) { WriteHandle(STD_ERROR_HANDLE, bytes); }
