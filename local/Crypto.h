// Digest and AES helpers, and the UTF-8 / ANSI conversions (the hex codec
// is local/Hex.h).
//
// All functions are stateless and reentrant and never let an exception out:
// library errors are swallowed and leave whatever had been produced so far.
// Strings are byte strings; functions that append to `out` expect the caller
// to pass an empty one.
#pragma once

#include <memory>
#include <string>

#include "local/Digest.h"
#include "local/Hex.h"

// Appends the MD5 of `in` as 32 lower-case hex digits (the digest stream's).
void Md5Hex(const std::string& in, std::string& out);

// MD5 of bytes that arrive in pieces (a download, as it is written): no
// second pass over the data is needed. FinishHex gives 32 lower-case hex
// digits (the MD5 of nothing for no bytes).
class CMd5Stream : public CDigestStream {
public:
    CMd5Stream() : CDigestStream(Kind::kMd5) {}
};

// Decrypts hex text with AES-128 in ECB mode under the first 16 bytes at
// `key` and appends the plaintext of every whole block, zero padding
// included. The digits of a trailing partial block are dropped; whole
// blocks that are not all hex digits (HexDecode) give nothing.
void AesEcbDecryptHex(const std::string& text, std::string& out, const unsigned char* key);

// The settings-file form of a protected value: AesEcbDecryptHex, cut at the
// first zero byte, converted from UTF-8 to the ANSI code page.
std::string DecryptSettingText(const std::string& text, const unsigned char* key);

// Code-page conversions through UTF-16; both stop at the first zero byte.
std::string Utf8ToAnsi(const std::string& in);
std::string AnsiToUtf8(const std::string& in);
