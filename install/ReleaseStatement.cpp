#include "install/ReleaseStatement.h"

#include <algorithm>
#include <sstream>

#include "local/Digest.h"
#include "toolkit/UIString.h"

// The keys text of the build (KESTROVA_RELEASE_KEYS), from a generated
// source of its own, so that a test program can link the same code with
// other keys.
const char* BuildReleaseKeysText();

namespace {

constexpr const char* kReleasesHeader = "kestrova-releases 1";

// Exactly nBytes * 2 lower-case hex digits: the statement is signed as
// written, and upper case is not its one spelling.
bool DecodeLowerHex(const std::string& strHex, unsigned char* pOut, size_t nBytes) {
    std::string strBytes;
    if (strHex.size() != nBytes * 2 || strHex.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !HexDecode(strHex, strBytes) || strBytes.size() != nBytes)
        return false;
    std::copy(strBytes.begin(), strBytes.end(), pOut);
    return true;
}

// A decimal number as the statement spells it: digits only, no leading
// zero, at most 19 digits (so it fits without overflow).
bool ParseDecimal(const std::string& strText, unsigned long long& nValue) {
    if (strText.empty() || strText.size() > 19 || (strText[0] == '0' && strText.size() > 1)) return false;
    nValue = 0;
    for (char ch : strText) {
        if (ch < '0' || ch > '9') return false;
        nValue = nValue * 10 + static_cast<unsigned>(ch - '0');
    }
    return true;
}

// The next "<field> <value>\n" line at nPos; the value is everything after
// the one blank: printable ASCII without blanks.
bool TakeLine(const std::string& strBytes, size_t& nPos, const char* pszField, std::string& strValue) {
    const std::string strField = std::string(pszField) + " ";
    if (strBytes.compare(nPos, strField.size(), strField) != 0) return false;
    const size_t nEnd = strBytes.find('\n', nPos);
    if (nEnd == std::string::npos) return false;
    strValue = strBytes.substr(nPos + strField.size(), nEnd - nPos - strField.size());
    for (unsigned char ch : strValue)
        if (ch <= 0x20 || ch >= 0x7F) return false;
    nPos = nEnd + 1;
    return !strValue.empty();
}

// One "<name>\t<release>\t<package file>" line of releases.txt.
bool ParseRecordLine(const std::string& strLine, ReleaseRecord& record) {
    const size_t nTab1 = strLine.find('\t');
    const size_t nTab2 = nTab1 == std::string::npos ? std::string::npos : strLine.find('\t', nTab1 + 1);
    if (nTab2 == std::string::npos || nTab1 == 0) return false;
    record.strName = strLine.substr(0, nTab1);
    record.installed.strFile = strLine.substr(nTab2 + 1);
    return ParseDecimal(strLine.substr(nTab1 + 1, nTab2 - nTab1 - 1), record.installed.nRelease);
}

}  // namespace

bool ParseReleaseKeys(const std::string& strText, std::vector<ReleaseKey>& vecKeys) {
    vecKeys.clear();
    if (strText.empty()) return true;
    std::vector<ReleaseKey> vecParsed;
    size_t nStart = 0;
    for (;;) {
        const size_t nComma = strText.find(',', nStart);
        std::string strKey = uitext::AsciiLower(strText.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart));
        ReleaseKey key{};
        if (!DecodeLowerHex(strKey, key.data(), key.size())) return false;
        vecParsed.push_back(key);
        if (nComma == std::string::npos) break;
        nStart = nComma + 1;
    }
    if (vecParsed.size() > 2) return false;
    vecKeys = vecParsed;
    return true;
}

const std::vector<ReleaseKey>& PinnedReleaseKeys() {
    // Built once, before any worker needs it (function-local statics are
    // thread-safe). CMake refuses a malformed setting; should one get here
    // anyway, no key verifies anything and every package is refused: a
    // build meant to check signatures never quietly stops checking.
    static const std::vector<ReleaseKey> s_keys = [] {
        std::vector<ReleaseKey> vecKeys;
        ParseReleaseKeys(BuildReleaseKeysText(), vecKeys);
        return vecKeys;
    }();
    return s_keys;
}

