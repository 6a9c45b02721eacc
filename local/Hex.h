// The updater's one hexadecimal codec (Crypto++'s): digests, keys,
// signatures, the launch argument and the settings file's values.
#pragma once

#include <cstddef>
#include <string>

// Appends two hex digits per byte of `in`, no separators: lower case, or
// upper case with bUpper.
void HexEncode(const std::string& in, std::string& out, bool bUpper = false);
// The same for a buffer, as a new text of lower-case digits.
std::string LowerHex(const unsigned char* pData, size_t nSize);

// Appends the bytes that `in` spells: pairs of hex digits (either case) and
// nothing else. False, with nothing appended, for an empty text, an odd
// number of digits or any other character: a value with a blank or a stray
// character in it is damaged, not a shorter value.
bool HexDecode(const std::string& in, std::string& out);
