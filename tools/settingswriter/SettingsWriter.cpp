// Writes the updater's settings file autoupdate.ini with the vendor's service
// credentials, encrypted under a key stored beside them.
//
// Usage: settingswriter.exe --appkey TEXT --secret TEXT [--key 32HEX] [--out PATH]
//   --key   the AES-128 key as 32 hex digits; a random one when absent
//   --out   the file to write; default autoupdate.ini in the current folder
// Exit code 0 written, 1 failed, 2 bad arguments.
#include <windows.h>
#include <bcrypt.h>

#include <map>
#include <string>

#include "tools/common/ToolIo.h"
#include "tools/common/ToolText.h"
#include "tools/settingswriter/SettingsText.h"

namespace {

const char kUsage[] =
    "usage: settingswriter.exe --appkey TEXT --secret TEXT [--key 32HEX] [--out PATH]\n"
    "  Writes autoupdate.ini ([main] adk, [msg] adkv1 and ads) for the Kestrova updater.\n"
    "  TEXT: 1 to 128 bytes once converted to UTF-8. --key: the AES-128 key as 32 hex\n"
    "  digits (random when absent). --out: default autoupdate.ini in the current folder.\n";

int Usage(const std::string& problem) {
    if (!problem.empty()) WriteStderr("settingswriter: " + problem + "\n");
    WriteStderr(kUsage);
    return 2;
}

int Fail(const std::string& problem) {
    WriteStderr("settingswriter: " + problem + "\n");
    return 1;
}

bool RandomKey(std::string& key) {
    key.assign(16, '\0');
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&key[0]),
                                          static_cast<ULONG>(key.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// The full path in the ANSI code page, as the profile calls take it; false
// when the path has characters that code page cannot hold.
bool FullAnsiPath(const std::wstring& path, std::wstring& full, std::string& ansi) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    full.assign(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, &full[0], nullptr);
    if (n == 0 || n >= full.size()) return false;
    full.resize(n);
    BOOL bLossy = FALSE;
    int len = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, full.c_str(), -1, nullptr, 0,
                                  nullptr, &bLossy);
    if (len <= 0 || bLossy) return false;
    ansi = WideToAnsi(full);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::map<std::wstring, std::wstring> options;
    for (int i = 1; i < argc; ++i) {
        std::wstring name = argv[i];
        if (name == L"--help" || name == L"-h" || name == L"/?") {
            WriteStdout(kUsage);
            return 0;
        }
        if (name != L"--appkey" && name != L"--secret" && name != L"--key" && name != L"--out")
            return Usage("unknown argument " + WideToUtf8(name));
        if (i + 1 >= argc) return Usage(WideToUtf8(name) + " needs a value");
        if (!options.emplace(name, argv[++i]).second)
            return Usage(WideToUtf8(name) + " given twice");
    }
    if (!options.count(L"--appkey") || !options.count(L"--secret"))
        return Usage("--appkey and --secret are required");

    // The command line arrives as UTF-16 (the ANSI code page's text as
    // Windows decoded it); the file stores UTF-8, which the updater converts
    // back to the ANSI code page after decrypting.
    const std::string appKey = WideToUtf8(options[L"--appkey"]);
    const std::string secret = WideToUtf8(options[L"--secret"]);
    if (const char* problem = SettingTextProblem(appKey)) return Usage(std::string("--appkey ") + problem);
    if (const char* problem = SettingTextProblem(secret)) return Usage(std::string("--secret ") + problem);

    std::string key;
    if (options.count(L"--key")) {
        if (!HexDecodeStrict(WideToUtf8(options[L"--key"]), key, false) || key.size() != 16)
            return Usage("--key must be 32 hex digits");
    } else if (!RandomKey(key)) {
        return Fail("no random key available");
    }

    std::wstring fullPath;
    std::string path;
    if (!FullAnsiPath(options.count(L"--out") ? options[L"--out"] : L"autoupdate.ini", fullPath,
                      path))
        return Fail("the output path cannot be expressed in the ANSI code page");

    const struct {
        const char* section;
        const char* key;
        std::string value;
    } entries[] = {
        {"main", "adk", HexEncodeUpper(key)},
        {"msg", "adkv1", ProtectSettingText(key, appKey)},
        {"msg", "ads", ProtectSettingText(key, secret)},
    };
    for (const auto& entry : entries) {
        if (!WritePrivateProfileStringA(entry.section, entry.key, entry.value.c_str(),
                                        path.c_str()))
            return Fail("cannot write " + WideToUtf8(fullPath));
    }
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());  // flush the cache
    WriteStdout("settingswriter: wrote " + WideToUtf8(fullPath) + "\n");
    return 0;
}
