// Runs single steps of the updater's own code for the host commands and
// their tests, so what they check is what autoupdate.exe does, not a copy.
//
// Usage:
//   updaterprobe.exe build                        this build's settings, JSON: which service,
//                                                 web host and client id autoupdate.exe of
//                                                 this build speaks to and hands the client,
//                                                 its launch key's fingerprint (the first
//                                                 8 hex digits of the SHA-256 of its 16 bytes;
//                                                 never the key), and "work_prefix": the longest
//                                                 folder path the installation puts before an
//                                                 item's path in the data folder
//   updaterprobe.exe install ARCHIVE FOLDER       the updater's installation of the package
//                                                 ARCHIVE with FOLDER as its data folder
//                                                 (FOLDER may hold earlier packages' files):
//                                                 recovery, staging and commit, no record;
//                                                 JSON {"outcome":"installed"|"damaged"|
//                                                 "no-room"|"locked"|"failed","reason":..,
//                                                 "item":..,"installed":true|false}, "item"
//                                                 relative to FOLDER, empty when it cannot
//                                                 be told
//   updaterprobe.exe names FILE                   how the installation judges each item name
//                                                 of FILE (UTF-8, one a line)
//   updaterprobe.exe sign INI TIMESTAMP VERSION   the update form the updater would post
//                                                 with the credentials of INI
//   updaterprobe.exe version EXE                  the client version the updater reads
//                                                 from EXE (1.101 when it finds none)
//   updaterprobe.exe proxy URL...                 the user's proxy settings as the updater
//                                                 reads them and the routes it takes per URL
//   updaterprobe.exe keys                         the release keys this build pins, one a
//                                                 line ("<hex> in-use", "<hex> standby"),
//                                                 or "none"; a test key of
//                                                 tests/fixtures/release-keys is named so:
//                                                 "<hex> in-use TEST-KEY <its file> (...)"
//   updaterprobe.exe statement SIG ARCHIVE FILE_NAME [KEYS]
//                                                 the updater's check of the statement SIG
//                                                 for the package ARCHIVE served as FILE_NAME
//                                                 (nothing installed yet), with this build's
//                                                 keys or KEYS (hex, comma-separated); JSON
//                                                 {"verdict":..,"release":..,"key":..},
//                                                 exit code 1 when refused
//   updaterprobe.exe delta BASE DELTA MD5 OUT     the updater's rebuild of the package whose
//                                                 MD5 is MD5 from the old package BASE and
//                                                 the delta file DELTA, written to OUT; JSON
//                                                 {"result":"rebuilt"|"damaged"|..,"bytes":..,
//                                                 "md5":..,"peak_buffers":..}, exit code 1
//                                                 unless rebuilt with that MD5
// Output is written to stdout as bytes: JSON in UTF-8 for build, install,
// names, version, proxy, statement and delta, the form in the ANSI code page for sign (as it travels). Exit code 0 done,
// 1 the package was not installed (install) or the statement refused, 2 bad arguments.
// --help prints the usage and exits 0.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "BuildConfig.h"
#include "FixtureKeys.h"
#include "install/Install.h"
#include "install/PackageDelta.h"
#include "install/ReleaseStatement.h"
#include "install/Transaction.h"
#include "local/ClientDetection.h"
#include "local/Crypto.h"
#include "local/Digest.h"
#include "local/Settings.h"
#include "service/Signing.h"
#include "service/SystemProxy.h"
#include "toolkit/Unzip.h"
#include "tools/common/ToolIo.h"
#include "tools/common/ToolText.h"

namespace {

const char kUsage[] =
    "usage: updaterprobe.exe build\n"
    "       updaterprobe.exe install ARCHIVE FOLDER\n"
    "       updaterprobe.exe names FILE\n"
    "       updaterprobe.exe sign INI TIMESTAMP VERSION\n"
    "       updaterprobe.exe version EXE\n"
    "       updaterprobe.exe proxy URL...\n"
    "       updaterprobe.exe keys\n"
    "       updaterprobe.exe statement SIG ARCHIVE FILE_NAME [KEYS]\n"
    "       updaterprobe.exe delta BASE DELTA MD5 OUT\n";

int Usage(const std::string& problem) {
    WriteStderr("updaterprobe: " + problem + "\n" + kUsage);
    return 2;
}

// The updater works on ANSI text; an argument the ANSI code page cannot
// hold would reach it changed, so it is refused instead.
bool ToAnsi(const std::wstring& in, std::string& out) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    BOOL bLossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, in.c_str(), -1, nullptr, 0,
                                      nullptr, &bLossy);
    if (n <= 0 || bLossy) return false;
    out = WideToAnsi(in);
    return true;
}