bool ReleaseKeysPinned() { return BuildReleaseKeysText()[0] != '\0'; }

std::string ReleaseKeyHex(const ReleaseKey& key) { return LowerHex(key.data(), key.size()); }

bool ParseReleaseStatement(const std::string& strBytes, ReleaseStatement& statement) {
    statement = ReleaseStatement();
    if (strBytes.size() > kMaxStatementBytes) return false;
    const std::string strTag = std::string(kStatementTag) + "\n";
    if (strBytes.compare(0, strTag.size(), strTag) != 0) return false;
    size_t nPos = strTag.size();
    std::string strSize, strRelease, strSignature;
    if (!TakeLine(strBytes, nPos, "client", statement.strClient) ||
        !TakeLine(strBytes, nPos, "file", statement.strFile) || !TakeLine(strBytes, nPos, "size", strSize) ||
        !TakeLine(strBytes, nPos, "sha256", statement.strSha256) ||
        !TakeLine(strBytes, nPos, "release", strRelease))
        return false;
    const size_t nSigned = nPos;
    if (!TakeLine(strBytes, nPos, "signature", strSignature) || nPos != strBytes.size()) return false;
    unsigned char digest[32];
    if (!ParseDecimal(strSize, statement.nSize) || !ParseDecimal(strRelease, statement.nRelease) ||
        statement.nRelease == 0 || !DecodeLowerHex(statement.strSha256, digest, sizeof(digest)) ||
        !DecodeLowerHex(strSignature, statement.signature.data(), statement.signature.size()))
        return false;
    statement.strSigned = strBytes.substr(0, nSigned);
    return true;
}

const char* VerdictText(StatementVerdict verdict) {
    switch (verdict) {
        case StatementVerdict::kOk: return "ok";
        case StatementVerdict::kMissing: return "missing";
        case StatementVerdict::kTooLarge: return "too-large";
        case StatementVerdict::kMalformed: return "malformed";
        case StatementVerdict::kBadSignature: return "bad-signature";
        case StatementVerdict::kOtherClient: return "other-client";
        case StatementVerdict::kOtherFile: return "other-file";
        case StatementVerdict::kReplay: return "replay";
        case StatementVerdict::kOtherSize: return "other-size";
        case StatementVerdict::kOtherHash: return "other-hash";
        case StatementVerdict::kReleasesUnreadable: return "release numbers unreadable";
    }
    return "?";
}

StatementVerdict CheckStatement(const std::string& strBytes, const std::vector<ReleaseKey>& vecKeys,
                                const std::string& strClientId, const std::string& strFileName,
                                const InstalledReleases& releases, const std::string& strName,
                                ReleaseStatement& statement, int* pnKey) {
    if (strBytes.size() > kMaxStatementBytes) return StatementVerdict::kTooLarge;
    if (!ParseReleaseStatement(strBytes, statement)) return StatementVerdict::kMalformed;
    // The signature first: nothing an unsigned text says is worth a look.
    int nKey = -1;
    for (size_t i = 0; i < vecKeys.size() && nKey < 0; ++i)
        if (Ed25519Verify(vecKeys[i].data(), statement.strSigned, statement.signature.data()))
            nKey = static_cast<int>(i);
    if (nKey < 0) return StatementVerdict::kBadSignature;
    if (pnKey != nullptr) *pnKey = nKey;
    if (statement.strClient != strClientId) return StatementVerdict::kOtherClient;
    // Byte for byte: a signed package served under another package's name
    // (or another MD5) is not what the vendor signed for this name.
    if (statement.strFile != strFileName) return StatementVerdict::kOtherFile;
    if (releases.state == ReleasesRead::kUnreadable) return StatementVerdict::kReleasesUnreadable;
    // The floor holds for every name: a retired package, or one never
    // installed here, has no record of its own to compare with.
    if (statement.nRelease < releases.nFloor) return StatementVerdict::kReplay;
    const InstalledRelease installed = FindInstalledRelease(releases.vecRecords, strName);
    if (installed.nRelease > 0 &&
        (statement.nRelease < installed.nRelease ||
         (statement.nRelease == installed.nRelease && statement.strFile != installed.strFile)))
        return StatementVerdict::kReplay;
    return StatementVerdict::kOk;
}

