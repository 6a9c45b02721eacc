/*
 * Recovers the launch text in steps: FirstArgumentText isolates the hex, LaunchKeyFromWords builds
 * the key, and DecryptLaunchArgument decodes, decrypts and cuts at the first zero byte.
 */
#include "tools/testclient/LaunchArgument.h"

#include "tools/common/ToolCrypto.h"
#include "tools/common/ToolText.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string LaunchKeyFromWords(const unsigned int (&words)[4]) {
    std::string key;
    // Lowest byte first: the word 0x04030201 adds the bytes 01 02 03 04.
    for (unsigned int word : words)
        for (int shift = 0; shift < 32; shift += 8)
            key += static_cast<char>((word >> shift) & 0xFF);
    return key;
}

std::string FirstArgumentText(const std::string& commandLine) {
    size_t pos = 0;
    // An unclosed quote takes the whole line, leaving an empty argument. For " AB12" the unquoted
    // branch stops at position 0, and skipping the blank leaves "AB12".
    if (!commandLine.empty() && commandLine[0] == '"') {
        size_t close = commandLine.find('"', 1);
        pos = close == std::string::npos ? commandLine.size() : close + 1;
    } else {
        while (pos < commandLine.size() && !IsBlank(commandLine[pos])) ++pos;
    }
    while (pos < commandLine.size() && IsBlank(commandLine[pos])) ++pos;
    size_t end = commandLine.size();
    while (end > pos && IsBlank(commandLine[end - 1])) --end;
    return commandLine.substr(pos, end - pos);
}

bool DecryptLaunchArgument(const std::string& hex, const std::string& key, std::string& plain) {
    plain.clear();
    std::string cipher;
    if (!HexDecodeStrict(hex, cipher, /*bUpperOnly=*/true)) return false;
    std::string decrypted;
    if (!AesEcbDecrypt(key, cipher, decrypted)) return false;
    plain = CutAtZero(decrypted);
    return true;
}
