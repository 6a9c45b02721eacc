// Installing a package whole or not at all: staging, the journaled commit,
// held files, and the recovery of a run that was ended half way.
#include "install/Transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "install/CommitGuard.h"
#include "install/InstallLock.h"
#include "install/PackageCheck.h"
#include "toolkit/Scoped.h"
#include "service/Manifest.h"
#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"

namespace {

using FileMap = std::map<std::string, std::string>;  // relative path -> bytes; "" absent

const char* const kOldMd5 = "0123456789abcdef0123456789abcdef";
const char* const kNewMd5 = "fedcba9876543210fedcba9876543210";

// The installation before: two files; the package changes both, adds a file
// in a new folder and brings a new updater.
const FileMap kOld = {{"a.txt", "old a"}, {"res\\b.dat", "old b"}, {"res\\new\\c.txt", ""},
                      {"autoupdatecpy.exe", ""}};
const FileMap kNew = {{"a.txt", "new a"}, {"res\\b.dat", "new b"}, {"res\\new\\c.txt", "new c"},
                      {"autoupdatecpy.exe", "new updater"}};
const ZipItems kPackage = {{"a.txt", "new a"},
                           {"res/b.dat", "new b"},
                           {"more.zip", ZipBytes({{"res/new/c.txt", "new c"}})},
                           {"autoupdate.exe", "new updater"}};

class TransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_strData = m_sandbox / "data";
        m_strPackage = m_sandbox / "package.zip";
        ResetInstallation();
        ASSERT_TRUE(WriteZip(m_strPackage, kPackage));
    }
    void ResetInstallation() {
        CTempDir::RemoveTree(m_strData);
        CreateDirectoryA(m_strData.c_str(), nullptr);
        CreateDirectoryA(Data("res").c_str(), nullptr);
        WriteFileBytes(Data("a.txt"), "old a");
        WriteFileBytes(Data("res\\b.dat"), "old b");
        WriteManifestEntry(Data("update.ini"), "other", "11");
        WriteManifestEntry(Data("update.ini"), "core", kOldMd5);
    }
    std::string Data(const std::string& rel) const { return m_strData + "\\" + rel; }
    FileMap Installed() const {
        FileMap files;
        for (const auto& f : kNew) files[f.first] = ReadFileBytes(Data(f.first));
        return files;
    }
    std::string RecordedMd5(const std::string& strName) const {
        std::vector<ManifestEntry> entries;
        ReadManifest(Data("update.ini"), entries);
        for (const ManifestEntry& e : entries)
            if (e.strName == strName) return e.strMd5;
        return "(none)";
    }
    // The work folder holds nothing once a transaction or a recovery is over.
    void ExpectNoLeftovers() const {
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((GetWorkFolder(m_strData) + "\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return;
        do {
            const std::string name = fd.cFileName;
            EXPECT_TRUE(name == "." || name == "..") << "left in the work folder: " << name;
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    InstallReport Install(TransactionOptions options = TransactionOptions()) {
        return InstallPackageTransaction(m_strPackage, m_strData, "core", kNewMd5, options);
    }
    void ExpectUntouched() {
        EXPECT_EQ(Installed(), kOld);
        EXPECT_EQ(RecordedMd5("core"), kOldMd5);
        EXPECT_FALSE(FileExists(Data("res\\new")));
        ExpectNoLeftovers();
    }

    CTempDir m_sandbox;
    std::string m_strData;
    std::string m_strPackage;
};

// Holds a file open the way a virus scanner or a closing client can: no
// sharing at all (by default), so it can be neither read, renamed nor
// replaced.
class CHeldFile {
public:
    explicit CHeldFile(const std::string& strPath, DWORD dwShare = 0)
        : m_h(CreateFileA(strPath.c_str(), GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~CHeldFile() { Release(); }
    bool Held() const { return m_h != INVALID_HANDLE_VALUE; }
    void Release() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h;
};

}  // namespace

TEST_F(TransactionTest, InstallsWholeAndRecordsIt) {
    EXPECT_EQ(Install().outcome, InstallOutcome::kInstalled);
    EXPECT_EQ(Installed(), kNew);
    EXPECT_EQ(RecordedMd5("core"), kNewMd5);
    EXPECT_EQ(RecordedMd5("other"), "11");  // the rest of the manifest stays
    EXPECT_FALSE(FileExists(Data("more.zip")));
    ExpectNoLeftovers();
}

// A kill after any durable step of the commit, then the next start: the
// package is all old or all new, and the manifest says which.
// A package of a signed release records its release number in the same
// step: a kill never leaves the two records apart.
TEST_F(TransactionTest, EndedAfterAnyStepTheNextStartLeavesAllOldOrAllNew) {
    const InstalledRelease kOldRelease{6, "core_old.zip"}, kNewRelease{7, "core_new.zip"};
    for (const bool bSigned : {false, true}) {
        SCOPED_TRACE(bSigned ? "signed release" : "no release number");
        int nOld = 0, nNew = 0;
        for (int k = 1;; ++k) {
            SCOPED_TRACE("stopped after step " + std::to_string(k));
            ResetInstallation();
            CTempDir::RemoveTree(GetWorkFolder(m_strData));
            if (bSigned) {
                ASSERT_TRUE(WriteReleaseRecordAtomically(m_strData, "core", kOldRelease));
            }
            TransactionOptions options;
            options.nStopAfterStep = k;
            const InstalledRelease release = bSigned ? kNewRelease : InstalledRelease();
            if (InstallPackageTransaction(m_strPackage, m_strData, "core", kNewMd5, options, release).outcome !=
                InstallOutcome::kInterrupted) {
                // journal, 2 backups, 4 moves, mark, (release,) record: every step was tried
                EXPECT_GT(k, bSigned ? 9 : 8);
                break;
            }
            const RecoveryOutcome recovered = RecoverInterruptedInstall(m_strData);
            EXPECT_NE(recovered, RecoveryOutcome::kUnfinished);
            const FileMap files = Installed();
            const unsigned long long nRelease =
                FindInstalledRelease(ReadInstalledReleases(m_strData, TransactionOptions()).vecRecords, "core").nRelease;
            if (files == kNew) {
                ++nNew;
                EXPECT_EQ(RecordedMd5("core"), kNewMd5);
                EXPECT_EQ(nRelease, bSigned ? 7u : 0u);
            } else {
                ++nOld;
                EXPECT_EQ(files, kOld);
                EXPECT_EQ(RecordedMd5("core"), kOldMd5);
                EXPECT_EQ(nRelease, bSigned ? 6u : 0u);
                EXPECT_FALSE(FileExists(Data("res\\new"))) << "a folder the commit created stays";
            }
            EXPECT_EQ(RecordedMd5("other"), "11");
            if (!bSigned) ExpectNoLeftovers();
            // And the next run installs normally.
            EXPECT_EQ(InstallPackageTransaction(m_strPackage, m_strData, "core", kNewMd5, TransactionOptions(), release)
                          .outcome,
                      InstallOutcome::kInstalled);
            EXPECT_EQ(Installed(), kNew);
        }
        EXPECT_GT(nOld, 0);
        EXPECT_GT(nNew, 0);
    }
}

// Anything wrong with the package is found while staging: the installation
// stays exactly as it was.
TEST_F(TransactionTest, AnUnusablePackageChangesNothing) {
    std::string damaged;
    {
        CTempDir dir;
        WriteZip(dir / "p.zip", {{"a.txt", "new a"}, {"res/b.dat", "new b damaged"}});
        damaged = ReadFileBytes(dir / "p.zip");
        ASSERT_TRUE(PatchItemField(damaged, "res/b.dat", kLocalCrc, kCentralCrc, 0x12345678u));
    }
    struct Case {
        const char* what;
        std::string bytes;
        InstallOutcome outcome;
    } cases[] = {
        {"a damaged item over an installed file", damaged, InstallOutcome::kDamaged},
        {"a device name", ZipBytes({{"a.txt", "new a"}, {"res/aux.txt", "x"}}), InstallOutcome::kDamaged},
        {"no archive", "<html>gateway timeout</html>", InstallOutcome::kDamaged},
        {"an item in the updater's own folder", ZipBytes({{"a.txt", "new a"}, {"autoupdate.work/journal", "x"}}),
         InstallOutcome::kDamaged},
        {"a folder where a file is installed", ZipBytes({{"a.txt/x", "new"}}), InstallOutcome::kDamaged},
        {"a short-name alias of the updater's own folder",
         ZipBytes({{"a.txt", "new a"}, {"AUTOUP~1/journal", "x"}}), InstallOutcome::kDamaged},
        {"a short-name alias of an installed file", ZipBytes({{"a.txt", "new a"}, {"RES/B~1.DAT", "x"}}),
         InstallOutcome::kDamaged},
        // Moved aside as a backup, the folder would go with the backups.
        {"a file where a folder is installed", ZipBytes({{"a.txt", "new a"}, {"res", "a file"}}),
         InstallOutcome::kDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetInstallation();
        WriteFileBytes(m_strPackage, c.bytes);
        EXPECT_EQ(Install().outcome, c.outcome);
        ExpectUntouched();
    }
}

TEST_F(TransactionTest, ShortOfDiskSpaceChangesNothing) {
    // The package unpacks to 47 bytes; the nested archive's items are
    // checked once it is open.
    for (unsigned long long nFree : {1000ull, (4ull << 20) + 40}) {
        SCOPED_TRACE(nFree);
        ResetInstallation();
        TransactionOptions options;
        options.freeSpace = [nFree](const std::string&) { return nFree; };
        EXPECT_EQ(Install(options).outcome, InstallOutcome::kNoRoom);
        ExpectUntouched();
    }
    TransactionOptions roomy;
    roomy.freeSpace = [](const std::string&) { return 5ull << 20; };
    EXPECT_EQ(Install(roomy).outcome, InstallOutcome::kInstalled);
}

// A target held for the whole wait: what was already moved goes back, the
// package stays unrecorded and the holder is named where Windows can.
TEST_F(TransactionTest, AFileHeldThroughTheWaitUndoesTheCommit) {
    CHeldFile held(Data("res\\b.dat"));  // a.txt comes first and is moved before
    ASSERT_TRUE(held.Held());
    int nWaits = 0;
    TransactionOptions options;
    options.dwLockWaitMs = 400;
    options.onWaiting = [&nWaits]() { ++nWaits; };
    const InstallReport report = Install(options);
    EXPECT_EQ(report.outcome, InstallOutcome::kLocked);
    EXPECT_EQ(report.strBlockedFile, Data("res\\b.dat"));
    EXPECT_EQ(nWaits, 1);
    held.Release();
    ExpectUntouched();
}

TEST_F(TransactionTest, AFileReleasedWithinTheWaitIsReplaced) {
    CHeldFile held(Data("a.txt"));
    ASSERT_TRUE(held.Held());
    std::thread release([&held]() {
        Sleep(700);
        held.Release();
    });
    int nWaits = 0;
    TransactionOptions options;
    options.onWaiting = [&nWaits]() { ++nWaits; };
    EXPECT_EQ(Install(options).outcome, InstallOutcome::kInstalled);
    release.join();
    EXPECT_EQ(nWaits, 1);
    EXPECT_EQ(Installed(), kNew);
    EXPECT_EQ(RecordedMd5("core"), kNewMd5);
}

// A recovery that meets a held file keeps the journal for the next start,
// which then finishes the undoing.
TEST_F(TransactionTest, RecoveryBlockedByAHeldFileIsFinishedNextTime) {
    TransactionOptions options;
    options.nStopAfterStep = 3;  // journal, a.txt backed up, new a.txt in place
    ASSERT_EQ(Install(options).outcome, InstallOutcome::kInterrupted);
    ASSERT_EQ(ReadFileBytes(Data("a.txt")), "new a");
    {
        CHeldFile held(Data("a.txt"));
        ASSERT_TRUE(held.Held());
        TransactionOptions brief;
        brief.dwLockWaitMs = 200;
        EXPECT_EQ(RecoverInterruptedInstall(m_strData, brief), RecoveryOutcome::kUnfinished);
        EXPECT_TRUE(FileExists(GetWorkFolder(m_strData) + "\\journal"));
        EXPECT_EQ(Install().outcome, InstallOutcome::kFailed) << "a new commit waits for the old one";
    }
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledBack);
    ExpectUntouched();
}

TEST_F(TransactionTest, AnUnreadableJournalPutsEveryBackupBack) {
    // Cut, or far larger than any journal (a damaged disk).
    for (const std::string& strJournal :
         {std::string("kestrova-journal 1\nstate\tcompl"), std::string((16 << 20) + 1, 'x')}) {
        SCOPED_TRACE(strJournal.size());
        ResetInstallation();
        TransactionOptions options;
        options.nStopAfterStep = 5;  // both old files in the backup, the new a.txt in place
        ASSERT_EQ(Install(options).outcome, InstallOutcome::kInterrupted);
        WriteFileBytes(GetWorkFolder(m_strData) + "\\journal", strJournal);
        EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledBack);
        EXPECT_EQ(ReadFileBytes(Data("a.txt")), "old a");
        EXPECT_EQ(ReadFileBytes(Data("res\\b.dat")), "old b");
        EXPECT_EQ(RecordedMd5("core"), kOldMd5);
        ExpectNoLeftovers();
    }
}

// A power cut cannot be made here, so the flushes are watched: each staged
// file is on the disk before a journal names it (the commit only renames,
// and Windows may write a rename before the data it names), and the
// folders the commit changed before the journal says "complete". A staged
// file that cannot be flushed changes nothing.
TEST_F(TransactionTest, EveryFileIsOnTheDiskBeforeTheJournalCountsOnIt) {
    const std::string strJournal = GetWorkFolder(m_strData) + "\\journal";
    struct Flushed {
        std::string strPath;
        bool bFolder;
        std::string strJournalState;  // "none", "pending" or "complete" when it was flushed
    };
    std::vector<Flushed> vecFlushed;
    TransactionOptions options;
    options.flush = [&](const std::string& strPath, bool bFolder) {
        const std::string strText = FileExists(strJournal) ? ReadFileBytes(strJournal) : "";
        vecFlushed.push_back({strPath, bFolder,
                              strText.empty()                                          ? "none"
                              : strText.find("state\tcomplete") != std::string::npos ? "complete"
                                                                                       : "pending"});
        return true;
    };
    ASSERT_EQ(Install(options).outcome, InstallOutcome::kInstalled);
    const auto state = [&](const std::string& strPath, bool bFolder) {
        for (const Flushed& f : vecFlushed)
            if (f.strPath == strPath && f.bFolder == bFolder) return f.strJournalState;
        return std::string("never");
    };
    const std::string strStage = GetWorkFolder(m_strData) + "\\stage\\";
    for (const auto& file : kNew) EXPECT_EQ(state(strStage + file.first, false), "none") << file.first;
    for (const std::string& strFolder : {m_strData, Data("res"), Data("res\\new")})
        EXPECT_EQ(state(strFolder, true), "pending") << strFolder;

    ResetInstallation();
    options.flush = [](const std::string& strPath, bool bFolder) {
        return bFolder || strPath.find("b.dat") == std::string::npos;
    };
    EXPECT_EQ(Install(options).outcome, InstallOutcome::kFailed);
    ExpectUntouched();
}

// update.ini held by another program at the record step: the files are
// new but the package is not reported installed; the complete journal
// stays and the next start writes the record.
TEST_F(TransactionTest, ARecordThatCannotBeWrittenIsWrittenByTheNextStart) {
    {
        CHeldFile held(Data("update.ini"));
        ASSERT_TRUE(held.Held());
        EXPECT_EQ(Install().outcome, InstallOutcome::kUnrecorded);
        EXPECT_EQ(Installed(), kNew);
        EXPECT_NE(ReadFileBytes(GetWorkFolder(m_strData) + "\\journal").find("state\tcomplete"), std::string::npos);
    }
    EXPECT_EQ(RecordedMd5("core"), kOldMd5);
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledForward);
    EXPECT_EQ(Installed(), kNew);
    EXPECT_EQ(RecordedMd5("core"), kNewMd5);
    ExpectNoLeftovers();
}

// A manifest record that did not reach update.ini's working copy (a write
// that failed, perhaps cutting the copy as a full disk does, or one that
// claims success without the record) never replaces update.ini: the package
// is unrecorded, the manifest as it was, and the next start writes it.
TEST_F(TransactionTest, AManifestRecordThatDidNotReachTheCopyIsUnrecordedAndTheManifestStays) {
    using Write = std::function<bool(const std::string&, const std::string&, const std::string&)>;
    const std::pair<const char*, Write> cases[] = {
        {"the write fails after cutting the copy",
         [](const std::string& strCopy, const std::string&, const std::string&) {
             WriteFileBytes(strCopy, "");
             return false;
         }},
        {"the write says it succeeded, the record is not there",
         [](const std::string&, const std::string&, const std::string&) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ResetInstallation();
        const std::string strBefore = ReadFileBytes(Data("update.ini"));
        TransactionOptions options;
        options.writeManifestEntry = c.second;
        EXPECT_EQ(Install(options).outcome, InstallOutcome::kUnrecorded);
        EXPECT_EQ(ReadFileBytes(Data("update.ini")), strBefore);
        EXPECT_EQ(Installed(), kNew);
        EXPECT_NE(ReadFileBytes(GetWorkFolder(m_strData) + "\\journal").find("state\tcomplete"), std::string::npos);
        EXPECT_FALSE(WriteManifestEntryAtomically(m_strData, "core", kNewMd5, options));
        WIN32_FIND_DATAA fd;
        HANDLE hCopy = FindFirstFileA((GetWorkFolder(m_strData) + "\\update.ini.*").c_str(), &fd);
        EXPECT_EQ(hCopy, INVALID_HANDLE_VALUE) << "a copy is left: " << fd.cFileName;
        if (hCopy != INVALID_HANDLE_VALUE) FindClose(hCopy);
        EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledForward);
        EXPECT_EQ(RecordedMd5("core"), kNewMd5);
        EXPECT_EQ(RecordedMd5("other"), "11");
        ExpectNoLeftovers();
    }
}

// releases.txt as a run finds it: missing, whole, damaged, or held by
// another program (a sync tool, a scanner), which is waited for like any
// held file and, held through the wait, tells nothing.
TEST_F(TransactionTest, ReleaseNumbersAreMissingWholeDamagedOrHeld) {
    const std::string strReleases = GetWorkFolder(m_strData) + "\\releases.txt";
    const std::string strWhole = "kestrova-releases 1\ncore\t8\tcore_c.zip\nui\t9\tui_b.zip\nend\n";
    CreateDirectoryA(GetWorkFolder(m_strData).c_str(), nullptr);
    struct Case {
        const char* what;
        const char* text;  // nullptr: no file
        int nHoldMs;       // 0: not held, -1: held through the wait, else released after so long
        ReleasesRead state;
        unsigned long long floor;
        int nWaits;
    } cases[] = {
        {"no file", nullptr, 0, ReleasesRead::kMissing, 0, 0},
        {"whole", strWhole.c_str(), 0, ReleasesRead::kRead, 9, 0},
        {"cut within its last record", "kestrova-releases 1\ncore\t8\tcore_c.zip\nui\t9", 0, ReleasesRead::kDamaged, 8, 0},
        {"held through the wait", strWhole.c_str(), -1, ReleasesRead::kUnreadable, 0, 1},
        {"released within the wait", strWhole.c_str(), 300, ReleasesRead::kRead, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(strReleases.c_str());
        if (c.text != nullptr) WriteFileBytes(strReleases, c.text);
        CHeldFile held(strReleases);
        if (c.nHoldMs == 0) held.Release();
        std::thread release;
        if (c.nHoldMs > 0) release = std::thread([&held, &c]() {
            Sleep(static_cast<DWORD>(c.nHoldMs));
            held.Release();
        });
        int nWaits = 0;
        TransactionOptions waits;
        waits.dwLockWaitMs = c.nHoldMs > 0 ? 10000 : 300;
        waits.onWaiting = [&nWaits]() { ++nWaits; };
        const InstalledReleases read = ReadInstalledReleases(m_strData, waits);
        if (release.joinable()) release.join();
        held.Release();
        EXPECT_EQ(static_cast<int>(read.state), static_cast<int>(c.state));
        EXPECT_EQ(read.nFloor, c.floor);
        EXPECT_EQ(nWaits, c.nWaits);
    }
}

// The record step rewrites releases.txt whole, so it reads it again first:
// held by another program through the wait, the file is left exactly as it
// was (whatever the holder lets others do with it) and the package is
// unrecorded; the next start records it beside the other packages' numbers.
// A damaged file is written whole from what it still told.
TEST_F(TransactionTest, OtherPackagesNumbersSurviveAHeldOrDamagedReleasesFile) {
    const std::string strReleases = GetWorkFolder(m_strData) + "\\releases.txt";
    const std::string strBefore = "kestrova-releases 1\nui\t9\tui_b.zip\nend\n";
    const InstalledRelease release{9, "core_new.zip"};
    const auto expectBoth = [&]() {
        const InstalledReleases read = ReadInstalledReleases(m_strData, TransactionOptions());
        EXPECT_EQ(read.state, ReleasesRead::kRead);
        EXPECT_EQ(FindInstalledRelease(read.vecRecords, "ui").nRelease, 9u);
        EXPECT_EQ(FindInstalledRelease(read.vecRecords, "core").strFile, "core_new.zip");
        EXPECT_EQ(read.nFloor, 9u);
    };
    // Sharing nothing, or only deletion: then a rename over it would work.
    for (const DWORD dwShare : {DWORD(0), DWORD(FILE_SHARE_DELETE)}) {
        SCOPED_TRACE(dwShare == 0 ? "sharing nothing" : "sharing deletion");
        ResetInstallation();
        CTempDir::RemoveTree(GetWorkFolder(m_strData));
        CreateDirectoryA(GetWorkFolder(m_strData).c_str(), nullptr);
        WriteFileBytes(strReleases, strBefore);
        {
            CHeldFile held(strReleases, dwShare);
            ASSERT_TRUE(held.Held());
            TransactionOptions options;
            options.dwLockWaitMs = 300;
            EXPECT_EQ(InstallPackageTransaction(m_strPackage, m_strData, "core", kNewMd5, options, release).outcome,
                      InstallOutcome::kUnrecorded);
            EXPECT_FALSE(WriteReleaseRecordAtomically(m_strData, "core", release, options));
        }
        EXPECT_EQ(ReadFileBytes(strReleases), strBefore);
        EXPECT_EQ(RecordedMd5("core"), kOldMd5);
        EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledForward);
        expectBoth();
    }
    SCOPED_TRACE("damaged");
    ResetInstallation();
    CreateDirectoryA(GetWorkFolder(m_strData).c_str(), nullptr);
    WriteFileBytes(strReleases, strBefore.substr(0, strBefore.size() - 3));
    ASSERT_EQ(ReadInstalledReleases(m_strData, TransactionOptions()).state, ReleasesRead::kDamaged);
    EXPECT_EQ(InstallPackageTransaction(m_strPackage, m_strData, "core", kNewMd5, TransactionOptions(), release).outcome,
              InstallOutcome::kInstalled);
    expectBoth();
}

// A journal that could not be opened says nothing about the files: all
// stays for the next start. One that was read and is damaged restores the
// backups, but never under a record that already names the new package.
TEST_F(TransactionTest, AnUnopenedJournalChangesNothingAndADamagedOneKeepsARecordedPackage) {
    const std::string strJournal = GetWorkFolder(m_strData) + "\\journal";
    TransactionOptions options;
    options.nStopAfterStep = 5;  // both old files in the backup, the new a.txt in place
    ASSERT_EQ(Install(options).outcome, InstallOutcome::kInterrupted);
    const FileMap mixed = Installed();
    ASSERT_EQ(mixed, (FileMap{{"a.txt", "new a"}, {"res\\b.dat", ""}, {"res\\new\\c.txt", ""},
                              {"autoupdatecpy.exe", "new updater"}}))
        << "a tree of old and new files, the old b.dat in the backup";
    {
        CHeldFile held(strJournal);
        ASSERT_TRUE(held.Held());
        int nWaits = 0;
        TransactionOptions brief;
        brief.dwLockWaitMs = 300;
        brief.onWaiting = [&nWaits]() { ++nWaits; };
        EXPECT_EQ(RecoverInterruptedInstall(m_strData, brief), RecoveryOutcome::kUnfinished);
        EXPECT_EQ(nWaits, 1);
        EXPECT_EQ(Installed(), mixed);
    }
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledBack);
    ExpectUntouched();

    // Killed after the record, before the journal went; then the journal
    // is damaged (its entries lost, its package line whole).
    options.nStopAfterStep = 9;  // journal, 2 backups, 4 moves, mark, record
    ASSERT_EQ(Install(options).outcome, InstallOutcome::kInterrupted);
    ASSERT_EQ(RecordedMd5("core"), kNewMd5);
    const std::string strText = ReadFileBytes(strJournal);
    WriteFileBytes(strJournal, strText.substr(0, strText.find("file\t")));
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledForward);
    EXPECT_EQ(Installed(), kNew);
    EXPECT_EQ(RecordedMd5("core"), kNewMd5);
    ExpectNoLeftovers();
}