// Lower-case hex SHA-256 of bytes held whole (the updater hashes them as
// they arrive).
std::string Sha256Of(const std::string& strBytes) {
    CDigestStream sha(CDigestStream::Kind::kSha256);
    sha.Update(strBytes.data(), strBytes.size());
    return sha.FinishHex();
}

std::string KeysJson() {
    std::string json = "[";
    for (const ReleaseKey& key : PinnedReleaseKeys())
        json += (json.size() > 1 ? "," : "") + JsonQuote(ReleaseKeyHex(key));
    return json + "]";
}

// The test key file strHex is, or "": a build that pins one installs
// whatever anybody signs with its published private key.
std::string FixtureKeyFile(const std::string& strHex) {
    for (const build::FixtureKey& key : build::kFixtureReleaseKeys)
        if (strHex == key.pszHex) return key.pszFile;
    return "";
}

int Keys() {
    const std::vector<ReleaseKey>& vecKeys = PinnedReleaseKeys();
    std::string out;
    for (size_t i = 0; i < vecKeys.size(); ++i) {
        const std::string strHex = ReleaseKeyHex(vecKeys[i]);
        const std::string strFixture = FixtureKeyFile(strHex);
        out += strHex + (i == 0 ? " in-use" : " standby");
        if (!strFixture.empty())
            out += " TEST-KEY tests/fixtures/release-keys/" + strFixture + " (its private key is public: never ship this build)";
        out += "\n";
    }
    if (out.empty()) out = ReleaseKeysPinned() ? "unusable\n" : "none\n";
    WriteStdout(out);
    return 0;
}

// keys: "" for the build's own.
int Statement(const std::wstring& sig, const std::wstring& archive, const std::wstring& fileName,
              const std::wstring& keys) {
    std::vector<ReleaseKey> vecKeys = PinnedReleaseKeys();
    if (!keys.empty() && (!ParseReleaseKeys(WideToUtf8(keys), vecKeys) || vecKeys.empty()))
        return Usage("KEYS must be one or two keys of 64 hex digits, separated by a comma");
    std::string strSig, strArchive;
    if (!ReadWholeFile(sig, strSig)) return Usage("cannot read the statement");
    if (!ReadWholeFile(archive, strArchive)) return Usage("cannot read the archive");
    ReleaseStatement statement;
    int nKey = -1;
    StatementVerdict verdict = CheckStatement(strSig, vecKeys, build::kClientId, WideToUtf8(fileName),
                                              InstalledReleases(), std::string(), statement, &nKey);
    if (verdict == StatementVerdict::kOk) verdict = CheckPackageBytes(statement, strArchive.size(), Sha256Of(strArchive));
    WriteStdout(std::string("{\"verdict\":\"") + VerdictText(verdict) + "\",\"release\":" +
                std::to_string(statement.nRelease) + ",\"key\":" + std::to_string(nKey) + "}\n");
    return verdict == StatementVerdict::kOk ? 0 : 1;
}

