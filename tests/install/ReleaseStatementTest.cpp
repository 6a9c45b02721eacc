// Release statements: the Ed25519 check against RFC 8032's vectors, the
// statement's one spelling, every reason a package is refused, and the
// release numbers kept for what is installed.
#include "install/ReleaseStatement.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "local/Digest.h"

namespace {

// The SHA-256 the download worker takes, as it takes it: the digest stream.
std::string Sha256Of(const std::string& bytes) {
    CDigestStream sha(CDigestStream::Kind::kSha256);
    sha.Update(bytes.data(), bytes.size());
    return sha.FinishHex();
}

// Turns pairs of hex digits into raw bytes, so "af82" gives the two bytes 0xAF 0x82 and "" gives
// an empty string. The condition i + 1 < size drops an odd last digit, and std::stoi throws when a
// pair does not start with a hex digit.
std::string Bytes(const std::string& strHex) {
    std::string out;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) out += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
    return out;
}

// A signer for the tests (the updater itself never signs).
struct Signer {
    // The secret must be 64 hex digits: the call below is told to read 32 bytes whatever the
    // string holds. The public half is derived from it rather than passed in, so a signer cannot
    // hold a mismatched pair.
    explicit Signer(const std::string& strSecretHex) {
        const std::string secret = Bytes(strSecretHex);
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(secret.data()), 32));
        // In and out: the room in pub on entry, the number of bytes written on return.
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    }
    std::string SignHex(const std::string& strMessage) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        size_t n = sizeof(sig);
        // The digest argument stays null because Ed25519 does its own hashing. For the same reason
        // the message goes in whole with a single EVP_DigestSign call, not piece by piece.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(strMessage.data()), strMessage.size());
        return LowerHex(sig, sizeof(sig));
    }
    // The deleter frees the key with OpenSSL's own function. Holding a unique_ptr also makes a
    // Signer impossible to copy, which is why the helpers below hand signers around by reference.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    ReleaseKey pub{};
};

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
    // All four fields are hex text and go through Bytes() before use; the message "72" is thus one
    // byte, not two characters.
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
};
// The order matters beyond the vector test: entry 1 becomes the key in use, entry 2 the standby
// and entry 0 the rogue key. Reordering the table changes who signs in the statement tests.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

const Signer& InUse() {
    // Built on the first call and kept for the rest of the run, so every statement from this
    // signer carries the same key.
    static const Signer s(kVectors[1].secret);
    return s;
}
const Signer& Standby() {
    static const Signer s(kVectors[2].secret);
    return s;
}
const Signer& Rogue() {
    // A real key pair that Keys() leaves out. Its signatures are mathematically sound, so a
    // refusal shows that the key was not pinned, not that the signature was broken.
    static const Signer s(kVectors[0].secret);
    return s;
}

const std::string kFile = "core_0a1b2c3d4e5f60718293a4b5c6d7e8f9.zip";
// 19 bytes long. The spelling test writes that size as the literal "19", so a change of this text
// has to be followed there.
const std::string kPackage = "the package's bytes";

// Every value is taken as text, numbers included, so that a test can spell one wrongly ("019",
// "+19") and still get the rest of the layout right.
std::string SignedPart(const std::string& strClient, const std::string& strFile, const std::string& strSize,
                       const std::string& strSha, const std::string& strRelease) {
    return std::string(kStatementTag) + "\nclient " + strClient + "\nfile " + strFile + "\nsize " + strSize +
           "\nsha256 " + strSha + "\nrelease " + strRelease + "\n";
}

std::string Statement(const Signer& signer, const std::string& strSigned) {
    // The signature covers everything up to and including the LF after the release number, but not
    // the signature line itself. A parser has to cut at exactly that point for the check to
    // succeed.
    return strSigned + "signature " + signer.SignHex(strSigned) + "\n";
}

// A statement that matches kPackage and kFile in every field. Tests vary one argument at a time,
// so a refusal can be traced to that argument.
std::string Good(unsigned long long nRelease = 12, const Signer& signer = InUse(), const std::string& strFile = kFile) {
    return Statement(signer, SignedPart("Tarnwick", strFile, std::to_string(kPackage.size()), Sha256Of(kPackage),
                                        std::to_string(nRelease)));
}

