// The toolkit's narrow string: text in the ANSI code page (names, file names,
// attribute values). Layout files are UTF-8 and are converted on the way in;
// the texts that controls show are kept as UTF-16 (CControlUI).
#pragma once

#include <cstdio>
#include <string>

#if defined(__MINGW_PRINTF_FORMAT)
#define DUI_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define DUI_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define DUI_PRINTF_FORMAT(f, a)
#endif

class CDuiString {
public:
    CDuiString() = default;
    CDuiString(const char* psz) : m_str(psz ? psz : "") {}
    CDuiString(const std::string& str) : m_str(str) {}

    // printf-style formatting; the result may have any length.
    void Format(const char* pstrFormat, ...) DUI_PRINTF_FORMAT(2, 3);

    const char* GetData() const { return m_str.c_str(); }
    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const std::string& Str() const { return m_str; }
    operator const char*() const { return m_str.c_str(); }

    CDuiString& operator+=(const char* psz) {
        if (psz) m_str += psz;
        return *this;
    }
    CDuiString& operator+=(const CDuiString& s) {
        m_str += s.m_str;
        return *this;
    }

    friend CDuiString operator+(const CDuiString& a, const CDuiString& b) {
        return CDuiString(a.m_str + b.m_str);
    }
    friend CDuiString operator+(const CDuiString& a, const char* b) {
        return CDuiString(a.m_str + (b ? b : ""));
    }
    friend CDuiString operator+(const char* a, const CDuiString& b) {
        return CDuiString((a ? a : "") + b.m_str);
    }
    friend bool operator==(const CDuiString& a, const CDuiString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CDuiString& a, const char* b) { return a.m_str == (b ? b : ""); }
    friend bool operator==(const char* a, const CDuiString& b) { return b == a; }
    friend bool operator!=(const CDuiString& a, const CDuiString& b) { return !(a == b); }
    friend bool operator!=(const CDuiString& a, const char* b) { return !(a == b); }
    friend bool operator!=(const char* a, const CDuiString& b) { return !(b == a); }

private:
    std::string m_str;
};

// The program's code-page conversions, all through UTF-16 (layout text is
// UTF-8, the toolkit's strings are ANSI, GDI+ wants UTF-16; the service and
// the settings file speak UTF-8). The whole string converts, zero bytes
// included. Invalid input converts to what the system makes of it, and so
// does a character the target code page cannot hold (a close one, or the
// code page's default character "?"). Empty when the system refuses the
// conversion; nothing throws except std::bad_alloc.
namespace uitext {
std::wstring Utf8ToWide(const std::string& str);
std::wstring AnsiToWide(const std::string& str);
std::string WideToAnsi(const std::wstring& str);
std::string WideToUtf8(const std::wstring& str);
std::string Utf8ToAnsi(const std::string& str);
std::string AnsiToUtf8(const std::string& str);

// ASCII letters 'A'..'Z' lower-cased, every other byte left as it is: for
// names, keys and digests that compare without regard to ASCII case. The
// one lower-casing of the program (no locale takes part in it).
inline char AsciiLower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
inline std::string AsciiLower(std::string str) {
    for (char& ch : str) ch = AsciiLower(ch);
    return str;
}
}  // namespace uitext