// The vendor's proof of a delta: this code rebuilds the package from it,
// as a user's updater would, and says what came out.
int Delta(const std::wstring& base, const std::wstring& delta, const std::wstring& md5, const std::wstring& out) {
    DeltaRebuild job;
    if (!ToAnsi(base, job.strBase) || !ToAnsi(delta, job.strDelta) || !ToAnsi(out, job.strOut))
        return Usage("paths must be expressible in the ANSI code page");
    job.strTargetMd5 = WideToUtf8(md5);
    std::string strBaseBytes;
    if (!ReadWholeFile(base, strBaseBytes)) return Usage("cannot read the old package");
    CMd5Stream baseMd5;
    baseMd5.Update(strBaseBytes.data(), strBaseBytes.size());
    job.strBaseMd5 = baseMd5.FinishHex();
    strBaseBytes.clear();
    strBaseBytes.shrink_to_fit();
    CMd5Stream md5Out;
    job.onData = [&md5Out](const char* p, size_t n) { md5Out.Update(p, n); };
    const DeltaReport report = RebuildFromDelta(job);
    const std::string strGot = md5Out.FinishHex();
    WriteStdout(std::string("{\"result\":\"") + DeltaResultText(report.result) +
                "\",\"bytes\":" + std::to_string(report.nWritten) + ",\"md5\":" + JsonQuote(strGot) +
                ",\"peak_buffers\":" + std::to_string(report.nPeakBuffers) + "}\n");
    return report.result == DeltaResult::kRebuilt && strGot == job.strTargetMd5 ? 0 : 1;
}

// Compares a build with a client without showing either's key.
std::string LaunchKeyFingerprint() {
    std::string strKey;
    for (unsigned int word : build::kLaunchKeyWords)
        for (int b = 0; b < 4; ++b) strKey += static_cast<char>(word >> (8 * b));
    const std::string strFingerprint = Sha256Of(strKey).substr(0, 8);
    SecureZeroMemory(&strKey[0], strKey.size());
    return strFingerprint;
}

int Build() {
    const std::string json =
        std::string("{\"product_exe\":") + JsonQuote(std::string(build::kProductName) + ".exe") +
        ",\"package_client_exe\":" + JsonQuote(build::kPackageClientExe) +
        ",\"client_id\":" + JsonQuote(build::kClientId) +
        ",\"api_base_url\":" + JsonQuote(build::kApiBaseUrl) +
        ",\"web_host\":" + JsonQuote(build::kWebHost) +
        ",\"ansi_codepage\":" + std::to_string(GetACP()) + ",\"release_keys\":" + KeysJson() +
        ",\"launch_key_fingerprint\":" + JsonQuote(LaunchKeyFingerprint()) +
        ",\"work_prefix\":" + JsonQuote(LongestWorkPrefix()) + "}\n";
    WriteStdout(json);
    return 0;
}

// FOLDER stands for the data folder: the package goes through the same
// stage, journal and commit as on a user's machine, so a package the
// updater would refuse there is refused here, for the same reason. Nothing
// is recorded (no update.ini, no release number): the caller compares
// files, and a name to record would be a scratch folder's invention.
int Install(const std::wstring& archive, const std::wstring& folder) {
    std::string strArchive, strFolder;
    if (!ToAnsi(archive, strArchive) || !ToAnsi(folder, strFolder))
        return Usage("paths must be expressible in the ANSI code page");
    // What every start of the updater does before it installs anything.
    RecoverInterruptedInstall(strFolder);
    const InstallReport report = InstallPackageTransaction(strArchive, strFolder, "", "");
    // Emptied by the transaction's clean-up, the work folder goes too, so
    // FOLDER holds the client's files alone (it stays when anything is left).
    RemoveDirectoryA(GetWorkFolder(strFolder).c_str());
    const bool bInstalled = report.outcome == InstallOutcome::kInstalled;
    std::string strReason = report.strReason;
    if (strReason.empty() && (report.outcome == InstallOutcome::kLocked || report.outcome == InstallOutcome::kFailed))
        strReason = report.strBlockedFile.empty() ? "the commit could not be made"
                                                  : "cannot replace " + AnsiToUtf8(report.strBlockedFile);
    if (!report.strHolder.empty()) strReason += " (held by " + AnsiToUtf8(report.strHolder) + ")";
    // The reason and the item are UTF-8 already (item names need not fit the
    // ANSI code page).
    WriteStdout(std::string("{\"outcome\":\"") + InstallOutcomeText(report.outcome) + "\",\"reason\":" +
                JsonQuote(strReason) + ",\"item\":" + JsonQuote(report.strRefusedItem) +
                ",\"installed\":" + (bInstalled ? "true" : "false") + "}\n");
    return bInstalled ? 0 : 1;
}

