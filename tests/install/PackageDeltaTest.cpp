// Rebuilding a package from a delta (a delta the release tool made, kept in
// tests/fixtures/delta), what each kind of bad delta or old package comes
// to, and the old packages the updater keeps for the next delta.
#include "install/PackageDelta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "DeltaFixture.h"
#include "install/PackageBase.h"
#include "local/Crypto.h"
#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"

namespace {

std::string Md5Of(const std::string& bytes) {
    CMd5Stream md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.FinishHex();
}

struct Rebuild {
    DeltaReport report;
    std::string out;        // the file written
    std::string seenMd5;    // MD5 of what onData was shown
};

// Rebuilds with the fixture's delta (or `delta`) from `base`, as the
// download worker does.
Rebuild RunRebuild(const CTempDir& dir, const std::string& base, const std::string& delta,
                   const std::function<void(DeltaRebuild&)>& adjust = nullptr) {
    if (!FileExists(dir / "base.zip") || ReadFileBytes(dir / "base.zip") != base) WriteFileBytes(dir / "base.zip", base);
    WriteFileBytes(dir / "package.delta", delta);
    DeleteFileA((dir / "out.zip").c_str());
    DeltaRebuild job;
    job.strBase = dir / "base.zip";
    job.strBaseMd5 = Md5Of(Fixture_old_zip());
    job.strDelta = dir / "package.delta";
    job.strTargetMd5 = Md5Of(Fixture_new_zip());
    job.strOut = dir / "out.zip";
    CMd5Stream seen;
    job.onData = [&seen](const char* p, size_t n) { seen.Update(p, n); };
    if (adjust) adjust(job);
    Rebuild result;
    result.report = RebuildFromDelta(job);
    result.out = FileExists(job.strOut) ? ReadFileBytes(job.strOut) : "";
    result.seenMd5 = seen.FinishHex();
    return result;
}

}  // namespace

// Items deflated at two levels, a stored item, an item no zlib level makes
// (it travels as the archive's bytes), new and removed items, a folder.
TEST(PackageDelta, RebuildsTheReleaseToolsDeltaByteForByte) {
    CTempDir dir;
    const Rebuild r = RunRebuild(dir, Fixture_old_zip(), Fixture_new_delta());
    ASSERT_EQ(r.report.result, DeltaResult::kRebuilt) << DeltaResultText(r.report.result);
    EXPECT_EQ(r.out, Fixture_new_zip());
    EXPECT_EQ(r.report.nWritten, Fixture_new_zip().size());
    EXPECT_EQ(r.seenMd5, Md5Of(Fixture_new_zip())) << "the hashes see every byte, in order";
    // One old and one new item at a time: never both archives' contents.
    EXPECT_GT(r.report.nPeakBuffers, 0u);
    EXPECT_LT(r.report.nPeakBuffers, 2 * Fixture_new_zip().size());
}

