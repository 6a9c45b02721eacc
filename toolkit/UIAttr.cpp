/*
 * Turns attribute text into integers, booleans, rectangles, sizes, colours and image file names.
 * The number parsers share one path: ReadIntList calls ReadInt for each number and checks the
 * commas between them, and the public function copies from its local vector only once the whole
 * text is accepted. The other parsers also write their output last, so a failure at any point
 * leaves the caller's value as it was.
 */
#include "toolkit/UIAttr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace uiattr {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one integer at p, skipping blanks, and moves p past it.
bool ReadInt(const char*& p, long& out) {
    while (IsSpace(*p)) ++p;
    char* pEnd = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    long n = strtol(p, &pEnd, 10);
    if (pEnd == p || errno == ERANGE || n > INT_MAX || n < INT_MIN) return false;
    p = pEnd;
    while (IsSpace(*p)) ++p;
    out = n;
    return true;
}

// Wants exactly nCount numbers: with nCount 4, "1,2,3" fails at the missing comma, and "1,2,3,4,5"
// fails because a comma stands where the text must end.
bool ReadIntList(const char* value, size_t nCount, std::vector<long>& out) {
    if (!value) return false;
    const char* p = value;
    out.clear();
    for (size_t i = 0; i < nCount; ++i) {
        long n = 0;
        if (!ReadInt(p, n)) return false;
        out.push_back(n);
        if (i + 1 < nCount) {
            if (*p != ',') return false;
            ++p;
        }
    }
    return *p == '\0';
}

}  // namespace

bool ParseInt(const char* value, int& out) {
    std::vector<long> v;
    if (!ReadIntList(value, 1, v)) return false;
    out = static_cast<int>(v[0]);
    return true;
}

bool ParseBool(const char* value, bool& out) {
    if (!value) return false;
    if (_stricmp(value, "true") == 0 || strcmp(value, "1") == 0) {
        out = true;
        return true;
    }
    if (_stricmp(value, "false") == 0 || strcmp(value, "0") == 0) {
        out = false;
        return true;
    }
    return false;
}

bool ParseRect(const char* value, RECT& out) {
    std::vector<long> v;
    if (!ReadIntList(value, 4, v)) return false;
    out = {static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[2]),
           static_cast<LONG>(v[3])};
    return true;
}

bool ParseSize(const char* value, SIZE& out) {
    std::vector<long> v;
    if (!ReadIntList(value, 2, v)) return false;
    out = {static_cast<LONG>(v[0]), static_cast<LONG>(v[1])};
    return true;
}

bool ParseColor(const char* value, DWORD& out) {
    if (!value) return false;
    const char* p = value;
    while (IsSpace(*p)) ++p;
    if (*p == '#')
        ++p;
    else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    size_t nDigits = 0;
    while (isxdigit(static_cast<unsigned char>(p[nDigits]))) ++nDigits;
    const char* pTail = p + nDigits;
    while (IsSpace(*pTail)) ++pTail;
    // The digit count decides the form, and the limit of eight keeps the value within 32 bits.
    // "#336699" has six digits and becomes 0xFF336699, while "#80336699" keeps its own alpha of
    // 0x80.
    if (*pTail != '\0' || (nDigits != 6 && nDigits != 8)) return false;
    DWORD dw = static_cast<DWORD>(strtoul(std::string(p, nDigits).c_str(), nullptr, 16));
    if (nDigits == 6) dw |= 0xFF000000;
    out = dw;
    return true;
}

bool ParseImageFile(const char* value, std::string& out) {
    if (!value) return false;
    const char* p = strstr(value, "file='");
    if (!p) {
        const char* q = value;
        while (IsSpace(*q)) ++q;
        // A bare name has no quotes or "key=" parts.
        if (!*q || strchr(q, '=') || strchr(q, '\'')) return false;
        std::string str = q;
        while (!str.empty() && IsSpace(str.back())) str.pop_back();
        out = str;
        return true;
    }
    p += 6;
    const char* pEnd = strchr(p, '\'');
    // An unclosed quote and an empty name both count as unreadable.
    if (!pEnd || pEnd == p) return false;
    out.assign(p, pEnd);
    return true;
}

}  // namespace uiattr
