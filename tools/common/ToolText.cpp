/*
 * Converts text between UTF-16 and byte encodings, and bytes to and from hex and JSON literals.
 * The conversions call Windows twice, first to measure and then to fill a string of exactly that
 * size. An empty input and a failed measurement both give an empty string, so callers cannot tell
 * the two apart by the result.
 */
#include "tools/common/ToolText.h"

#include <windows.h>

#include <cstdio>

namespace {

std::string FromWide(UINT codePage, const std::wstring& in) {
    if (in.empty()) return std::string();
    // The explicit length keeps embedded zero characters and leaves no terminator in the count. It
    // also explains the early return above, since Windows rejects a length of 0.
    int n = WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

// Returns 0 to 15, or -1 for a character that is no accepted digit.
int HexValue(char c, bool bUpperOnly) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!bUpperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string WideToUtf8(const std::wstring& in) { return FromWide(CP_UTF8, in); }

std::string WideToAnsi(const std::wstring& in) { return FromWide(CP_ACP, in); }

std::wstring Utf8ToWide(const std::string& in) {
    if (in.empty()) return std::wstring();
    // With flags 0, malformed UTF-8 does not fail the call but turns into replacement characters.
    int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), &out[0], n);
    return out;
}

std::string HexEncodeUpper(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool HexDecodeStrict(const std::string& text, std::string& out, bool bUpperOnly) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i], bUpperOnly);
        int lo = HexValue(text[i + 1], bUpperOnly);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
    // Unsigned on purpose: as signed char, UTF-8 bytes from 0x80 up would be negative and pass the
    // test for control characters below.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}
