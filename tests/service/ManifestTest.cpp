// update.ini: reading, writing and the package-name rules.
#include "service/Manifest.h"

#include <gtest/gtest.h>

#include "tests/TestUtil.h"

namespace {

std::vector<ManifestEntry> Read(const std::string& path) {
    std::vector<ManifestEntry> entries;
    ReadManifest(path, entries);
    return entries;
}

}  // namespace

TEST(Manifest, MissingFileIsEmpty) {
    CTempDir dir;
    EXPECT_TRUE(Read(dir / "update.ini").empty());
}

TEST(Manifest, EntriesInFileOrderLowerCasedNamesMd5AsStored) {
    CTempDir dir;
    WriteFileBytes(dir / "update.ini", "[Core]\r\nMD5=AbC1\r\n[skin]\r\nmd5=e4\r\n[nomd5]\r\nother=1\r\n");
    const auto entries = Read(dir / "update.ini");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].strName, "core");
    EXPECT_EQ(entries[0].strMd5, "AbC1");
    EXPECT_EQ(entries[1].strName, "skin");
    EXPECT_EQ(entries[1].strMd5, "e4");  // key names match without regard to case
    EXPECT_EQ(entries[2].strName, "nomd5");
    EXPECT_EQ(entries[2].strMd5, "");
}

TEST(Manifest, WriteReplacesSectionOfSameNameIgnoringCase) {
    CTempDir dir;
    const std::string path = dir / "update.ini";
    WriteManifestEntry(path, "core", "m1");
    WriteManifestEntry(path, "skin", "s1");
    WriteManifestEntry(path, "CORE", "m2");
    const auto entries = Read(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].strName, "core");
    EXPECT_EQ(entries[0].strMd5, "m2");
    EXPECT_EQ(entries[1].strMd5, "s1");
}

TEST(Manifest, TooManySectionsAreCutNotOverrun) {
    CTempDir dir;
    std::string text;
    for (int i = 0; i < 100; ++i) text += "[package" + std::to_string(i) + "]\r\nMD5=x\r\n";
    text += "[" + std::string(300, 'L') + "]\r\nMD5=long\r\n";
    WriteFileBytes(dir / "update.ini", text);
    const auto entries = Read(dir / "update.ini");
    EXPECT_GT(entries.size(), 10u);
    EXPECT_LT(entries.size(), 100u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].strName, "package" + std::to_string(i));
        EXPECT_EQ(entries[i].strMd5, "x");
    }
}

TEST(Manifest, NameListAtTheBufferEdgeDropsOnlyCutNames) {
    // The reader holds the name list ("name\0" each) and its closing NUL in
    // 512 bytes. Four 100-character names take 404 bytes; the fifth name,
    // core..., makes the list as long as the case says. A complete list of
    // up to 511 bytes keeps every name; a longer one is cut inside the fifth
    // name, which is then dropped: cut, it would stand for another section.
    struct Case { size_t nListBytes; bool bLastKept; } cases[] = {
        {500, true}, {509, true}, {510, true}, {511, true}, {512, false}, {513, false}, {600, false},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        std::string text;
        for (char ch : {'a', 'b', 'c', 'd'})
            text += "[" + std::string(100, ch) + "]\r\nMD5=" + ch + "\r\n";
        const std::string last = "core" + std::string(c.nListBytes - 404 - 1 - 4, 'x');
        text += "[" + last + "]\r\nMD5=m1\r\n";
        WriteFileBytes(dir / "update.ini", text);
        const auto entries = Read(dir / "update.ini");
        ASSERT_EQ(entries.size(), c.bLastKept ? 5u : 4u) << c.nListBytes;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(entries[i].strName, std::string(100, static_cast<char>('a' + i))) << c.nListBytes;
            EXPECT_EQ(entries[i].strMd5, std::string(1, static_cast<char>('a' + i))) << c.nListBytes;
        }
        if (c.bLastKept) {
            EXPECT_EQ(entries[4].strName, last) << c.nListBytes;
            EXPECT_EQ(entries[4].strMd5, "m1") << c.nListBytes;
        }
    }
}

TEST(Manifest, LongSectionNameIsReadWhole) {
    CTempDir dir;
    const std::string name(200, 'n');
    WriteFileBytes(dir / "update.ini", "[" + name + "]\r\nMD5=abc\r\n");
    const auto entries = Read(dir / "update.ini");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].strName, name);
    EXPECT_EQ(entries[0].strMd5, "abc");
}

TEST(PackageFileName, SplitRules) {
    struct Case { const char* file; bool ok; const char* name; const char* md5; } cases[] = {
        {"core_0a1b2c.zip", true, "core", "0a1b2c"},
        {"a_b_c.zip", true, "a", "b_c"},
        {"core_1_2.zip", true, "core", "1_2"},
        {"x.zip_tail", true, "x.zip", "tail"},  // ".zip" before "_": MD5 runs to the end
        {"_m.zip", true, "", "m"},
        {"core.zip", false, "", ""},
        {"core_abc", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name, md5;
        EXPECT_EQ(SplitPackageFileName(c.file, name, md5), c.ok) << c.file;
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.file;
            EXPECT_EQ(md5, c.md5) << c.file;
        }
    }
}

TEST(PackageFileName, InstalledMatchIsFirstSubstringEntry) {
    const std::vector<ManifestEntry> manifest = {{"core", "m1"}, {"skin", ""}};
    struct Case { const char* file; bool installed; } cases[] = {
        {"core_m1.zip", true},
        {"core_m2.zip", false},
        {"Core_m1.zip", false},     // case-sensitive: upper case never matches
        {"score_m1.zip", true},     // substring: "core" decides for "score" too
        {"skin_anything.zip", true},  // empty MD5 occurs everywhere
        {"other_m1.zip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPackageInstalled(manifest, c.file), c.installed) << c.file;
    EXPECT_FALSE(IsPackageInstalled({}, "core_m1.zip"));
}