// The recovery reads a journal of at most kMaxJournalBytes; a longer one is
// damaged and puts every backup back, even after a complete commit. So no
// install may write one: a pending journal that the mark would push one
// byte past the limit is refused before anything changes, and one that
// fits in both states is read back and rolled forward.
TEST_F(TransactionTest, NoJournalIsWrittenThatTheRecoveryWouldCallDamaged) {
    Journal journal;
    journal.strPackage = "core";
    journal.strMd5 = kNewMd5;
    journal.strBackup = "backup";
    const size_t nHead = FormatJournal(journal).size();
    const size_t nLine = 250;  // "file\t<path>\t0\n"
    const size_t nOver = 8;    // what a line adds besides its path
    JournalEntry entry;
    for (size_t n = 0; nHead + (journal.vecEntries.size() + 2) * nLine <= kMaxJournalBytes; ++n) {
        entry.strPath = "f" + std::to_string(n) + "\\" + std::string(nLine - nOver - 8, 'x');
        entry.strPath.resize(nLine - nOver, 'x');
        journal.vecEntries.push_back(entry);
    }
    // The last line makes the pending journal exactly the limit long.
    entry.strPath = "last\\" + std::string(kMaxJournalBytes - nHead - journal.vecEntries.size() * nLine - nOver - 5, 'y');
    journal.vecEntries.push_back(entry);
    ASSERT_EQ(FormatJournal(journal).size(), kMaxJournalBytes);
    EXPECT_FALSE(JournalFits(journal)) << "marked complete, it is one byte too long";
    journal.bComplete = true;
    EXPECT_FALSE(JournalFits(journal));

    // What the recovery makes of that complete journal: damaged.
    const std::string strJournal = GetWorkFolder(m_strData) + "\\journal";
    CreateDirectoryA(GetWorkFolder(m_strData).c_str(), nullptr);
    WriteFileBytes(strJournal, FormatJournal(journal));
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledBack);
    EXPECT_EQ(RecordedMd5("core"), kOldMd5);

    // One byte less fits in both states, and is read back whole.
    journal.vecEntries.back().strPath.pop_back();
    EXPECT_TRUE(JournalFits(journal));
    ASSERT_EQ(FormatJournal(journal).size(), kMaxJournalBytes);
    WriteFileBytes(strJournal, FormatJournal(journal));
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledForward);
    EXPECT_EQ(RecordedMd5("core"), kNewMd5);
    ExpectNoLeftovers();
}

