// autoupdate.ini beside the updater: the service credentials, stored as
// AES-128 (ECB) ciphertexts in hex under a key stored in the same file.
//
//   [main] adk   = the 16-byte key as hex
//   [msg]  adkv1 = application key, encrypted
//          ads   = signing secret, encrypted
// The file is read anew at every call; a missing file or value reads as "".
#pragma once

#include <string>

std::string ReadAppKey();
std::string ReadAppSecret();

// The decrypted value of `pszKey` in section "msg" of the given file, as
// ANSI text. Values count up to 259 characters, like the profile buffers.
std::string ReadProtectedSetting(const std::string& strIniPath, const char* pszKey);

// Folder of the running executable: its module path up to the last
// backslash (the whole path when it has none).
std::string GetModuleDir();
// Full path of autoupdate.ini beside the running executable.
std::string GetSettingsPath();