// The position in this list is what CheckStatement reports through its key index: 0 for the key in
// use, 1 for the standby.
std::vector<ReleaseKey> Keys() { return {InUse().pub, Standby().pub}; }

// What a data folder's releases.txt said: these records, this floor.
InstalledReleases Releases(std::vector<ReleaseRecord> vecRecords, unsigned long long nFloor,
                           ReleasesRead state = ReleasesRead::kRead) {
    // The floor is set by hand and not derived from the records, so a test can put it above every
    // record, as with core at 5 under a floor of 12.
    InstalledReleases releases;
    releases.state = state;
    releases.vecRecords = std::move(vecRecords);
    releases.nFloor = nFloor;
    return releases;
}

}  // namespace

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangeFails) {
    for (const Vector& v : kVectors) {
        const std::string pub = Bytes(v.pub), message = Bytes(v.message), sig = Bytes(v.signature);
        const auto* pPub = reinterpret_cast<const unsigned char*>(pub.data());
        const auto* pSig = reinterpret_cast<const unsigned char*>(sig.data());
        EXPECT_TRUE(Ed25519Verify(pPub, message, pSig)) << v.pub;
        // One byte appended is enough to fail, also for the first vector, whose empty message
        // becomes "x".
        EXPECT_FALSE(Ed25519Verify(pPub, message + "x", pSig)) << v.pub;
        std::string bent = sig;
        // Flips a single bit in the first half of the 64-byte signature; the length stays right,
        // so the failure comes from the verification itself.
        bent[10] ^= 1;
        EXPECT_FALSE(Ed25519Verify(pPub, message, reinterpret_cast<const unsigned char*>(bent.data()))) << v.pub;
        std::string other = pub;
        other[0] ^= 1;
        EXPECT_FALSE(Ed25519Verify(reinterpret_cast<const unsigned char*>(other.data()), message, pSig)) << v.pub;
    }
    // Our test signer agrees with the vectors' public keys.
    EXPECT_EQ(ReleaseKeyHex(InUse().pub), kVectors[1].pub);
}