// Closing the window ends a held file's wait at once (every wait notices a
// close within a tenth of a second): the commit is undone instead of
// waiting out its 10 s. The bound asked for is generous against that tenth,
// and far below the wait a close that went unnoticed would cost.
TEST_F(TransactionTest, ClosingTheWindowEndsAHeldFilesWait) {
    CHeldFile held(Data("res\\b.dat"));
    ASSERT_TRUE(held.Held());
    std::atomic<bool> bClosed{false};
    std::atomic<bool> bWaiting{false};
    std::atomic<ULONGLONG> ullClosed{0};
    TransactionOptions options;
    options.dwLockWaitMs = 10000;
    options.pCancel = &bClosed;
    options.onWaiting = [&bWaiting]() { bWaiting = true; };
    std::thread close([&]() {
        // Closed while the wait is under way, not before it began.
        for (int i = 0; i < 1000 && !bWaiting; ++i) Sleep(10);
        Sleep(300);
        ullClosed = GetTickCount64();
        bClosed = true;
    });
    const InstallReport report = Install(options);
    const ULONGLONG ullReturned = GetTickCount64();
    close.join();
    EXPECT_TRUE(bWaiting);
    EXPECT_EQ(report.outcome, InstallOutcome::kLocked);
    EXPECT_LT(ullReturned - ullClosed, 2000u) << "the wait went on after the close";
    held.Release();
    ExpectUntouched();
}

