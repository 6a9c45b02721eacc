// The client's watch after an upgrade: which exit codes are a failed first
// start, the watch of a real process, and the watch entries that let a
// failed start put a run's packages back.
#include "install/ClientWatch.h"
#include "install/OnWatch.h"

#include <gtest/gtest.h>

#include <map>

#include "install/PackageBase.h"
#include "local/Settings.h"
#include "service/Manifest.h"
#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"
#include "toolkit/Scoped.h"

namespace {

TEST(ClientWatch, ExitCodesOfACrashedOrUnloadableProcessAreAFailedStart) {
    const struct {
        DWORD dwCode;
        bool bFailed;
    } kCases[] = {
        {0xC0000005u, true},   // access violation
        {0xC0000135u, true},   // DLL not found
        {0xC0000139u, true},   // entry point not found
        {0xC000007Bu, true},   // bad image
        {0xC0000142u, true},   // DLL initialisation failed
        {0xC00000FDu, true},   // stack overflow
        {0xC0000374u, true},   // heap corruption
        {0xC0000409u, true},   // fail-fast
        {0xC0000000u, true},   // the range's ends
        {0xCFFFFFFFu, true},
        {0xC000013Au, false},  // ended by Ctrl+C
        {0u, false},           // closed by the user
        {1u, false},
        {0xFFFFFFFFu, false},  // -1
        {0x80000003u, false},  // a warning status (breakpoint), not an error
        {0xBFFFFFFFu, false},
        {0xD0000000u, false},
        {STILL_ACTIVE, false},
    };
    for (const auto& c : kCases) EXPECT_EQ(IsFailedStartCode(c.dwCode), c.bFailed) << std::hex << c.dwCode;
}

// The stand-in client, copied into a folder of its own with the files that
// make it misbehave.
class CStandIn {
public:
    CStandIn() {
        CopyFileA((GetModuleDir() + "\\..\\..\\tools\\Kestrova.exe").c_str(), Exe().c_str(), FALSE);
    }
    std::string Exe() const { return m_dir / "Kestrova.exe"; }
    void Put(const std::string& strName, const std::string& strText) { WriteFileBytes(m_dir / strName, strText); }
    // Started with SYNCHRONIZE and query access, as the updater starts it.
    CAutoHandle Start(const std::string& strArgs = "") {
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::string strLine = "\"" + Exe() + "\" " + strArgs;
        if (!CreateProcessA(Exe().c_str(), &strLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return CAutoHandle();
        CloseHandle(pi.hThread);
        return CAutoHandle(pi.hProcess);
    }

private:
    CTempDir m_dir;
};

TEST(ClientWatch, WatchesARealProcessToItsEndOrToTheWatchsEnd) {
    {
        SCOPED_TRACE("ends at once with a missing DLL's code");
        CStandIn client;
        client.Put("exit-code.txt", "C0000135");
        CAutoHandle h = client.Start();
        ASSERT_TRUE(h.IsValid());
        const WatchResult watch = WatchProcess(h.Get(), 30000);
        EXPECT_TRUE(watch.bEnded);
        EXPECT_EQ(watch.dwExitCode, 0xC0000135u);
        EXPECT_TRUE(watch.Failed());
        EXPECT_LT(watch.dwLivedMs, 30000u);
    }
    {
        SCOPED_TRACE("ends with a code of its own");
        CStandIn client;
        client.Put("exit-code.txt", "0");
        CAutoHandle h = client.Start();
        const WatchResult watch = WatchProcess(h.Get(), 30000);
        EXPECT_TRUE(watch.bEnded);
        EXPECT_FALSE(watch.Failed());
    }
    {
        SCOPED_TRACE("still running when the watch ends");
        CStandIn client;
        CAutoHandle h = client.Start("--stay 20");
        const WatchResult watch = WatchProcess(h.Get(), 300);
        EXPECT_FALSE(watch.bEnded);
        EXPECT_FALSE(watch.Failed());
        EXPECT_GE(watch.dwLivedMs, 300u);
        TerminateProcess(h.Get(), 0);
    }
}

using FileMap = std::map<std::string, std::string>;  // relative path -> bytes; "" absent

const char* const kOldCoreMd5 = "0123456789abcdef0123456789abcdef";
const char* const kNewCoreMd5 = "fedcba9876543210fedcba9876543210";
const char* const kPlugMd5 = "00112233445566778899aabbccddeeff";

// An upgrade of two packages on watch: "core" replaces installed files and
// its kept archive, "plug" is new to the folder.
class OnWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_strData = m_sandbox / "data";
        CreateDirectoryA(m_strData.c_str(), nullptr);
        CreateDirectoryA(GetWorkFolder(m_strData).c_str(), nullptr);
        WriteFileBytes(Data("a.txt"), "old a");
        WriteManifestEntry(Data("update.ini"), "core", kOldCoreMd5);
        CreateDirectoryA((GetWorkFolder(m_strData) + "\\base").c_str(), nullptr);
        WriteFileBytes(BasePathFor(GetWorkFolder(m_strData), "core"), "old core archive");
        ASSERT_TRUE(WriteZip(m_sandbox / "core.zip", {{"a.txt", "new a"}, {"res/b.dat", "new b"}}));
        ASSERT_TRUE(WriteZip(m_sandbox / "plug.zip", {{"plug/p.dll", "p"}}));
    }
    std::string Data(const std::string& rel) const { return m_strData + "\\" + rel; }
    std::string Recorded(const std::string& strName) const {
        std::vector<ManifestEntry> entries;
        ReadManifest(Data("update.ini"), entries);
        for (const ManifestEntry& e : entries)
            if (e.strName == strName) return e.strMd5;
        return "(none)";
    }
    FileMap Files() const {
        FileMap files;
        for (const char* rel : {"a.txt", "res\\b.dat", "plug\\p.dll"}) files[rel] = ReadFileBytes(Data(rel));
        files["base"] = ReadFileBytes(BasePathFor(GetWorkFolder(m_strData), "core"));
        files["plug base"] = ReadFileBytes(BasePathFor(GetWorkFolder(m_strData), "plug"));
        return files;
    }
    // Both packages installed on watch, as the download worker does it:
    // the entries in install order.
    std::vector<std::string> InstallBoth() {
        TransactionOptions options;
        options.bKeepOnWatch = true;
        std::vector<std::string> vecEntries;
        const InstallReport core = InstallPackageTransaction(m_sandbox / "core.zip", m_strData, "core", kNewCoreMd5, options);
        EXPECT_EQ(core.outcome, InstallOutcome::kInstalled);
        SetBaseAside(GetWorkFolder(m_strData), core.strWatchEntry, "core");
        WriteFileBytes(BasePathFor(GetWorkFolder(m_strData), "core"), "new core archive");
        const InstallReport plug = InstallPackageTransaction(m_sandbox / "plug.zip", m_strData, "plug", kPlugMd5, options);
        EXPECT_EQ(plug.outcome, InstallOutcome::kInstalled);
        SetBaseAside(GetWorkFolder(m_strData), plug.strWatchEntry, "plug");  // it had none
        WriteFileBytes(BasePathFor(GetWorkFolder(m_strData), "plug"), "new plug archive");
        vecEntries = {core.strWatchEntry, plug.strWatchEntry};
        EXPECT_FALSE(vecEntries[0].empty());
        EXPECT_FALSE(vecEntries[1].empty());
        return vecEntries;
    }
    const FileMap kBefore = {{"a.txt", "old a"}, {"res\\b.dat", ""}, {"plug\\p.dll", ""}, {"base", "old core archive"},
                             {"plug base", ""}};
    const FileMap kAfter = {{"a.txt", "new a"}, {"res\\b.dat", "new b"}, {"plug\\p.dll", "p"}, {"base", "new core archive"},
                            {"plug base", "new plug archive"}};