StatementVerdict CheckPackageBytes(const ReleaseStatement& statement, unsigned long long nSize,
                                   const std::string& strSha256) {
    if (nSize != statement.nSize) return StatementVerdict::kOtherSize;
    if (strSha256 != statement.strSha256) return StatementVerdict::kOtherHash;
    return StatementVerdict::kOk;
}

std::string FormatReleases(const InstalledReleases& releases) {
    unsigned long long nFloor = releases.nFloor;
    for (const ReleaseRecord& record : releases.vecRecords) nFloor = std::max(nFloor, record.installed.nRelease);
    std::ostringstream out;
    out << kReleasesHeader << "\n";
    // First, so that a file damaged at its end still tells it.
    if (nFloor > 0) out << kFloorName << "\t" << nFloor << "\t-\n";
    for (const ReleaseRecord& record : releases.vecRecords)
        out << record.strName << "\t" << record.installed.nRelease << "\t" << record.installed.strFile << "\n";
    out << "end\n";
    return out.str();
}

InstalledReleases ParseReleases(const std::string& strText) {
    InstalledReleases releases;
    std::vector<std::string> vecLines;
    size_t nStart = 0;
    bool bCut = false;  // a last line without its LF is not whole
    while (nStart < strText.size()) {
        const size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            bCut = true;
            break;
        }
        vecLines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    const bool bFramed =
        !bCut && vecLines.size() >= 2 && vecLines.front() == kReleasesHeader && vecLines.back() == "end";
    bool bWhole = bFramed;
    for (size_t i = 0; i < vecLines.size(); ++i) {
        if (bFramed && (i == 0 || i + 1 == vecLines.size())) continue;
        ReleaseRecord record;
        if (!ParseRecordLine(vecLines[i], record)) {
            bWhole = false;
            continue;
        }
        releases.nFloor = std::max(releases.nFloor, record.installed.nRelease);
        if (record.strName == kFloorName) continue;
        // A name found twice (only a damaged file has that) keeps the
        // higher number: the stricter of the two.
        const InstalledRelease known = FindInstalledRelease(releases.vecRecords, record.strName);
        if (known.nRelease <= record.installed.nRelease)
            SetInstalledRelease(releases.vecRecords, record.strName, record.installed);
    }
    releases.state = bWhole ? ReleasesRead::kRead : ReleasesRead::kDamaged;
    return releases;
}

InstalledRelease FindInstalledRelease(const std::vector<ReleaseRecord>& vecRecords, const std::string& strName) {
    const std::string strKey = uitext::AsciiLower(strName);
    for (const ReleaseRecord& record : vecRecords)
        if (record.strName == strKey) return record.installed;
    return InstalledRelease();
}

void SetInstalledRelease(std::vector<ReleaseRecord>& vecRecords, const std::string& strName,
                         const InstalledRelease& installed) {
    const std::string strKey = uitext::AsciiLower(strName);
    for (ReleaseRecord& record : vecRecords)
        if (record.strName == strKey) {
            record.installed = installed;
            return;
        }
    vecRecords.push_back({strKey, installed});
}

void RecordInstalledRelease(InstalledReleases& releases, const std::string& strName,
                            const InstalledRelease& installed) {
    SetInstalledRelease(releases.vecRecords, strName, installed);
    releases.nFloor = std::max(releases.nFloor, installed.nRelease);
}