// Two updaters on one data folder (a roaming AppData, two sessions): the
// lock is held by one process at a time; the other waits for it and, when
// it stays held, gets none. A killed holder leaves no lock behind.
TEST(InstallLock, OneUpdaterPerDataFolderAcrossProcesses) {
    CTempDir sandbox;
    const std::string strData = sandbox / "data";
    CreateDirectoryA(strData.c_str(), nullptr);
    const std::string strFlag = sandbox / "holding";
    char szExe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szExe, MAX_PATH);
    std::string strHelper = szExe;
    strHelper = strHelper.substr(0, strHelper.find_last_of("\\/") + 1) + "install_lock_helper.exe";
    const auto start = [&](const std::string& strArgs) {
        std::string strCmd = "\"" + strHelper + "\" " + strArgs;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return CAutoHandle();
        CloseHandle(pi.hThread);
        return CAutoHandle(pi.hProcess);
    };
    const auto exitCode = [](const CAutoHandle& h) {
        DWORD dw = 99;
        if (WaitForSingleObject(h.Get(), 60000) == WAIT_OBJECT_0) GetExitCodeProcess(h.Get(), &dw);
        return dw;
    };
    const auto startHolder = [&]() {
        DeleteFileA(strFlag.c_str());
        CAutoHandle h = start("hold \"" + strData + "\" \"" + strFlag + "\"");
        for (int i = 0; i < 600 && !FileExists(strFlag) && WaitForSingleObject(h.Get(), 0) == WAIT_TIMEOUT; ++i)
            Sleep(100);
        return h;
    };

    CAutoHandle holder = startHolder();
    ASSERT_TRUE(FileExists(strFlag)) << "the other process did not take the lock";
    int nWaits = 0;
    CInstallLock busy = CInstallLock::Acquire(strData, 500, [&nWaits]() { ++nWaits; }, nullptr);
    EXPECT_EQ(busy.GetState(), CInstallLock::State::kBusy);
    EXPECT_EQ(nWaits, 1);
    // It lets go within this one's wait.
    std::thread letGo([&]() {
        Sleep(300);
        DeleteFileA(strFlag.c_str());
    });
    CInstallLock mine = CInstallLock::Acquire(strData, 30000, nullptr, nullptr);
    letGo.join();
    EXPECT_TRUE(mine.Held());
    EXPECT_EQ(exitCode(holder), 0u);

    EXPECT_EQ(exitCode(start("take \"" + strData + "\" 300")), 1u) << "another process took a held lock";
    mine.Release();
    EXPECT_EQ(exitCode(start("take \"" + strData + "\" 0")), 0u);

    CAutoHandle killed = startHolder();
    ASSERT_TRUE(FileExists(strFlag));
    TerminateProcess(killed.Get(), 9);
    WaitForSingleObject(killed.Get(), 10000);
    EXPECT_TRUE(CInstallLock::Acquire(strData, 5000, nullptr, nullptr).Held());
}

