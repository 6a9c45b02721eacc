// Text helpers shared by the companion programs: UTF-16 / UTF-8 / ANSI
// conversions, hexadecimal coding and JSON string quoting.
//
// All functions are pure (no Win32 state besides the code-page tables) and
// never throw beyond std::bad_alloc.
#pragma once

#include <string>

std::string WideToUtf8(const std::wstring& in);
std::wstring Utf8ToWide(const std::string& in);
// Characters the ANSI code page cannot hold become its default character.
std::string WideToAnsi(const std::wstring& in);

// Two upper-case hex digits per byte, no separators.
std::string HexEncodeUpper(const std::string& bytes);

// Decodes an even number of hex digits and nothing else. With bUpperOnly,
// lower-case digits count as malformed. False (and `out` unspecified) on
// any other character or an odd length.
bool HexDecodeStrict(const std::string& text, std::string& out, bool bUpperOnly);

// A JSON string literal (quotes included) of UTF-8 text; control characters
// are escaped, other bytes pass through unchanged.
std::string JsonQuote(const std::string& utf8);
