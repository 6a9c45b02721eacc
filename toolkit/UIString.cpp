/*
 * Formats strings of any length and converts text between the ANSI code page, UTF-8 and UTF-16.
 * Both jobs take two passes, one to measure and one to fill a buffer of that size. The public
 * conversions are thin wrappers around ToWide and FromWide.
 */
#include "toolkit/UIString.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

void CDuiString::Format(const char* pstrFormat, ...) {
    if (!pstrFormat) {
        m_str.clear();
        return;
    }
    va_list args;
    va_start(args, pstrFormat);
    // Measuring uses up a va_list, so it works on a copy and the second pass reads args from the
    // start.
    va_list argsCopy;
    va_copy(argsCopy, args);
    int n = vsnprintf(nullptr, 0, pstrFormat, argsCopy);
    va_end(argsCopy);
    if (n < 0) {
        m_str.clear();
    } else {
        // The count leaves out the terminator that vsnprintf writes: "%d" with 123 gives n = 3,
        // needs 4 bytes and is trimmed back to 3.
        std::string out(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&out[0], out.size(), pstrFormat, args);
        out.resize(static_cast<size_t>(n));
        // Replaced only now, so an argument may point into this string's own text.
        m_str.swap(out);
    }
    va_end(args);
}

namespace uitext {
namespace {

std::wstring ToWide(const std::string& str, UINT cp) {
    // The system call treats a length of 0 as an error.
    if (str.empty()) return std::wstring();
    int n = MultiByteToWideChar(cp, 0, str.data(), static_cast<int>(str.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(cp, 0, str.data(), static_cast<int>(str.size()), &out[0], n);
    return out;
}

std::string FromWide(const std::wstring& str, UINT cp) {
    if (str.empty()) return std::string();
    int n = WideCharToMultiByte(cp, 0, str.data(), static_cast<int>(str.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, 0, str.data(), static_cast<int>(str.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& str) { return ToWide(str, CP_UTF8); }
std::wstring AnsiToWide(const std::string& str) { return ToWide(str, CP_ACP); }
std::string WideToAnsi(const std::wstring& str) { return FromWide(str, CP_ACP); }
std::string WideToUtf8(const std::wstring& str) { return FromWide(str, CP_UTF8); }

std::string Utf8ToAnsi(const std::string& str) { return WideToAnsi(Utf8ToWide(str)); }
std::string AnsiToUtf8(const std::string& str) { return WideToUtf8(AnsiToWide(str)); }

}  // namespace uitext
