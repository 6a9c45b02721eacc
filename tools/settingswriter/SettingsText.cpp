#include "tools/settingswriter/SettingsText.h"

#include "tools/common/ToolCrypto.h"
#include "tools/common/ToolText.h"

const char* SettingTextProblem(const std::string& utf8) {
    if (utf8.empty()) return "is empty";
    if (utf8.size() > kMaxSettingTextBytes) return "is longer than 128 UTF-8 bytes";
    // The reader cuts the decrypted text at its first zero byte.
    if (utf8.find('\0') != std::string::npos) return "contains a zero character";
    return nullptr;
}

std::string ProtectSettingText(const std::string& key, const std::string& utf8) {
    return HexEncodeUpper(AesEcbEncryptZeroFilled(key, utf8));
}
