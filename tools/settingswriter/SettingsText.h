// The protected values of autoupdate.ini, written the way the updater reads
// them: upper-case hex of AES-128-ECB(key, UTF-8 text filled with zero bytes
// to whole 16-byte blocks; no filling when already whole).
#pragma once

#include <string>

// The updater reads at most 259 characters of a value, i.e. 8 whole blocks.
constexpr size_t kMaxSettingTextBytes = 128;

// Why a text cannot be stored (empty, too long, holds a zero byte), or
// nullptr when it can.
const char* SettingTextProblem(const std::string& utf8);

// The value to write for `utf8` under the 16-byte `key`; empty when the key
// is not 16 bytes.
std::string ProtectSettingText(const std::string& key, const std::string& utf8);
