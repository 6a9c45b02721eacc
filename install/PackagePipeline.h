// The journey of one package, as a pipeline of short steps with one result:
//
//   statement  (release keys pinned) <url>.sig fetched and checked
//   obtain     rebuilt from a delta, or downloaded (resumed where a partial
//              is, retried while a cut transfer brings bytes, once whole
//              again when a resumed file fails its check)
//   verify     the MD5 its name carries, the announced length, the signed
//              size and SHA-256; then the file is held deny-write and its
//              bytes hashed again through that handle, so what is unpacked
//              is what was checked
//   install    staged, journaled, committed, recorded (Transaction.h)
//   keep       the installed archive becomes the old package of the next
//              delta of that name
//
// Each step returns what happened; no step reads another's state. The
// pipeline returns one PackageOutcome, from which the run decides what to
// show, whether to go on with the next package, and whether the client may
// be started. Every step writes its own support-log line.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "install/ReleaseStatement.h"
#include "local/Digest.h"
#include "toolkit/Scoped.h"
#include "install/Transaction.h"
#include "service/Manifest.h"

class CHttpClient;

enum class PackageResult {
    kInstalled,      // every file new, recorded
    kUnrecorded,     // every file new, the record is left to the next start (complete journal)
    kNotCheckable,   // its name carries no MD5: nothing could vouch for its bytes
    kRefused,        // the vendor's statement does not vouch for it (strReason)
    kNotDownloaded,  // no package came: a failed transfer, an error page, other bytes than named
    kNotInstalled,   // the bytes were right, the installation was not made (install.outcome)
    kCancelled,      // the user closed the window; a partial may stay for the next run
};

// The support log's name of a result.
const char* PackageResultText(PackageResult result);

struct PackageOutcome {
    PackageResult result = PackageResult::kNotDownloaded;
    std::string strReason;   // why not, in the support log's words
    InstallReport install;   // when an installation was tried
    std::string strName;     // the package's name (its file name up to the MD5)
    std::string strMd5;      // the MD5 its file name carries
    InstalledRelease release;  // installed from a signed release: its number
};

// What the run knows before a package's journey, and re-reads after each
// installation.
struct PackageRecords {
    std::vector<ManifestEntry> vecInstalled;  // update.ini
    InstalledReleases releases;               // release numbers (keys pinned)
};

// What one package's journey needs from the run. Borrowed: everything here
// outlives the call.
struct PipelineContext {
    CHttpClient* pClient = nullptr;
    std::string strDataDir;
    std::string strWork;
    bool bSigned = false;  // release keys pinned
    const std::atomic<bool>* pCancel = nullptr;
    TransactionOptions install;
};

// One package, from its URL to its outcome. strPart is where its partial
// lives (PartialPathFor), empty for a name that carries no MD5 or that
// cannot be a file name of ours. nIndex: its place in the run (the run
// trace's marks name it).
PackageOutcome RunPackagePipeline(const PipelineContext& context, const std::string& strUrl,
                                  const std::string& strPart, const PackageRecords& records, unsigned nIndex);

// The largest package a build without release keys rebuilds from a delta;
// with keys, exactly the signed size.
constexpr unsigned long long kMaxUnsignedDeltaBytes = 1ull << 30;

// Reads nBytes from the start of the open file h into the hashes (either
// may be null). False when the file is shorter or cannot be read.
bool HashOpenFile(HANDLE h, unsigned long long nBytes, CDigestStream* pFirst, CDigestStream* pSecond);

// The checked package held for its installation: opened deny-write and
// deny-delete, then its bytes hashed once more through that handle. Valid
// only when the file is still nBytes long and its digest of `kind` is
// strHex; the caller keeps the handle until the package is staged, so that
// what is unpacked is what was checked.
CAutoHandle HoldCheckedFile(const std::string& strPath, unsigned long long nBytes, CDigestStream::Kind kind,
                            const std::string& strHex);
