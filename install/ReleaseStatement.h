// Release statements: what the vendor's offline key says about a package,
// checked before the package is staged.
//
// A build may pin one or two Ed25519 public keys (the key in use and a
// standby kept offline for rotation; KESTROVA_RELEASE_KEYS). When it does,
// a package is installed only when the statement beside it,
// <package URL>.sig, is signed by one of them and vouches for exactly the
// bytes that arrived. The statement is ASCII text, one "<field> <value>"
// line each (the value printable ASCII without blanks), LF line ends, in
// this order and nothing else:
//
//   kestrova-release-statement 1
//   client Tarnwick
//   file core_0a1b2c3d4e5f60718293a4b5c6d7e8f9.zip
//   size 1358211
//   sha256 <64 lower-case hex digits>
//   release 12
//   signature <128 lower-case hex digits>
//
// The signature is Ed25519 (RFC 8032, no pre-hash) over every byte before
// "signature ", i.e. the first six lines exactly as they travel. Nothing is
// canonicalised: the signature is checked over the received bytes, and the
// grammar admits one spelling per value (fixed order, one blank, decimal
// without sign or leading zero, lower-case hex, no trailing text), so two
// different files can never carry one meaning and a verifier never has to
// rebuild the signed text from parsed values.
//
// The release number grows with every release of the vendor. The number of
// the release a package was installed from is kept per package name in the
// work folder (releases.txt), so an older signed statement cannot be played
// back to downgrade a user to a release with a known fault.
#pragma once

#include <array>
#include <string>
#include <vector>

constexpr const char* kStatementTag = "kestrova-release-statement 1";
// A statement is a few hundred bytes; anything longer is refused unread.
constexpr size_t kMaxStatementBytes = 2048;

using ReleaseKey = std::array<unsigned char, 32>;

// The keys of a build setting: "" (none), or one or two keys of 64 hex
// digits separated by a comma. False (and no keys) for anything else.
bool ParseReleaseKeys(const std::string& strText, std::vector<ReleaseKey>& vecKeys);
// Does this build pin release keys (KESTROVA_RELEASE_KEYS set)? Then every
// package must come with a statement signed by one of PinnedReleaseKeys().
bool ReleaseKeysPinned();
const std::vector<ReleaseKey>& PinnedReleaseKeys();
std::string ReleaseKeyHex(const ReleaseKey& key);

struct ReleaseStatement {
    std::string strClient;
    std::string strFile;
    unsigned long long nSize = 0;
    std::string strSha256;  // 64 lower-case hex digits
    unsigned long long nRelease = 0;
    std::string strSigned;  // the signed bytes (every line before "signature ")
    std::array<unsigned char, 64> signature{};
};

// Strict parse of a statement's bytes (see above). False for anything else.
bool ParseReleaseStatement(const std::string& strBytes, ReleaseStatement& statement);

// Why a package was refused (or kOk); the text is what the support log says.
enum class StatementVerdict {
    kOk,
    kMissing,        // no statement could be fetched (404, an error, a cut)
    kTooLarge,       // longer than kMaxStatementBytes
    kMalformed,      // not a statement
    kBadSignature,   // signed by no pinned key, or the signature does not verify
    kOtherClient,    // for another client identifier
    kOtherFile,      // for another package file
    kReplay,         // an older release than the one installed, or the same one for another file
    kOtherSize,      // the bytes that arrived are not the signed size
    kOtherHash,      // ... nor the signed SHA-256
};
const char* VerdictText(StatementVerdict verdict);

// What is known of the package installed under a name: the release it came
// from (0: none recorded, e.g. installed before keys were pinned) and its
// package file name.
struct InstalledRelease {
    unsigned long long nRelease = 0;
    std::string strFile;
};

// Everything that can be checked before the package itself is fetched:
// the statement's form, its signature by one of vecKeys (*pnKey: which
// one, 0 the key in use, 1 the standby), the client, the file name and the
// release number against what is installed.
StatementVerdict CheckStatement(const std::string& strBytes, const std::vector<ReleaseKey>& vecKeys,
                                const std::string& strClientId, const std::string& strFileName,
                                const InstalledRelease& installed, ReleaseStatement& statement,
                                int* pnKey = nullptr);
// After the download: the size and SHA-256 (lower-case hex) that arrived.
StatementVerdict CheckPackageBytes(const ReleaseStatement& statement, unsigned long long nSize,
                                   const std::string& strSha256);

// releases.txt in the work folder: "kestrova-releases 1", then one
// "<name>\t<release>\t<package file>" line per package name (ASCII letters
// lower-cased), then "end". A missing or damaged file reads as no numbers.
constexpr const char* kReleasesFileName = "releases.txt";
struct ReleaseRecord {
    std::string strName;
    InstalledRelease installed;
};
std::string FormatReleases(const std::vector<ReleaseRecord>& vecRecords);
bool ParseReleases(const std::string& strText, std::vector<ReleaseRecord>& vecRecords);
// What is recorded for a package name (case-insensitive); nRelease 0 when nothing.
InstalledRelease FindInstalledRelease(const std::vector<ReleaseRecord>& vecRecords, const std::string& strName);
// Sets (or adds) the record of a package name.
void SetInstalledRelease(std::vector<ReleaseRecord>& vecRecords, const std::string& strName,
                         const InstalledRelease& installed);