TEST(PackageDelta, WhatEachFaultComesTo) {
    std::string damagedBase = Fixture_old_zip();
    // A byte in the middle of the first item's deflated data: its CRC fails.
    damagedBase[200] = static_cast<char>(damagedBase[200] ^ 0x5A);
    CTempDir scratch;
    ASSERT_TRUE(WriteZip(scratch / "other.zip", {{"other.txt", "another package"}}));
    const std::string lacksItems = ReadFileBytes(scratch / "other.zip");
    std::atomic<bool> cancelled(true);
    struct Case {
        const char* what;
        std::string base;
        std::function<void(DeltaRebuild&)> adjust;
        DeltaResult expected;
    };
    const std::vector<Case> cases = {
        {"delta from another old package", Fixture_old_zip(),
         [](DeltaRebuild& j) { j.strBaseMd5 = "00000000000000000000000000000000"; }, DeltaResult::kOtherBase},
        {"delta for another new package", Fixture_old_zip(),
         [](DeltaRebuild& j) { j.strTargetMd5 = "11111111111111111111111111111111"; }, DeltaResult::kOtherBase},
        {"old package gone", Fixture_old_zip(), [](DeltaRebuild& j) { j.strBase += ".missing"; },
         DeltaResult::kBaseUnusable},
        {"old package damaged", damagedBase, nullptr, DeltaResult::kBaseUnusable},
        {"old package lacks the items named", lacksItems, nullptr, DeltaResult::kOtherBase},
        {"old items of other contents", Fixture_new_zip(), nullptr, DeltaResult::kDamaged},
        {"more memory than allowed", Fixture_old_zip(), [](DeltaRebuild& j) { j.nMaxMemory = 4096; },
         DeltaResult::kTooLarge},
        {"output cannot be written", Fixture_old_zip(), [](DeltaRebuild& j) { j.strOut += "\\no\\such\\folder.zip"; },
         DeltaResult::kWriteFailed},
        {"window closed", Fixture_old_zip(), [&cancelled](DeltaRebuild& j) { j.pCancel = &cancelled; },
         DeltaResult::kCancelled},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        const Rebuild r = RunRebuild(dir, c.base, Fixture_new_delta(), c.adjust);
        EXPECT_EQ(r.report.result, c.expected) << c.what << ": " << DeltaResultText(r.report.result);
        EXPECT_NE(r.out, Fixture_new_zip()) << c.what;
    }
}

// Bad input never crashes, hangs or writes past the package's size: every
// cut is damaged, and a delta with any byte changed either fails or
// rebuilds something the caller's check then sees as it was written: the
// hashes are shown exactly the bytes of the file, so anything but the
// package fails the MD5 in its name.
TEST(PackageDelta, CutOrChangedDeltasFailSafely) {
    const std::string delta = Fixture_new_delta();
    const std::string target = Fixture_new_zip();
    CTempDir dir;
    for (size_t n = 0; n < delta.size(); n += n < 100 ? 1 : 37) {
        const Rebuild r = RunRebuild(dir, Fixture_old_zip(), delta.substr(0, n));
        EXPECT_NE(r.report.result, DeltaResult::kRebuilt) << "cut at " << n;
    }
    for (size_t i = 0; i < delta.size(); i += i < 100 ? 1 : 23) {
        std::string changed = delta;
        changed[i] = static_cast<char>(changed[i] ^ 0x55);
        const Rebuild r = RunRebuild(dir, Fixture_old_zip(), changed);
        EXPECT_LE(r.out.size(), target.size()) << "byte " << i;
        if (r.report.result == DeltaResult::kRebuilt) {
            EXPECT_EQ(r.seenMd5, Md5Of(r.out)) << "byte " << i << ": the hashes saw other bytes than the file holds";
            EXPECT_EQ(r.report.nWritten, r.out.size()) << "byte " << i;
        }
        if (i < 8 + 8 + 64) {  // the head: magic, size and both MD5s
            EXPECT_NE(r.report.result, DeltaResult::kRebuilt) << "byte " << i;
        }
    }
}

