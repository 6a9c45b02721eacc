/*
 * Fetches and decrypts the credentials kept in an INI file next to the executable. ReadAppKey and
 * ReadAppSecret differ only in the entry they name; ReadProtectedSetting reads the hex key and the
 * ciphertext and passes both to DecryptSettingText.
 */
#include "local/Settings.h"

#include <windows.h>

#include <cstring>

#include "local/Crypto.h"

namespace {

constexpr DWORD kValueBuffer = 260;  // 259 characters and the terminator

std::string ReadProfileValue(const char* pszSection, const char* pszKey, const std::string& strIni) {
    char szValue[kValueBuffer] = {};
    GetPrivateProfileStringA(pszSection, pszKey, "", szValue, kValueBuffer, strIni.c_str());
    return szValue;
}

}  // namespace

std::string GetModuleDir() {
    // The extra zeroed byte keeps the path terminated even if it is cut at MAX_PATH characters.
    char szPath[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strDir = szPath;
    const size_t nPos = strDir.rfind('\\');
    if (nPos != std::string::npos) strDir.erase(nPos);
    return strDir;
}

std::string GetSettingsPath() { return GetModuleDir() + "\\autoupdate.ini"; }

std::string ReadProtectedSetting(const std::string& strIniPath, const char* pszKey) {
    std::string strKeyBytes;
    HexDecode(ReadProfileValue("main", "adk", strIniPath), strKeyBytes);
    // A short key is zero-filled; bytes after the sixteenth are ignored.
    unsigned char key[kValueBuffer] = {};
    std::memcpy(key, strKeyBytes.data(), strKeyBytes.size() < sizeof(key) ? strKeyBytes.size() : sizeof(key));
    return DecryptSettingText(ReadProfileValue("msg", pszKey, strIniPath), key);
}

std::string ReadAppKey() { return ReadProtectedSetting(GetSettingsPath(), "adkv1"); }

std::string ReadAppSecret() { return ReadProtectedSetting(GetSettingsPath(), "ads"); }
