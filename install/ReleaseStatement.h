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
// The release number grows with every release of the vendor, and every
// package of a release carries that release's number (unchanged packages
// are signed again). The work folder keeps (releases.txt) the number each
// package name was installed from and the highest number ever installed in
// the data folder, its floor: no statement below the floor is taken, for
// any name, so neither an older statement of the same package nor one of a
// retired package (or one never installed here) can be played back to put
// files of a release with a known fault on the user's disk.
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
    kReplay,         // below the data folder's floor or the release its name was installed
                     // from, or that same release for another file
    kOtherSize,      // the bytes that arrived are not the signed size
    kOtherHash,      // ... nor the signed SHA-256
    kReleasesUnreadable,  // releases.txt stayed held: no number can be checked this run
};
const char* VerdictText(StatementVerdict verdict);

// What is known of the package installed under a name: the release it came
// from (0: none recorded, e.g. installed before keys were pinned) and its
// package file name.
struct InstalledRelease {
    unsigned long long nRelease = 0;
    std::string strFile;
};

struct ReleaseRecord {
    std::string strName;
    InstalledRelease installed;
};

// How releases.txt was found.
enum class ReleasesRead {
    kRead,        // whole
    kMissing,     // not there: nothing of a signed release installed here yet
    kUnreadable,  // there, but held or denied through the wait: nothing is known
    kDamaged,     // read, but not whole: what its whole lines still say (see ParseReleases)
};
struct InstalledReleases {
    ReleasesRead state = ReleasesRead::kMissing;
    std::vector<ReleaseRecord> vecRecords;
    unsigned long long nFloor = 0;  // highest release ever installed in this data folder
};

// Everything that can be checked before the package itself is fetched:
// the statement's form, its signature by one of vecKeys (*pnKey: which
// one, 0 the key in use, 1 the standby), the client, the file name and the
// release number against what is installed: not below releases.nFloor
// (equal is fine: every package of a release carries its number), nor below
// the release recorded for strName (the package name), nor that release
// for another file. Releases that could not be read (kUnreadable) refuse
// every signed statement: without the numbers no replay can be ruled out.
StatementVerdict CheckStatement(const std::string& strBytes, const std::vector<ReleaseKey>& vecKeys,
                                const std::string& strClientId, const std::string& strFileName,
                                const InstalledReleases& releases, const std::string& strName,
                                ReleaseStatement& statement, int* pnKey = nullptr);
// After the download: the size and SHA-256 (lower-case hex) that arrived.
StatementVerdict CheckPackageBytes(const ReleaseStatement& statement, unsigned long long nSize,
                                   const std::string& strSha256);

// releases.txt in the work folder: "kestrova-releases 1", then one
// "<name>\t<release>\t<package file>" line per package name (ASCII letters
// lower-cased), then "end". The floor is kept on a line of the same form
// under kFloorName, a name no package has (a package's name ends at the
// first "_" of its file name): an updater that predates the floor reads it
// as the record of a package it never meets and writes it back unchanged.
// A file without that line (written before the floor was kept) has the
// highest number it records as its floor.
constexpr const char* kReleasesFileName = "releases.txt";
constexpr const char* kFloorName = "_floor";
std::string FormatReleases(const InstalledReleases& releases);
// kRead for a whole file. Anything else is kDamaged, with what survives:
// every whole line of the record form counts (a name found twice keeps its
// higher number), and the floor is the highest number of any of them, so
// a damaged file lowers the floor only when the lines that held the highest
// number are themselves lost. The state is never kMissing or kUnreadable.
InstalledReleases ParseReleases(const std::string& strText);
// What is recorded for a package name (case-insensitive); nRelease 0 when nothing.
InstalledRelease FindInstalledRelease(const std::vector<ReleaseRecord>& vecRecords, const std::string& strName);
// Sets (or adds) the record of a package name.
void SetInstalledRelease(std::vector<ReleaseRecord>& vecRecords, const std::string& strName,
                         const InstalledRelease& installed);
// Sets the record of a package name and raises the floor to its number.
void RecordInstalledRelease(InstalledReleases& releases, const std::string& strName,
                            const InstalledRelease& installed);