TEST(Digest, KnownAnswersAndPiecesEqualTheWhole) {
    EXPECT_EQ(Sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string data(100000, 'q');
    for (auto kind : {CDigestStream::Kind::kMd5, CDigestStream::Kind::kSha256}) {
        CDigestStream whole(kind), pieces(kind);
        whole.Update(data.data(), data.size());
        // Bytes fed before Restart() must leave no trace, neither in the hash nor in Size(), which
        // is compared with the data's own length below.
        pieces.Update("junk", 4);
        pieces.Restart();  // a transfer that started over
        // 100000 bytes in steps of 777 make 128 full pieces and a last one of 544, which std::min
        // cuts to what is left. As 777 is no multiple of the 64-byte blocks of MD5 and SHA-256,
        // pieces end in the middle of blocks.
        for (size_t i = 0; i < data.size(); i += 777) pieces.Update(data.data() + i, std::min<size_t>(777, data.size() - i));
        EXPECT_EQ(pieces.Size(), data.size());
        EXPECT_EQ(pieces.FinishHex(), whole.FinishHex());
    }
    CDigestStream md5(CDigestStream::Kind::kMd5);
    md5.Update("abc", 3);
    EXPECT_EQ(md5.FinishHex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ReleaseKeys, OneOrTwoKeysOfSixtyFourHexDigits) {
    // b ends in a capital F: key text is accepted in either case, while ReleaseKeyHex gives it
    // back in lower case, as the last check shows.
    const std::string a(64, 'a'), b = std::string(63, '0') + "F";
    struct Case {
        std::string text;
        bool ok;
        size_t count;
    } cases[] = {
        {"", true, 0},          {a, true, 1},           {a + "," + b, true, 2},  {a + "," + b + "," + a, false, 0},
        {a + ",", false, 0},    {a.substr(1), false, 0}, {a + " ", false, 0},    {"," + a, false, 0},
        {std::string(64, 'g'), false, 0},
    };
    for (const Case& c : cases) {
        // Starts with three entries so that leftovers would show: the parser must replace what the
        // vector held, and must leave it empty when it refuses the text. Empty text is accepted
        // and means no keys.
        std::vector<ReleaseKey> keys(3);
        EXPECT_EQ(ParseReleaseKeys(c.text, keys), c.ok) << c.text;
        EXPECT_EQ(keys.size(), c.count) << c.text;
    }
    std::vector<ReleaseKey> keys;
    ASSERT_TRUE(ParseReleaseKeys(a + "," + b, keys));
    EXPECT_EQ(ReleaseKeyHex(keys[1]), std::string(63, '0') + "f");
}

TEST(Statement, OneSpellingOnly) {
    const std::string good = Good();
    ReleaseStatement s;
    ASSERT_TRUE(ParseReleaseStatement(good, s));
    EXPECT_EQ(s.strClient, "Tarnwick");
    EXPECT_EQ(s.strFile, kFile);
    EXPECT_EQ(s.nSize, kPackage.size());
    EXPECT_EQ(s.nRelease, 12u);
    // strSigned is the exact run of bytes the signature was made over, taken from the text as it
    // arrived and ending just before "signature ".
    EXPECT_EQ(s.strSigned, good.substr(0, good.find("signature ")));

    const std::string sig = good.substr(good.find("signature "));
    const std::string sha = Sha256Of(kPackage);
    // Many rows keep the signature of the good statement, which no longer fits their text. That
    // does not blur the result, because the parser is given no keys and judges form alone. The
    // 20-digit release would still fit in 64 bits, so it is refused for its length, not for
    // overflow. In the CR LF row, p moves on by 2 to pass both the inserted CR and its LF; a step
    // of 1 would find the same LF again without end.
    const std::pair<const char*, std::string> bad[] = {
        {"CR LF", [&] { std::string t = good; for (size_t p = 0; (p = t.find('\n', p)) != std::string::npos; p += 2) t.insert(p, "\r"); return t; }()},
        {"trailing text", good + "x"},
        {"no final LF", good.substr(0, good.size() - 1)},
        {"another tag", "kestrova-release-statement 2" + good.substr(good.find('\n'))},
        {"fields swapped", std::string(kStatementTag) + "\nfile " + kFile + "\nclient Tarnwick" + good.substr(good.find("\nsize"))},
        {"two blanks", SignedPart("Tarnwick", kFile, " 19", sha, "12") + sig},
        {"leading zero", SignedPart("Tarnwick", kFile, "019", sha, "12") + sig},
        {"signed number", SignedPart("Tarnwick", kFile, "+19", sha, "12") + sig},
        {"release 0", SignedPart("Tarnwick", kFile, "19", sha, "0") + sig},
        {"release too long", SignedPart("Tarnwick", kFile, "19", sha, "12345678901234567890") + sig},
        {"upper-case hash", SignedPart("Tarnwick", kFile, "19", "BA" + sha.substr(2), "12") + sig},
        {"short hash", SignedPart("Tarnwick", kFile, "19", sha.substr(2), "12") + sig},
        {"tab in a value", SignedPart("Tarn\twick", kFile, "19", sha, "12") + sig},
        {"blank in a value", SignedPart("Tarn wick", kFile, "19", sha, "12") + sig},
        {"non-ASCII in a value", SignedPart("Tarnwick", "core\xB0.zip", "19", sha, "12") + sig},
        {"empty file", SignedPart("Tarnwick", "", "19", sha, "12") + sig},
        {"short signature", good.substr(0, good.size() - 3) + "\n"},
        {"upper-case signature", good.substr(0, good.find("signature ") + 10) + "AB" + good.substr(good.find("signature ") + 12)},
        {"no signature", good.substr(0, good.find("signature "))},
    };
    for (const auto& b : bad) EXPECT_FALSE(ParseReleaseStatement(b.second, s)) << b.first;
}

// Every reason a package is refused, checked in the order the updater meets
// them: before the download (the statement alone) and after it (its bytes).
TEST(Statement, EveryRefusal) {
    const std::string sha = Sha256Of(kPackage);
    const std::string size = std::to_string(kPackage.size());
    const InstalledReleases none;
    const InstalledReleases at12 = Releases({{"core", {12, kFile}}}, 12);
    // The same release number as at12 but another file name: a number already used for one file
    // cannot vouch for a second one.
    const InstalledReleases at12Other = Releases({{"core", {12, "core_ffffffffffffffffffffffffffffffff.zip"}}}, 12);
    // The data folder's floor, from packages of other names (or retired ones).
    const InstalledReleases uiAt12 = Releases({{"ui", {12, "ui_a.zip"}}}, 12);
    // Release 11 is newer than core's own 5 and still below the floor of 12, so this case tells
    // the two comparisons apart.
    const InstalledReleases coreAt5Floor12 = Releases({{"core", {5, kFile}}}, 12);
    const InstalledReleases salvaged = Releases({}, 12, ReleasesRead::kDamaged);
    // The floor of 0 would let any release pass, so the refusal has to come from the state and not
    // from a comparison of numbers.
    const InstalledReleases unreadable = Releases({}, 0, ReleasesRead::kUnreadable);
    std::string bentSignature = Good();
    // Size - 5 is the fourth hex digit from the end, the last character being the LF. Swapping in
    // '0' or '1' changes the digit whatever it was and keeps it valid hex, so the statement still
    // parses and fails at the signature.
    bentSignature[bentSignature.size() - 5] = bentSignature[bentSignature.size() - 5] == '0' ? '1' : '0';
    std::string changedAfterSigning = Good();
    // Both texts are 10 characters long and the result is well formed, so nothing but the
    // signature gives the change away.
    changedAfterSigning.replace(changedAfterSigning.find("release 12"), 10, "release 99");
    // bytes and bytesSha matter just for the rows whose statement passes; rows refused earlier
    // carry 0 and "". Several rows fix the order of the checks: an oversized text with trailing
    // junk is too large rather than malformed, and a rogue signature is reported before unreadable
    // release numbers.
    struct Case {
        const char* what;
        std::string statement;
        InstalledReleases releases;
        unsigned long long bytes;
        std::string bytesSha;
        StatementVerdict verdict;
    } cases[] = {
        {"signed by the key in use", Good(), none, kPackage.size(), sha, StatementVerdict::kOk},
        {"signed by the standby", Good(12, Standby()), none, kPackage.size(), sha, StatementVerdict::kOk},
        {"a later release", Good(13), at12, kPackage.size(), sha, StatementVerdict::kOk},
        {"the same release and file again", Good(12), at12, kPackage.size(), sha, StatementVerdict::kOk},
        {"installed before keys were pinned", Good(1), none, kPackage.size(), sha, StatementVerdict::kOk},
        {"the floor's release, first time for this name", Good(12), uiAt12, kPackage.size(), sha,
         StatementVerdict::kOk},
        {"above the floor", Good(13), uiAt12, kPackage.size(), sha, StatementVerdict::kOk},
        {"too large", Good() + std::string(kMaxStatementBytes, '#'), none, 0, "", StatementVerdict::kTooLarge},
        {"not a statement", "<html>404</html>", none, 0, "", StatementVerdict::kMalformed},
        {"empty", "", none, 0, "", StatementVerdict::kMalformed},
        {"signed by no pinned key", Good(12, Rogue()), none, 0, "", StatementVerdict::kBadSignature},
        {"signature bent", bentSignature, none, 0, "", StatementVerdict::kBadSignature},
        {"changed after signing", changedAfterSigning, none, 0, "", StatementVerdict::kBadSignature},
        {"for another client", Statement(InUse(), SignedPart("Other", kFile, size, sha, "12")), none, 0, "",
         StatementVerdict::kOtherClient},
        {"for another package", Good(12, InUse(), "ui_0a1b2c3d4e5f60718293a4b5c6d7e8f9.zip"), none, 0, "",
         StatementVerdict::kOtherFile},
        {"for another MD5 (case counts)", Good(12, InUse(), "core_0A1B2C3D4E5F60718293A4B5C6D7E8F9.zip"), none, 0, "",
         StatementVerdict::kOtherFile},
        {"an older release", Good(11), at12, 0, "", StatementVerdict::kReplay},
        {"the same release for another file", Good(12), at12Other, 0, "", StatementVerdict::kReplay},
        {"below the floor, a name never installed here", Good(11), uiAt12, 0, "", StatementVerdict::kReplay},
        {"below the floor, above its own name's release", Good(11), coreAt5Floor12, 0, "",
         StatementVerdict::kReplay},
        {"below the floor a damaged file still told", Good(11), salvaged, 0, "", StatementVerdict::kReplay},
        {"release numbers unreadable", Good(12), unreadable, 0, "", StatementVerdict::kReleasesUnreadable},
        {"unsigned, release numbers unreadable", Good(12, Rogue()), unreadable, 0, "",
         StatementVerdict::kBadSignature},
        {"other size", Good(), none, kPackage.size() + 1, sha, StatementVerdict::kOtherSize},
        {"other bytes", Good(), none, kPackage.size(), Sha256Of("other"), StatementVerdict::kOtherHash},
    };
    for (const Case& c : cases) {
        ReleaseStatement statement;
        int nKey = -1;
        StatementVerdict verdict =
            CheckStatement(c.statement, Keys(), "Tarnwick", kFile, c.releases, "core", statement, &nKey);
        // The package's bytes are compared with the fields CheckStatement filled in, so this step
        // makes sense only after kOk. The last two rows pass the first check and fail here.
        if (verdict == StatementVerdict::kOk) verdict = CheckPackageBytes(statement, c.bytes, c.bytesSha);
        EXPECT_EQ(VerdictText(verdict), std::string(VerdictText(c.verdict))) << c.what;
    }
    // Which key vouched is told apart; no key pinned verifies nothing.
    ReleaseStatement statement;
    int nKey = -1;
    EXPECT_EQ(CheckStatement(Good(12, Standby()), Keys(), "Tarnwick", kFile, none, "core", statement, &nKey),
              StatementVerdict::kOk);
    EXPECT_EQ(nKey, 1);
    // With an empty key list even a properly signed statement is refused as badly signed, not
    // waved through.
    EXPECT_EQ(CheckStatement(Good(), {}, "Tarnwick", kFile, none, "core", statement), StatementVerdict::kBadSignature);
    EXPECT_EQ(std::string(VerdictText(StatementVerdict::kReleasesUnreadable)), "release numbers unreadable");
}

TEST(InstalledReleases, ReadWhatIsWrittenAndWhatOlderUpdatersWrote) {
    InstalledReleases releases;
    RecordInstalledRelease(releases, "Core", {7, "core_a.zip"});
    RecordInstalledRelease(releases, "ui", {3, "ui_b.zip"});
    // Names are matched without regard to case: this replaces the record made for "Core" with
    // release 8 instead of adding a third one, hence the two records expected below.
    RecordInstalledRelease(releases, "CORE", {8, "core_c.zip"});
    // Set above the highest record, 8, so that reading 10 back proves the floor came from its own
    // line and was not worked out from the records.
    releases.nFloor = 10;  // a retired package's release
    ASSERT_EQ(releases.vecRecords.size(), 2u);
    const std::string text = FormatReleases(releases);
    const InstalledReleases read = ParseReleases(text);
    EXPECT_EQ(read.state, ReleasesRead::kRead);
    EXPECT_EQ(read.nFloor, 10u);
    ASSERT_EQ(read.vecRecords.size(), 2u) << "the floor is no package's record";
    EXPECT_EQ(FindInstalledRelease(read.vecRecords, "core").nRelease, 8u);
    EXPECT_EQ(FindInstalledRelease(read.vecRecords, "Core").strFile, "core_c.zip");
    EXPECT_EQ(FindInstalledRelease(read.vecRecords, "other").nRelease, 0u);

    // An older updater reads every line between the header and "end" as
    // "<name>\t<decimal>\t<file>", and refuses the whole file otherwise:
    // the floor line must be one of those.
    std::vector<std::string> vecLines;
    // Collects what stands before each LF; text after the last LF would be dropped. The five lines
    // expected are the header, the floor, two packages and "end".
    for (size_t n = 0, e; (e = text.find('\n', n)) != std::string::npos; n = e + 1) vecLines.push_back(text.substr(n, e - n));
    ASSERT_EQ(vecLines.size(), 5u) << text;
    for (size_t i = 1; i + 1 < vecLines.size(); ++i) {
        const std::string& line = vecLines[i];
        // With no tab at all, t1 is npos and t1 + 1 wraps to 0, so the second search fails too and
        // the assertion below catches both a missing first tab and a missing second one.
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        ASSERT_NE(t2, std::string::npos) << line;
        EXPECT_GT(t1, 0u) << line;
        const std::string number = line.substr(t1 + 1, t2 - t1 - 1);
        EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << line;
        const std::string name = line.substr(0, t1);
        EXPECT_TRUE(name == kFloorName || name.find('_') == std::string::npos)
            << "only the floor's name may hold '_', which no package name has: " << line;
    }

    // A file an older updater wrote has no floor line: its highest record is the floor.
    const InstalledReleases old = ParseReleases("kestrova-releases 1\ncore\t8\tcore_c.zip\nui\t9\tui_b.zip\nend\n");
    EXPECT_EQ(old.state, ReleasesRead::kRead);
    EXPECT_EQ(old.nFloor, 9u);
    EXPECT_EQ(FindInstalledRelease(old.vecRecords, "core").nRelease, 8u);
}

// A damaged file keeps every number a whole line still holds: the floor
// goes down only with the lines that held the highest number.
TEST(InstalledReleases, ADamagedFileKeepsWhatItsWholeLinesSay) {
    // The floor line and ui's record both say 12 while core says 8. Losing either one of the two
    // leaves 12; losing both brings the floor down to 8.
    const std::string header = "kestrova-releases 1\n", floor = "_floor\t12\t-\n", core = "core\t8\tcore_c.zip\n",
                      ui = "ui\t12\tui_b.zip\n", end = "end\n";
    // A line counts only when it is whole: "_floor\t1", cut from 12, must give 0 and not a floor
    // of 1. A floor line with a letter in its number is skipped, and ui's record supplies the 12.
    // When a name appears twice, the higher number wins, here 8 over the later 5.
    struct Case {
        const char* what;
        std::string text;
        unsigned long long floor;
        unsigned long long core;  // core's record
    } cases[] = {
        {"cut before end", header + floor + core + ui, 12, 8},
        {"cut within the last record", header + floor + core + ui.substr(0, 5), 12, 8},
        {"cut within the floor line", header + "_floor\t1", 0, 0},
        {"header damaged", "kestrova-relea#es 1\n" + floor + core + ui + end, 12, 8},
        {"floor line damaged, the highest record stays", header + "_floor\tl2\t-\n" + core + ui + end, 12, 8},
        {"the highest lines lost", header + std::string(5, '\0') + "\n" + core + std::string(9, '\0') + end, 8, 8},
        {"a name twice: the higher stays", header + core + "core\t5\tcore_b.zip\n" + "junk\n" + end, 8, 8},
        {"text after end", header + floor + core + end + "x\n", 12, 8},
        {"empty", "", 0, 0},
        {"zeros", std::string(64, '\0'), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InstalledReleases read = ParseReleases(c.text);
        // Every row is reported as damaged, even the empty text and the one whose lines are all
        // intact but followed by more text. The state tells the caller that numbers may be
        // missing, while the floor and records still carry what could be read.
        EXPECT_EQ(read.state, ReleasesRead::kDamaged);
        EXPECT_EQ(read.nFloor, c.floor);
        EXPECT_EQ(FindInstalledRelease(read.vecRecords, "core").nRelease, c.core);
    }
}