// A lock file being deleted while another program (a scanner) still has it
// open answers "access denied": it is held, and waited for, never taken for
// a folder without a lock. A work folder that cannot exist is no lock at
// all, at once.
TEST(InstallLock, LockFileBeingDeletedCountsAsHeld) {
    CTempDir sandbox;
    const std::string strData = sandbox / "data";
    CreateDirectoryA(strData.c_str(), nullptr);
    CreateDirectoryA(GetWorkFolder(strData).c_str(), nullptr);
    const std::string strLock = GetWorkFolder(strData) + "\\" + kInstallLockName;
    CAutoHandle scanner(CreateFileA(strLock.c_str(), GENERIC_READ | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(scanner.IsValid());
    ASSERT_TRUE(DeleteFileA(strLock.c_str()));  // pending until the scanner lets go
    int nWaits = 0;
    CInstallLock busy = CInstallLock::Acquire(strData, 300, [&nWaits]() { ++nWaits; }, nullptr);
    EXPECT_EQ(busy.GetState(), CInstallLock::State::kBusy);
    EXPECT_EQ(nWaits, 1);
    scanner.Reset();
    EXPECT_TRUE(CInstallLock::Acquire(strData, 300, nullptr, nullptr).Held());

    const std::string strBlocked = sandbox / "blocked";
    CreateDirectoryA(strBlocked.c_str(), nullptr);
    WriteFileBytes(GetWorkFolder(strBlocked), "a file where the work folder belongs");
    nWaits = 0;
    CInstallLock none = CInstallLock::Acquire(strBlocked, 5000, [&nWaits]() { ++nWaits; }, nullptr);
    EXPECT_EQ(none.GetState(), CInstallLock::State::kUnavailable);
    EXPECT_NE(none.GetError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(nWaits, 0) << "nothing to wait for";
}

TEST(Journal, ReadsWhatItWritesAndRefusesTheRest) {
    Journal journal;
    journal.bComplete = true;
    journal.strPackage = "core";
    journal.strMd5 = kNewMd5;
    journal.strBackup = "backup2";
    journal.vecEntries = {{true, "res\\new", false}, {false, "res\\new\\c.txt", false}, {false, "a.txt", true}};
    const std::string text = FormatJournal(journal);
    Journal read;
    ASSERT_TRUE(ParseJournal(text, read));
    EXPECT_EQ(FormatJournal(read), text);
    EXPECT_TRUE(read.bComplete);
    ASSERT_EQ(read.vecEntries.size(), 3u);
    EXPECT_TRUE(read.vecEntries[2].bHadOld);

    const std::pair<std::string, std::string> spoiled[] = {
        {"cut before its end", text.substr(0, text.size() - 4)},
        {"empty", ""},
        {"another header", "kestrova-journal 3" + text.substr(text.find('\n'))},
        {"a path that leaves the folder", text.substr(0, text.find("file\ta.txt")) + "file\t..\\x\t1\nend\n"},
        {"a backup folder elsewhere", text.substr(0, text.find("backup\t")) + "backup\t..\\x" +
                                          text.substr(text.find("\n", text.find("backup\t")))},
        {"an unknown line", text.substr(0, text.find("end")) + "move\ta\tb\nend\n"},
    };
    for (const auto& s : spoiled) EXPECT_FALSE(ParseJournal(s.second, read)) << s.first;

    // A signed package's journal carries its release number.
    journal.release = {42, "core_" + std::string(kNewMd5) + ".zip"};
    const std::string signedText = FormatJournal(journal);
    ASSERT_TRUE(ParseJournal(signedText, read));
    EXPECT_EQ(read.release.nRelease, 42u);
    EXPECT_EQ(read.release.strFile, journal.release.strFile);
    EXPECT_EQ(read.vecEntries.size(), 3u);
    const size_t nAt = signedText.find("release\t42");
    for (const char* number : {"0", "4x", "", "123456789012345678901"})
        EXPECT_FALSE(ParseJournal(signedText.substr(0, nAt) + "release\t" + number + signedText.substr(nAt + 10), read))
            << number;
}

TEST(CommitGuard, AnEndingProcessWaitsForTheCommitAndStartsNoOther) {
    ASSERT_TRUE(commitguard::TryEnter());
    EXPECT_TRUE(commitguard::Active());
    bool bLeft = false;
    std::thread commit([&bLeft]() {
        Sleep(300);
        bLeft = true;
        commitguard::Leave();
    });
    commitguard::CloseForExit();
    EXPECT_TRUE(bLeft) << "the process went on before the commit was over";
    commit.join();
    EXPECT_FALSE(commitguard::TryEnter());
    EXPECT_FALSE(commitguard::CScope().Entered());
    EXPECT_FALSE(commitguard::Active());
    commitguard::ReopenForTests();
}

TEST(PackageCheck, TheBytesMustBeThoseTheNameAndTheServerAnnounced) {
    const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
    struct Case {
        const char* what;
        std::string named;
        long long announced;
        unsigned long long received, onDisk;
        bool ok;
    } cases[] = {
        {"all agree", md5, 10, 10, 10, true},
        {"the name in upper case", "9E107D9D372BB6826BD81D3542A419D6", 10, 10, 10, true},
        {"no length announced", md5, -1, 10, 10, true},
        {"other bytes", "0e107d9d372bb6826bd81d3542a419d6", 10, 10, 10, false},
        {"fewer bytes than announced", md5, 11, 10, 10, false},
        {"the file holds less", md5, 10, 10, 9, false},
        {"no MD5 in the name", "1_2", 10, 10, 10, false},
        {"an MD5 cut short", md5.substr(1), 10, 10, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DownloadMatchesName(c.named, md5, c.announced, c.received, c.onDisk), c.ok) << c.what;
}