    CTempDir m_sandbox;
    std::string m_strData;
};

TEST_F(OnWatchTest, APassedWatchKeepsTheNewReleaseAndDropsTheBackups) {
    const std::vector<std::string> vecEntries = InstallBoth();
    EXPECT_EQ(Files(), kAfter);
    EXPECT_TRUE(FileExists(vecEntries[0] + "\\backup\\a.txt"));  // kept while watched
    EndWatch(m_strData);
    EXPECT_EQ(Files(), kAfter);
    EXPECT_EQ(Recorded("core"), kNewCoreMd5);
    EXPECT_FALSE(FileExists(GetWorkFolder(m_strData) + "\\watch"));
}

TEST_F(OnWatchTest, AFailedStartPutsEveryPackageBackAndHoldsThem) {
    const std::vector<std::string> vecEntries = InstallBoth();
    ASSERT_TRUE(BeginRollback(m_strData, {vecEntries[1], vecEntries[0]}));
    const RollbackReport report = FinishRollback(m_strData, TransactionOptions());
    EXPECT_TRUE(report.bDone);
    EXPECT_EQ(report.vecPackages, (std::vector<std::string>{"plug", "core"}));  // newest first
    EXPECT_EQ(Files(), kBefore);
    EXPECT_FALSE(FileExists(Data("plug")));
    EXPECT_EQ(Recorded("core"), kOldCoreMd5);
    EXPECT_EQ(Recorded("plug"), "(none)");
    EXPECT_FALSE(FileExists(GetWorkFolder(m_strData) + "\\watch"));
    const std::vector<HeldPackage> vecHeld = ReadHeldPackages(m_strData);
    EXPECT_TRUE(IsHeld(vecHeld, "core", kNewCoreMd5));
    EXPECT_TRUE(IsHeld(vecHeld, "PLUG", kPlugMd5));
    EXPECT_FALSE(IsHeld(vecHeld, "core", kOldCoreMd5));
    // The vendor's fix (another MD5) ends the hold of its name only.
    EXPECT_FALSE(EndHoldIfOther(m_strData, "core", kNewCoreMd5));
    EXPECT_TRUE(EndHoldIfOther(m_strData, "core", "99999999999999999999999999999999"));
    EXPECT_FALSE(IsHeld(ReadHeldPackages(m_strData), "core", kNewCoreMd5));
    EXPECT_TRUE(IsHeld(ReadHeldPackages(m_strData), "plug", kPlugMd5));
}

// A file held through the rollback's wait: the list stays, nothing is
// reported done, and the next start finishes it; a start after a watch
// the updater was ended in keeps the new release.
TEST_F(OnWatchTest, ARollbackThatMeetsAHeldFileIsFinishedByTheNextStart) {
    const std::vector<std::string> vecEntries = InstallBoth();
    TransactionOptions waits;
    waits.dwLockWaitMs = 200;
    ASSERT_TRUE(BeginRollback(m_strData, {vecEntries[1], vecEntries[0]}));
    {
        CAutoHandle hHeld(CreateFileA(Data("a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hHeld.IsValid());
        const RollbackReport report = FinishRollback(m_strData, waits);
        EXPECT_FALSE(report.bDone);
        EXPECT_EQ(report.vecPackages, std::vector<std::string>{"plug"});
        EXPECT_NE(report.strHeldItem.find("a.txt"), std::string::npos) << report.strHeldItem;
    }
    // Ended between the list and the hold: the start that finishes holds.
    DeleteFileA((GetWorkFolder(m_strData) + "\\held.txt").c_str());
    RollbackReport report;
    EXPECT_EQ(FinishWatchLeftover(m_strData, waits, report), WatchLeftover::kRolledBack);
    EXPECT_TRUE(IsHeld(ReadHeldPackages(m_strData), "core", kNewCoreMd5));
    EXPECT_EQ(report.vecPackages, std::vector<std::string>{"core"});
    EXPECT_EQ(Files(), kBefore);
    EXPECT_EQ(Recorded("core"), kOldCoreMd5);
    EXPECT_EQ(FinishWatchLeftover(m_strData, waits, report), WatchLeftover::kNone);

    InstallBoth();
    EXPECT_EQ(FinishWatchLeftover(m_strData, waits, report), WatchLeftover::kPassed);
    EXPECT_EQ(Files(), kAfter);
    EXPECT_FALSE(FileExists(GetWorkFolder(m_strData) + "\\watch"));
}

}  // namespace
