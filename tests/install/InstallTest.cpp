// Installing packages: naming rules, nested archives and hostile archives,
// each package installed as the download worker installs it (staged,
// journaled, committed: InstallPackageTransaction).
#include "install/Install.h"

#include <gtest/gtest.h>

#include "install/Transaction.h"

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
    // True when the package was installed whole. A held file is waited
    // for briefly: the wait itself is TransactionTest's.
    bool InstallArchive(const std::string& pkg) {
        TransactionOptions options;
        options.dwLockWaitMs = 200;
        return InstallPackageTransaction(pkg, m_strBase, "", "", options).outcome == InstallOutcome::kInstalled;
    }
    bool Install(const ZipItems& items) {
        const std::string pkg = m_sandbox / "temp.zip";
        EXPECT_TRUE(WriteZip(pkg, items));
        return InstallArchive(pkg);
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
    EXPECT_FALSE(InstallArchive(m_sandbox / "page.zip"));
    EXPECT_FALSE(InstallArchive(m_sandbox / "missing.zip"));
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

TEST_F(InstallTest, NestedItemWithImpossibleClaimedSizeFailsThePackage) {
    const std::string pkg = m_sandbox / "temp.zip";
    ASSERT_TRUE(WriteZip(pkg, {{"huge.zip", ZipBytes({{"in.txt", "in"}})}, {"ok.txt", "ok"}}));
    // Claim ~2 GB for the nested item in its local and central headers.
    std::string bytes = ReadFileBytes(pkg);
    ASSERT_TRUE(PatchItemField(bytes, "huge.zip", kLocalUncompressed, kCentralUncompressed, 0x7FFFFFF0u));
    WriteFileBytes(pkg, bytes);
    // Whether or not the process can hold the claim, the item is no archive
    // that could be unpacked whole, and nothing of the package lands.
    EXPECT_FALSE(InstallArchive(pkg));
    EXPECT_FALSE(FileExists(Base("ok.txt")));
    EXPECT_FALSE(FileExists(Base("in.txt")));
}

// A package counts as installed only when every item that should have been
// written was written. Each case spoils one item of a package and installs
// it: false, and no file of it lands (a held target keeps its old content).
// Then the same package is installed once the cause is gone, as the next
// run does: true, everything in place.
TEST_F(InstallTest, PackageWithAnItemNotWrittenIsNotInstalled) {
    const std::string nested = ZipBytes({{"lib/core.dll", "core v2"}, {"lib/net.dll", "net v2"}});
    const ZipItems healthy = {{"ok.txt", "ok"}, {"res/a.dat", std::string(5000, 'A')},
                              {"core.zip", nested}, {"last.txt", "last"}};
    enum class Spoil { Lock, Crc, CutShort };
    struct Case {
        const char* what;
        Spoil spoil;
        const char* target;  // the file the spoiled item writes
    } cases[] = {
        {"target file locked by another program", Spoil::Lock, "res\\a.dat"},
        {"locked target of a nested item", Spoil::Lock, "lib\\net.dll"},
        {"item with a damaged CRC", Spoil::Crc, "res\\a.dat"},
        {"nested archive item cut short", Spoil::CutShort, "lib\\core.dll"},
    };
    const std::string pkg = m_sandbox / "temp.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir::RemoveTree(m_strBase);
        ASSERT_TRUE(CreateDirectoryA(m_strBase.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(Base("res").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(Base("lib").c_str(), nullptr));
        ASSERT_TRUE(WriteZip(pkg, healthy));
        HANDLE hLock = INVALID_HANDLE_VALUE;
        if (c.spoil == Spoil::Lock) {
            WriteFileBytes(Base(c.target), "old");
            // Opened without sharing, as a running program holds its files.
            hLock = CreateFileA(Base(c.target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(hLock, INVALID_HANDLE_VALUE);
        } else {
            std::string bytes = ReadFileBytes(pkg);
            if (c.spoil == Spoil::Crc)
                ASSERT_TRUE(PatchItemField(bytes, "res/a.dat", kLocalCrc, kCentralCrc, 0x12345678u));
            else  // the item's data ends before the size its records claim
                ASSERT_TRUE(PatchItemField(bytes, "core.zip", kLocalUncompressed, kCentralUncompressed,
                                           static_cast<unsigned>(nested.size() + 4096)));
            WriteFileBytes(pkg, bytes);
        }

        EXPECT_FALSE(InstallArchive(pkg));
        EXPECT_FALSE(FileExists(Base("ok.txt")));
        EXPECT_FALSE(FileExists(Base("last.txt")));
        if (hLock != INVALID_HANDLE_VALUE) {
            CloseHandle(hLock);
            EXPECT_EQ(ReadFileBytes(Base(c.target)), "old");
        } else {
            EXPECT_FALSE(FileExists(Base(c.target)));
        }

        ASSERT_TRUE(WriteZip(pkg, healthy));
        EXPECT_TRUE(InstallArchive(pkg));
        EXPECT_EQ(ReadFileBytes(Base("res\\a.dat")), std::string(5000, 'A'));
        EXPECT_EQ(ReadFileBytes(Base("lib\\core.dll")), "core v2");
        EXPECT_EQ(ReadFileBytes(Base("lib\\net.dll")), "net v2");
    }
}

TEST_F(InstallTest, RefusedNamesAndEmptyItemsAreNoFailure) {
    // Nothing that should be written is missing: the package is whole.
    EXPECT_TRUE(Install({{"../x1", "x"}, {"C:x2", "x"}, {"a/../../x3", "x"}, {"x4:stream", "x"},
                         {"empty.zip", ""}, {"dir.zip/", ""}, {"text.zip.txt", "no archive"},
                         {"... /x6", "x"}, {"../nul", "x"}, {"ok.txt", "ok"}}));
    EXPECT_EQ(ReadFileBytes(Base("ok.txt")), "ok");
}

// A device-named item stands for a file the vendor meant to ship into the
// client folder; Windows cannot hold it, so the package is not whole (it was
// recorded as installed with the file silently missing). The item is never
// written, nor is anything else of the package.
TEST_F(InstallTest, DeviceNamedItemFailsThePackage) {
    const char* names[] = {"con/x5.txt", "nul", "Aux.dat", "CONIN$", "com0.log", "con .txt",
                           "d/LPT3 .dat"};
    for (const char* name : names) {
        EXPECT_FALSE(Install({{"first.txt", "1"}, {name, "device"}, {"last.txt", "2"}})) << name;
        EXPECT_FALSE(FileExists(Base("first.txt"))) << name;
        EXPECT_FALSE(FileExists(Base("last.txt"))) << name;
    }
    // Inside a nested archive it fails the package the same way.
    EXPECT_FALSE(Install({{"core.zip", ZipBytes({{"a.txt", "a"}, {"prn.txt", "p"}})}}));
    EXPECT_FALSE(FileExists(Base("a.txt")));
}

TEST(InstallNames, SafeNameAndTargetTables) {
    struct Safe { const char* name; bool safe; } safe[] = {
        {"a.txt", true}, {"res/a.dat", true}, {"a..b/c", true}, {"../x", false}, {"/x", false},
        {"\\x", false}, {"C:x", false}, {"a/../../x", false}, {"a\\..\\x", false}, {"..", false}, {"", false},
        // Device names open the device wherever they stand, with any extension.
        {"nul", false}, {"NUL.txt", false}, {"con/x.txt", false}, {"d/aux.dat", false}, {"COM1", false},
        {"lpt9.log", false}, {"prn ", false}, {"conout$", false}, {"console.txt", true}, {"com10", true},
        {"lpt", true}, {"d/nul-not.txt", true}, {"CONIN$", false}, {"COM0", false}, {"lpt0.txt", false},
        {"con .txt", false}, {"d/Aux  .log", false}, {"x:stream", false}, {"... /x", false},
        {"a/./b", true}, {"conin", true}, {"C:\\x.txt", false}, {"a\\..\\..\\x.txt", false},
        {"x.txt:stream", false}, {".. /x.txt", false}, {"./x.txt", true}, {"...x", true}, {"v1.2/..x", true},
        // An 8.3 alias can name another file than it reads, the work folder included.
        {"AUTOUP~1/journal", false}, {"CLIENT~1.DLL", false}, {"res/DATA~12/x", false}, {"a~b.txt", true},
        {"x~/y", true}, {"~1", false},
    };
    for (const auto& c : safe) EXPECT_EQ(IsSafeItemName(c.name), c.safe) << c.name;
    // Which kind of refusal decides whether the package still counts as whole.
    EXPECT_EQ(ClassifyItemName("x/nul.txt"), ItemNameKind::kDeviceName);
    EXPECT_EQ(ClassifyItemName("../nul.txt"), ItemNameKind::kLeavesBaseFolder);
    EXPECT_EQ(ClassifyItemName("ok/name.txt"), ItemNameKind::kWritable);
    EXPECT_EQ(ClassifyItemName("KESTRO~1.EXE"), ItemNameKind::kShortNameAlias);
    EXPECT_EQ(ClassifyItemName("../KESTRO~1.EXE"), ItemNameKind::kLeavesBaseFolder);
    // Superscript digits count as digits, where the ANSI code page has them.
    for (const wchar_t* wide : {L"COM\u00B9", L"lpt\u00B3.txt"}) {
        char ansi[16] = {};
        BOOL bLossy = FALSE;
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, sizeof(ansi), nullptr,
                                &bLossy) > 0 && !bLossy) {
            EXPECT_FALSE(IsSafeItemName(ansi)) << ansi;
        }
    }
    struct Target { const char* stored; const char* target; } targets[] = {
        {"autoupdate.exe", "autoupdatecpy.exe"}, {"AUTOUPDATE.exe", "autoupdatecpy.exe"},
        {"bin/autoupdate.exe", "bin/autoupdate.exe"}, {"KESTROVA.EXE", "KESTROVA.EXE"},
        {"autoupdate.exe.bak", "autoupdate.exe.bak"},
    };
    for (const auto& c : targets) EXPECT_EQ(GetInstallTargetName(c.stored), c.target) << c.stored;
}