// One line per name: {"name":..., "kind":"writable"|"leaves"|"device"|
// "short-name"|"unrepresentable"}; the installation judges names in UTF-16,
// whatever the ANSI code page, so the last kind is left for a line that is
// not valid UTF-8.
int Names(const std::wstring& file) {
    std::string data;
    if (!ReadWholeFile(file, data)) return Usage("cannot read the names file");
    size_t nStart = 0;
    std::string out;
    while (nStart < data.size()) {
        size_t nEnd = data.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = data.size();
        std::string line = data.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::wstring wstrName;
        const char* pszKind = "unrepresentable";
        if (DecodeZipItemName(line, true, CP_UTF8, wstrName)) {
            switch (ClassifyItemName(wstrName)) {
                case ItemNameKind::kWritable: pszKind = "writable"; break;
                case ItemNameKind::kLeavesBaseFolder: pszKind = "leaves"; break;
                case ItemNameKind::kDeviceName: pszKind = "device"; break;
                case ItemNameKind::kShortNameAlias: pszKind = "short-name"; break;
            }
        }
        out += "{\"name\":" + JsonQuote(line) + ",\"kind\":\"" + pszKind + "\"}\n";
    }
    WriteStdout(out);
    return 0;
}

int Sign(const std::wstring& ini, const std::wstring& timestamp, const std::wstring& version) {
    std::string strIni, strVersion;
    if (!ToAnsi(ini, strIni) || !ToAnsi(version, strVersion))
        return Usage("INI and VERSION must be expressible in the ANSI code page");
    wchar_t* pEnd = nullptr;
    const long long tTime = std::wcstoll(timestamp.c_str(), &pEnd, 10);
    if (timestamp.empty() || *pEnd != L'\0') return Usage("TIMESTAMP must be a decimal number");
    WriteStdout(BuildSignedQuery(ReadProtectedSetting(strIni, "adkv1"), build::kClientId, tTime,
                                 strVersion, ReadProtectedSetting(strIni, "ads")));
    return 0;
}

int Version(const std::wstring& exe) {
    std::string strExe;
    if (!ToAnsi(exe, strExe)) return Usage("EXE must be expressible in the ANSI code page");
    WriteStdout("{\"product_version\":" +
                JsonQuote(AnsiToUtf8(GetFileProductVersion(strExe.c_str()))) + "}\n");
    return 0;
}

int Proxy(int argc, wchar_t** argv) {
    CSystemProxy& proxy = CSystemProxy::ForRun();
    const ProxySettings settings = proxy.Settings();
    std::string json = std::string("{\"auto_detect\":") + (settings.bAutoDetect ? "true" : "false") +
                       ",\"script_url\":" + JsonQuote(settings.strScriptUrl) +
                       ",\"proxy\":" + JsonQuote(settings.strProxy) +
                       ",\"bypass\":" + JsonQuote(settings.strBypass) + ",\"routes\":{";
    for (int i = 2; i < argc; ++i) {
        const std::string strUrl = WideToUtf8(argv[i]);
        json += (i > 2 ? "," : "") + JsonQuote(strUrl) + ":[";
        const std::vector<ProxyRoute> routes = proxy.RoutesFor(strUrl.c_str());
        for (size_t r = 0; r < routes.size(); ++r) json += (r > 0 ? "," : "") + JsonQuote(routes[r]);
        json += "]";
    }
    WriteStdout(json + "}}\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if ((command == L"--help" || command == L"-h" || command == L"/?") && argc == 2) {
        WriteStdout(kUsage);
        return 0;
    }
    if (command == L"build" && argc == 2) return Build();
    if (command == L"install" && argc == 4) return Install(argv[2], argv[3]);
    if (command == L"names" && argc == 3) return Names(argv[2]);
    if (command == L"sign" && argc == 5) return Sign(argv[2], argv[3], argv[4]);
    if (command == L"version" && argc == 3) return Version(argv[2]);
    if (command == L"proxy" && argc >= 3) return Proxy(argc, argv);
    if (command == L"keys" && argc == 2) return Keys();
    if (command == L"statement" && (argc == 5 || argc == 6))
        return Statement(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : L"");
    if (command == L"delta" && argc == 6) return Delta(argv[2], argv[3], argv[4], argv[5]);
    return Usage(command.empty() ? "no command" : "unknown command or wrong arguments");
}