// The head names the size a delta rebuilds. A small delta claiming more
// than the vendor signed, more than a build without keys rebuilds, or more
// than the disk has room for is refused before a byte is written: its zstd
// frames could otherwise expand into as much as the head claims.
TEST(PackageDelta, InflatedHeadIsRefusedBeforeAnythingIsWritten) {
    const unsigned long long nTarget = Fixture_new_zip().size();
    std::string inflated = Fixture_new_delta();
    const unsigned long long nHuge = 1ull << 40;
    for (int i = 0; i < 8; ++i) inflated[8 + i] = static_cast<char>((nHuge >> (8 * i)) & 0xff);
    unsigned long long nAsked = 0;
    struct Case {
        const char* what;
        std::string delta;
        std::function<void(DeltaRebuild&)> adjust;
        DeltaResult expected;
    };
    const std::vector<Case> cases = {
        {"1 TiB claimed, the signed size known", inflated, [nTarget](DeltaRebuild& j) { j.nExpectedSize = nTarget; },
         DeltaResult::kOtherSize},
        {"a true head, another signed size", Fixture_new_delta(),
         [nTarget](DeltaRebuild& j) { j.nExpectedSize = nTarget + 1; }, DeltaResult::kOtherSize},
        {"1 TiB claimed, no keys: the unsigned bound", inflated, [](DeltaRebuild& j) { j.nMaxSize = 1ull << 30; },
         DeltaResult::kOtherSize},
        {"1 TiB claimed, no bound but the disk", inflated,
         [&nAsked](DeltaRebuild& j) {
             j.roomFor = [&nAsked](unsigned long long n) {
                 nAsked = n;
                 return n < (1ull << 32);
             };
         },
         DeltaResult::kNoRoom},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        const Rebuild r = RunRebuild(dir, Fixture_old_zip(), c.delta, c.adjust);
        EXPECT_EQ(r.report.result, c.expected) << c.what << ": " << DeltaResultText(r.report.result);
        EXPECT_FALSE(FileExists(dir / "out.zip")) << c.what << ": nothing may be written";
    }
    EXPECT_EQ(nAsked, nHuge) << "the room asked for is the size the head claims";
    // The same checks pass a true delta through.
    CTempDir dir;
    const Rebuild r = RunRebuild(dir, Fixture_old_zip(), Fixture_new_delta(), [nTarget](DeltaRebuild& j) {
        j.nExpectedSize = nTarget;
        j.nMaxSize = nTarget;
        j.roomFor = [nTarget](unsigned long long n) { return n == nTarget; };
    });
    EXPECT_EQ(r.report.result, DeltaResult::kRebuilt) << DeltaResultText(r.report.result);
}

TEST(PackageBase, OneCopyPerInstalledNameAndOnlyPlainNames) {
    CTempDir dir;
    const std::string work = dir.Path();
    for (const char* bad : {"", "..", ".hidden", "a\\b", "a/b", "c:x", "core name", "com1", "Lpt9.x"})
        EXPECT_EQ(BasePathFor(work, bad), "") << bad;
    EXPECT_EQ(BasePathFor(work, "Core-2.dll"), work + "\\base\\core-2.dll.zip");

    WriteFileBytes(dir / "core.part", "core v1");
    ASSERT_TRUE(KeepAsBase(dir / "core.part", work, "core"));
    EXPECT_FALSE(FileExists(dir / "core.part")) << "moved, not copied";
    WriteFileBytes(dir / "core.part", "core v2");
    ASSERT_TRUE(KeepAsBase(dir / "core.part", work, "core"));
    EXPECT_EQ(ReadFileBytes(BasePathFor(work, "core")), "core v2");
    EXPECT_TRUE(FileHasMd5(BasePathFor(work, "core"), Md5Of("core v2")));
    EXPECT_FALSE(FileHasMd5(BasePathFor(work, "core"), Md5Of("core v1")));
    EXPECT_FALSE(FileHasMd5(dir / "missing.zip", Md5Of("")));

    WriteFileBytes(dir / "res.part", "res");
    ASSERT_TRUE(KeepAsBase(dir / "res.part", work, "res"));
    WriteFileBytes(dir / "base\\stray.tmp", "left by hand");
    const std::vector<ManifestEntry> installed = {{"core", Md5Of("core v2")}};
    EXPECT_EQ(RecordedMd5(installed, "CORE"), Md5Of("core v2"));
    EXPECT_EQ(RecordedMd5(installed, "cor"), "") << "the exact name, not a part of it";
    RemoveUnusedBases(work, installed);
    EXPECT_TRUE(FileExists(BasePathFor(work, "core")));
    EXPECT_FALSE(FileExists(BasePathFor(work, "res"))) << "no longer installed";
    EXPECT_FALSE(FileExists(dir / "base\\stray.tmp"));
}
