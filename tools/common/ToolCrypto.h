// AES-128 in ECB mode over whole blocks, as the updater's two protected
// formats use it: the settings file values and the client launch argument.
// Crypto++ underneath; no exception leaves these functions.
#pragma once

#include <string>

constexpr size_t kAesKeyBytes = 16;
constexpr size_t kAesBlockBytes = 16;

// Encrypts `plain` filled with zero bytes up to a whole number of blocks; a
// text that already fills whole blocks gains nothing (the settings-file rule;
// the launch argument's writer always adds at least one zero byte itself).
// Empty when the key is not 16 bytes.
std::string AesEcbEncryptZeroFilled(const std::string& key, const std::string& plain);

// Decrypts whole blocks. False when the key is not 16 bytes or `cipher` is
// empty or not a whole number of blocks.
bool AesEcbDecrypt(const std::string& key, const std::string& cipher, std::string& plain);

// The text before the first zero byte (the zero fill of both formats).
std::string CutAtZero(const std::string& bytes);
