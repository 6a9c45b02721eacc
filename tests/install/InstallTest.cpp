// Installing packages: naming rules, nested archives and hostile archives.
#include "install/Install.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"

namespace {

class InstallTest : public ::testing::Test {
protected:
    // The data folder sits one level below a sandbox, so anything escaping it
    // lands where the test can see it.
    void SetUp() override {
        m_strBase = m_sandbox / "data";
        CreateDirectoryA(m_strBase.c_str(), nullptr);
    }
    bool Install(const ZipItems& items) {
        const std::string pkg = m_sandbox / "temp.zip";
        EXPECT_TRUE(WriteZip(pkg, items));
        return InstallPackage(pkg, m_strBase);
    }
    std::string Base(const std::string& rel) const { return m_strBase + "\\" + rel; }
    CTempDir m_sandbox;
    std::string m_strBase;
};

}  // namespace

TEST_F(InstallTest, NestedCoreArchiveUnpackedInPlace) {
    ASSERT_TRUE(Install({{"core.zip", ZipBytes({{"Kestrova.exe", "MZ client"}, {"res/a.dat", "data"}})}}));
    EXPECT_EQ(ReadFileBytes(Base("Kestrova.exe")), "MZ client");
    EXPECT_EQ(ReadFileBytes(Base("res\\a.dat")), "data");
    EXPECT_FALSE(FileExists(Base("core.zip")));
}

TEST_F(InstallTest, UpdaterAtRootBecomesItsCopy) {
    ASSERT_TRUE(Install({{"AutoUpdate.EXE", "new updater"}, {"tools/autoupdate.exe", "tool"},
                         {"KESTROVA.EXE", "client"}}));
    EXPECT_EQ(ReadFileBytes(Base("autoupdatecpy.exe")), "new updater");
    EXPECT_FALSE(FileExists(Base("autoupdate.exe")));
    EXPECT_EQ(ReadFileBytes(Base("tools\\autoupdate.exe")), "tool");
    // The stored name is kept, letter case included.
    WIN32_FIND_DATAA fd = {};
    HANDLE h = FindFirstFileA(Base("kestrova.exe").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_STREQ(fd.cFileName, "KESTROVA.EXE");
}

TEST_F(InstallTest, NestedArchivesAreOnlyOneLevelDeep) {
    const std::string innermost = ZipBytes({{"deep.txt", "deep"}});
    ASSERT_TRUE(Install({{"outer.zip", ZipBytes({{"inner.zip", innermost}, {"autoupdate.exe", "u"}})},
                         {"after.txt", "after"}}));
    EXPECT_EQ(ReadFileBytes(Base("inner.zip")), innermost);  // written as a file
    EXPECT_FALSE(FileExists(Base("deep.txt")));
    EXPECT_EQ(ReadFileBytes(Base("autoupdatecpy.exe")), "u");
    EXPECT_EQ(ReadFileBytes(Base("after.txt")), "after");
}

TEST_F(InstallTest, ExistingFilesReplaced) {
    WriteFileBytes(Base("a.txt"), "old content that is longer");
    ASSERT_TRUE(Install({{"a.txt", "new"}}));
    EXPECT_EQ(ReadFileBytes(Base("a.txt")), "new");
}

TEST_F(InstallTest, EmptyArchiveAndNonArchives) {
    EXPECT_TRUE(Install({}));
    WriteFileBytes(m_sandbox / "page.zip", "<html>502 Bad Gateway</html>");
    EXPECT_FALSE(InstallPackage(m_sandbox / "page.zip", m_strBase));
    EXPECT_FALSE(InstallPackage(m_sandbox / "missing.zip", m_strBase));
}

TEST_F(InstallTest, DamagedNestedArchiveSkippedOthersInstalled) {
    ASSERT_TRUE(Install({{"bad.zip", "this is not an archive"}, {"dir.zip/", ""}, {"ok.txt", "ok"}}));
    EXPECT_FALSE(FileExists(Base("bad.zip")));
    EXPECT_FALSE(FileExists(Base("dir.zip")));
    EXPECT_EQ(ReadFileBytes(Base("ok.txt")), "ok");
}

TEST_F(InstallTest, HostileNamesNeverLeaveTheDataFolder) {
    const ZipItems hostile = {{"../x1", "x"}, {"/x2", "x"}, {"\\x3", "x"}, {"C:x4", "x"},
                              {"a/../../x5", "x"}, {"..\\x6", "x"}, {"safe.txt", "safe"}};
    ZipItems outer = hostile;
    outer.push_back({"nested.zip", ZipBytes(hostile)});
    ASSERT_TRUE(Install(outer));
    EXPECT_EQ(ReadFileBytes(Base("safe.txt")), "safe");
    for (const char* name : {"x1", "x2", "x3", "x4", "x5", "x6"}) {
        EXPECT_FALSE(FileExists(m_sandbox / name)) << name;
        EXPECT_FALSE(FileExists(Base(name))) << name;
        EXPECT_FALSE(FileExists(std::string("C:\\") + name)) << name;
    }
}

TEST_F(InstallTest, NestedItemWithImpossibleClaimedSizeIsSkipped) {
    const std::string pkg = m_sandbox / "temp.zip";
    ASSERT_TRUE(WriteZip(pkg, {{"huge.zip", ZipBytes({{"in.txt", "in"}})}, {"ok.txt", "ok"}}));
    // Claim ~2 GB for the nested item in its local and central headers.
    std::string bytes = ReadFileBytes(pkg);
    for (size_t pos = 0; pos + 46 < bytes.size(); ++pos) {
        const unsigned int claim = 0x7FFFFFF0u;
        if (bytes.compare(pos, 4, "PK\x01\x02") == 0) std::memcpy(&bytes[pos + 24], &claim, 4);
        if (bytes.compare(pos, 4, "PK\x03\x04") == 0) std::memcpy(&bytes[pos + 22], &claim, 4);
    }
    WriteFileBytes(pkg, bytes);
    EXPECT_TRUE(InstallPackage(pkg, m_strBase));
    EXPECT_EQ(ReadFileBytes(Base("ok.txt")), "ok");
}

TEST(InstallNames, SafeNameAndTargetTables) {
    struct Safe { const char* name; bool safe; } safe[] = {
        {"a.txt", true}, {"res/a.dat", true}, {"a..b/c", true}, {"../x", false}, {"/x", false},
        {"\\x", false}, {"C:x", false}, {"a/../../x", false}, {"a\\..\\x", false}, {"..", false}, {"", false},
        // Device names open the device wherever they stand, with any extension.
        {"nul", false}, {"NUL.txt", false}, {"con/x.txt", false}, {"d/aux.dat", false}, {"COM1", false},
        {"lpt9.log", false}, {"prn ", false}, {"conout$", false}, {"console.txt", true}, {"com10", true},
        {"lpt", true}, {"d/nul-not.txt", true},
    };
    for (const auto& c : safe) EXPECT_EQ(IsSafeItemName(c.name), c.safe) << c.name;
    struct Target { const char* stored; const char* target; } targets[] = {
        {"autoupdate.exe", "autoupdatecpy.exe"}, {"AUTOUPDATE.exe", "autoupdatecpy.exe"},
        {"bin/autoupdate.exe", "bin/autoupdate.exe"}, {"KESTROVA.EXE", "KESTROVA.EXE"},
        {"autoupdate.exe.bak", "autoupdate.exe.bak"},
    };
    for (const auto& c : targets) EXPECT_EQ(GetInstallTargetName(c.stored), c.target) << c.stored;
}
