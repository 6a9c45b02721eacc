// Item names on every ANSI code page. This program runs three times, under
// code page 1252 (Western), 950 (Big5, which lacks simplified characters)
// and 936 (GBK): see tests/install/CMakeLists.txt. Whatever the code page, a
// package's item lands under its own name, decoded once from the archive's
// encoding (UTF-8 under the item's UTF-8 flag, else the package code page,
// GBK), and every refused package names its item and the reason.
#include "install/Install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install/Transaction.h"
#include "service/Manifest.h"
#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"
#include "toolkit/Unzip.h"

namespace {

const char* const kMd5A = "0123456789abcdef0123456789abcdef";
const char* const kMd5B = "fedcba9876543210fedcba9876543210";

// 说明 ("notes", simplified: Big5 lacks both), 数据 ("data", simplified),
// 運 (GBK DF 5C: its second byte is the backslash), 𠀀 (U+20000, beyond the
// BMP: a surrogate pair in UTF-16).
const std::wstring kShuoMing = L"\u8bf4\u660e";
const std::wstring kShuJu = L"\u6570\u636e";
const std::wstring kYun = L"\u904b";
const std::wstring kBeyondBmp = L"\xD840\xDC00";
const std::string kShuoMingGbk = "\xCB\xB5\xC3\xF7";
const std::string kShuJuGbk = "\xCA\xFD\xBE\xDD";
const std::string kYunGbk = "\xDF\x5C";

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s, UINT nCodePage) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// Every file (with its bytes) and folder (ending in '\') below wstrDir, read
// with the wide calls: what is really on the disk.
using Tree = std::map<std::wstring, std::string>;
void ListTree(const std::wstring& wstrDir, const std::wstring& wstrRel, Tree& tree) {
    WIN32_FIND_DATAW fd = {};
    HANDLE h = FindFirstFileW((wstrDir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring rel = wstrRel.empty() ? name : wstrRel + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[rel + L"\\"] = "";
            ListTree(wstrDir + L"\\" + name, rel, tree);
        } else {
            std::string data;
            HANDLE hFile = CreateFileW((wstrDir + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            char buf[4096];
            DWORD dwRead = 0;
            while (hFile != INVALID_HANDLE_VALUE && ReadFile(hFile, buf, sizeof(buf), &dwRead, nullptr) && dwRead > 0)
                data.append(buf, dwRead);
            if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
            tree[rel] = data;
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::string Show(const Tree& tree) {
    std::string out;
    for (const auto& entry : tree) out += "  " + Utf8(entry.first) + " = \"" + entry.second + "\"\n";
    return out;
}

void WriteWide(const std::wstring& wstrPath, const std::string& data) {
    HANDLE h = CreateFileW(wstrPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(wstrPath);
    DWORD dw = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &dw, nullptr);
    CloseHandle(h);
}

}  // namespace

// The locale of the run gave the code page this run is for; otherwise every
// other test here would pass without showing anything.
TEST(InstallNames, RunsUnderTheIntendedCodePage) {
    const char* pszWanted = std::getenv("KESTROVA_EXPECT_ACP");
    ASSERT_NE(pszWanted, nullptr);
    EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(pszWanted)));
}

TEST(InstallNames, OneTableOfStoredNames) {
    struct Case {
        const char* what;
        std::string stored;
        bool bUtf8Flag;
        UINT nCodePage;
        bool bValid;
        std::wstring wanted;  // for an invalid name: what the message shows
    } cases[] = {
        {"UTF-8 under the flag", "res/" + Utf8(kShuoMing) + ".txt", true, 936, true, L"res/" + kShuoMing + L".txt"},
        {"the flag wins over the code page", Utf8(kShuJu), true, 1252, true, kShuJu},
        {"GBK without the flag", kShuJuGbk + "/" + kShuoMingGbk, false, 936, true, kShuJu + L"/" + kShuoMing},
        {"a GBK character with a 0x5C second byte", kYunGbk + "\\x", false, 936, true, kYun + L"\\x"},
        {"beyond the BMP: a surrogate pair", "a" + Utf8(kBeyondBmp) + ".txt", true, 936, true,
         L"a" + kBeyondBmp + L".txt"},
        {"another package code page", "caf\xE9", false, 1252, true, L"caf\u00e9"},
        {"a plain name", "lib/core.dll", false, 936, true, L"lib/core.dll"},
        {"bad UTF-8: a cut sequence", "bad\xC3(.txt", true, 936, false, L"bad\uFFFD(.txt"},
        {"bad UTF-8: an overlong slash", "a\xC0\xAF" "b", true, 936, false, L""},
        {"bad UTF-8: a surrogate written as UTF-8", "a\xED\xA0\x80", true, 936, false, L""},
        {"bad UTF-8: a stray continuation byte", "\x80x", true, 936, false, L""},
        {"GBK: a byte no character starts with", "bad\xFF.txt", false, 936, false, L""},
        {"GBK: a lead byte at the end", "bad\x81", false, 936, false, L""},
        {"GBK: a lead byte before a blank", "bad\x81 x", false, 936, false, L""},
        {"a zero byte", std::string("a\0b", 3), false, 936, false, L"a\uFFFDb"},
        {"a zero byte under the flag", std::string("a\0b", 3), true, 936, false, L"a\uFFFDb"},
    };
    for (const Case& c : cases) {
        std::wstring wstrName;
        EXPECT_EQ(DecodeZipItemName(c.stored, c.bUtf8Flag, c.nCodePage, wstrName), c.bValid) << c.what;
        if (c.bValid || !c.wanted.empty()) {
            EXPECT_EQ(wstrName, c.wanted) << c.what << ": " << Utf8(wstrName);
        }
        if (!c.bValid) {
            EXPECT_FALSE(wstrName.empty()) << c.what << ": a refused name must still show";
        }
    }
}

class InstallNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_strData = m_sandbox / "data";
        m_wstrData = Wide(m_strData, CP_ACP);
        CreateDirectoryA(m_strData.c_str(), nullptr);
        m_strPackage = m_sandbox / "package.zip";
    }
    Tree Installed() const {
        Tree tree;
        ListTree(m_wstrData, L"", tree);
        // The manifest and the updater's (empty) folder are not the package's.
        tree.erase(L"update.ini");
        tree.erase(L"autoupdate.work\\");
        return tree;
    }
    std::string Recorded(const std::string& strName) const {
        std::vector<ManifestEntry> entries;
        ReadManifest(m_strData + "\\update.ini", entries);
        for (const ManifestEntry& e : entries)
            if (e.strName == strName) return e.strMd5;
        return "(none)";
    }

    CTempDir m_sandbox;
    std::string m_strData, m_strPackage;
    std::wstring m_wstrData;
};

// A first installation of a package with UTF-8-flagged Chinese names and of
// one with GBK names without the flag (nested archives alike): every file
// under its own name, both packages recorded.
TEST_F(InstallNamesTest, ChineseNamesLandUnderTheirOwnNames) {
    const auto u = [](const std::wstring& w) { return Utf8(w); };
    const std::string strUtf8Pkg = m_sandbox / "utf8.zip", strGbkPkg = m_sandbox / "gbk.zip";
    ASSERT_TRUE(WriteZip(strUtf8Pkg,
                         {{"res/" + u(kShuoMing) + ".txt", "notes"},
                          {u(kShuJu) + "/", ""},
                          {u(kShuJu) + "/" + u(kShuoMing) + "2.txt", "notes 2"},
                          {"res/" + u(kBeyondBmp) + ".txt", "beyond"},
                          {"core.zip", ZipBytes({{"lib/" + u(kShuJu) + ".dll", "nested"}}, ZipNames::kUtf8Flag)}},
                         ZipNames::kUtf8Flag));
    ASSERT_TRUE(WriteZip(strGbkPkg, {{"gbk/" + kShuoMingGbk + ".txt", "gbk notes"},
                                     {"gbk/" + kShuJuGbk + "/" + kShuoMingGbk + "2.txt", "gbk notes 2"},
                                     {"gbk/" + kYunGbk + "/" + kYunGbk, "backslash byte"},
                                     {"more.zip", ZipBytes({{"gbk/lib/" + kShuJuGbk + ".dll", "gbk nested"}})}}));
    EXPECT_EQ(InstallPackageTransaction(strUtf8Pkg, m_strData, "names-utf8", kMd5A).outcome, InstallOutcome::kInstalled);
    EXPECT_EQ(InstallPackageTransaction(strGbkPkg, m_strData, "names-gbk", kMd5B).outcome, InstallOutcome::kInstalled);
    const Tree wanted = {
        {L"res\\", ""},
        {L"res\\" + kShuoMing + L".txt", "notes"},
        {L"res\\" + kBeyondBmp + L".txt", "beyond"},
        {kShuJu + L"\\", ""},
        {kShuJu + L"\\" + kShuoMing + L"2.txt", "notes 2"},
        {L"lib\\", ""},
        {L"lib\\" + kShuJu + L".dll", "nested"},
        {L"gbk\\", ""},
        {L"gbk\\" + kShuoMing + L".txt", "gbk notes"},
        {L"gbk\\" + kShuJu + L"\\", ""},
        {L"gbk\\" + kShuJu + L"\\" + kShuoMing + L"2.txt", "gbk notes 2"},
        {L"gbk\\" + kYun + L"\\", ""},
        {L"gbk\\" + kYun + L"\\" + kYun, "backslash byte"},
        {L"gbk\\lib\\", ""},
        {L"gbk\\lib\\" + kShuJu + L".dll", "gbk nested"},
    };
    const Tree installed = Installed();
    EXPECT_EQ(installed, wanted) << "installed:\n" << Show(installed);
    EXPECT_EQ(Recorded("names-utf8"), kMd5A);
    EXPECT_EQ(Recorded("names-gbk"), kMd5B);
}

// Every refusal says which item and why, in UTF-8 whatever the code page;
// a refusal of the archive as a whole names the archive. Nothing changes.
TEST_F(InstallNamesTest, EveryRefusalNamesItsItemAndReason) {
    const std::string strShuoMing = Utf8(kShuoMing);
    std::string crc = ZipBytes({{"ok.txt", "fine"}, {"res/" + strShuoMing + ".txt", "damaged"}}, ZipNames::kUtf8Flag);
    ASSERT_TRUE(PatchItemField(crc, "res/" + strShuoMing + ".txt", kLocalCrc, kCentralCrc, 0x12345678));
    std::string cutNested = ZipBytes({{"lib/a.dll", std::string(3000, 'a')}});
    struct Case {
        const char* what;
        std::string archive;  // the package's bytes
        InstallOutcome outcome;
        std::string item;     // UTF-8; empty: any name that starts with itemStart
        std::string itemStart;
        const char* reason;   // a part of the reason
        bool bFolderThere;    // the data folder has a folder named 说明 beforehand
        unsigned long long nFree;  // free bytes the volume reports; 0: as it is
    } cases[] = {
        {"a device name", ZipBytes({{"ok.txt", "1"}, {"x/CON.txt", "2"}}), InstallOutcome::kDamaged, "x/CON.txt", "",
         "device", false, 0},
        {"an 8.3 alias", ZipBytes({{"KESTRO~1.EXE", "x"}}), InstallOutcome::kDamaged, "KESTRO~1.EXE", "", "8.3", false, 0},
        {"bad UTF-8 under the flag", ZipBytes({{"ok.txt", "1"}, {"bad\xC3(.txt", "2"}}, ZipNames::kUtf8Flag),
         InstallOutcome::kDamaged, "bad\xEF\xBF\xBD(.txt", "", "not valid in its encoding", false, 0},
        {"bytes GBK does not map", ZipBytes({{"bad\xFF.txt", "2"}}), InstallOutcome::kDamaged, "", "bad",
         "not valid in its encoding", false, 0},
        {"a damaged item", crc, InstallOutcome::kDamaged, "res/" + strShuoMing + ".txt", "", "damaged item data",
         false, 0},
        {"a device name in a nested archive", ZipBytes({{"core.zip", ZipBytes({{"lib/" + strShuoMing, "1"},
                                                                              {"lib/aux", "2"}}, ZipNames::kUtf8Flag)}}),
         InstallOutcome::kDamaged, "lib/aux", "", "for a device (in core.zip)", false, 0},
        {"a nested archive cut short", ZipBytes({{"core.zip", cutNested}}), InstallOutcome::kDamaged, "core.zip", "",
         "damaged nested archive", false, 0},
        {"no archive at all", "no archive at all", InstallOutcome::kDamaged, "package.zip", "", "not a ZIP archive",
         false, 0},
        {"a file where a folder is", ZipBytes({{strShuoMing, "file"}}, ZipNames::kUtf8Flag), InstallOutcome::kDamaged,
         strShuoMing, "", "a file where a folder is installed", true, 0},
        {"an item in the updater's folder", ZipBytes({{"autoupdate.work/x.txt", "x"}}), InstallOutcome::kDamaged,
         "autoupdate.work\\x.txt", "", "the updater's own folder", false, 0},
        {"no room", ZipBytes({{strShuoMing, std::string(1000, 'x')}}, ZipNames::kUtf8Flag), InstallOutcome::kNoRoom,
         "package.zip", "", "room", false, 1},
    };
    // The nested archive claims more bytes than it holds.
    {
        std::string& bytes = cases[6].archive;
        ASSERT_TRUE(PatchItemField(bytes, "core.zip", kLocalUncompressed, kCentralUncompressed,
                                   static_cast<unsigned>(cutNested.size() + 4096)));
    }
    for (const Case& c : cases) {
        CTempDir::RemoveTree(m_strData);
        CreateDirectoryA(m_strData.c_str(), nullptr);
        if (c.bFolderThere) CreateDirectoryW((m_wstrData + L"\\" + kShuoMing).c_str(), nullptr);
        WriteFileBytes(m_strPackage, c.archive);
        TransactionOptions options;
        const unsigned long long nFree = c.nFree;
        if (nFree) options.freeSpace = [nFree](const std::string&) { return nFree; };
        const InstallReport report = InstallPackageTransaction(m_strPackage, m_strData, "names", kMd5A, options);
        EXPECT_EQ(report.outcome, c.outcome) << c.what << ": " << InstallOutcomeText(report.outcome);
        if (!c.item.empty()) {
            EXPECT_EQ(report.strRefusedItem, c.item) << c.what;
        } else {
            EXPECT_EQ(report.strRefusedItem.compare(0, c.itemStart.size(), c.itemStart), 0)
                << c.what << ": " << report.strRefusedItem;
        }
        EXPECT_NE(report.strReason.find(c.reason), std::string::npos) << c.what << ": " << report.strReason;
        // Nothing was written: the folder is as it was.
        const Tree left = Installed();
        const Tree before = c.bFolderThere ? Tree{{kShuoMing + L"\\", ""}} : Tree();
        EXPECT_EQ(left, before) << c.what << ":\n" << Show(left);
        EXPECT_EQ(Recorded("names"), "(none)") << c.what;
    }
}

// A run killed after any durable step of an upgrade whose items have
// Chinese names: the next start leaves all old or all new, under those
// names. The same holds for a journal an earlier updater wrote (version 1,
// its names in the ANSI code page), so a kill across an updater upgrade is
// recovered too.
TEST_F(InstallNamesTest, AKillLeavesAllOldOrAllNewUnderTheChineseNames) {
    const std::wstring wstrFolder = kShuJu;  // an installed folder with a non-ANSI name on 950 and 1252
    const Tree old = {{wstrFolder + L"\\", ""},
                      {wstrFolder + L"\\" + kShuoMing + L".txt", "old notes"},
                      {L"a" + kBeyondBmp + L".txt", "old beyond"}};
    const Tree fresh = {{wstrFolder + L"\\", ""},
                        {wstrFolder + L"\\" + kShuoMing + L".txt", "new notes"},
                        {wstrFolder + L"\\" + kYun + L"\\", ""},
                        {wstrFolder + L"\\" + kYun + L"\\" + kShuoMing, "added"},
                        {L"a" + kBeyondBmp + L".txt", "new beyond"}};
    ASSERT_TRUE(WriteZip(m_strPackage, {{Utf8(wstrFolder) + "/" + Utf8(kShuoMing) + ".txt", "new notes"},
                                        {Utf8(wstrFolder) + "/" + Utf8(kYun) + "/" + Utf8(kShuoMing), "added"},
                                        {"a" + Utf8(kBeyondBmp) + ".txt", "new beyond"}},
                         ZipNames::kUtf8Flag));
    const auto reset = [&]() {
        CTempDir::RemoveTree(m_strData);
        CreateDirectoryA(m_strData.c_str(), nullptr);
        CreateDirectoryW((m_wstrData + L"\\" + wstrFolder).c_str(), nullptr);
        WriteWide(m_wstrData + L"\\" + wstrFolder + L"\\" + kShuoMing + L".txt", "old notes");
        WriteWide(m_wstrData + L"\\a" + kBeyondBmp + L".txt", "old beyond");
        WriteManifestEntry(m_strData + "\\update.ini", "names", kMd5B);
    };
    bool bSawOld = false, bSawNew = false;
    for (int nStop = 1; nStop < 20; ++nStop) {
        reset();
        TransactionOptions options;
        options.nStopAfterStep = nStop;
        const InstallOutcome outcome = InstallPackageTransaction(m_strPackage, m_strData, "names", kMd5A, options).outcome;
        ASSERT_TRUE(outcome == InstallOutcome::kInterrupted || outcome == InstallOutcome::kInstalled)
            << "stop " << nStop << ": " << InstallOutcomeText(outcome);
        const bool bDone = outcome == InstallOutcome::kInstalled;
        RecoverInterruptedInstall(m_strData);
        const Tree now = Installed();
        const bool bNew = now == fresh && Recorded("names") == kMd5A;
        const bool bOld = now == old && Recorded("names") == kMd5B;
        EXPECT_TRUE(bNew || bOld) << "stop " << nStop << ":\n" << Show(now);
        bSawOld = bSawOld || bOld;
        bSawNew = bSawNew || bNew;
        if (bDone) break;
    }
    EXPECT_TRUE(bSawOld && bSawNew) << "the stop points never reached both sides";
}

// New journals keep item names as UTF-8 (names the ANSI code page lacks
// survive); an earlier updater's journal, its names in this machine's ANSI
// code page, is read as such and recovered.
TEST_F(InstallNamesTest, JournalsKeepNamesWholeAndOldOnesAreReadAsAnsi) {
    Journal journal;
    journal.strPackage = "names";
    journal.strMd5 = kMd5A;
    journal.strBackup = "backup";
    journal.vecEntries = {{true, Utf8(kShuJu), false},
                          {false, Utf8(kShuJu) + "\\" + Utf8(kShuoMing) + ".txt", true},
                          {false, "a" + Utf8(kBeyondBmp) + ".txt", false}};
    const std::string strText = FormatJournal(journal);
    EXPECT_NE(strText.find("\t" + Utf8(kShuJu) + "\\" + Utf8(kShuoMing) + ".txt\t1\n"), std::string::npos) << strText;
    Journal back;
    ASSERT_TRUE(ParseJournal(strText, back)) << strText;
    ASSERT_EQ(back.vecEntries.size(), journal.vecEntries.size());
    for (size_t i = 0; i < back.vecEntries.size(); ++i) {
        EXPECT_EQ(back.vecEntries[i].strPath, journal.vecEntries[i].strPath);
        EXPECT_EQ(back.vecEntries[i].bDir, journal.vecEntries[i].bDir);
        EXPECT_EQ(back.vecEntries[i].bHadOld, journal.vecEntries[i].bHadOld);
    }
    // Not valid UTF-8 in a new journal: damaged, not some other file.
    std::string strBad = strText;
    strBad.replace(strBad.find(Utf8(kBeyondBmp)), 4, "\xC3(");
    EXPECT_FALSE(ParseJournal(strBad, back));

    // An earlier updater's pending journal, with a name this code page holds
    // but ASCII does not: a kill across an updater upgrade.
    std::wstring wstrName;
    for (const std::wstring& candidate : {std::wstring(L"\u8aaa\u660e.txt"), std::wstring(L"caf\u00e9.txt")}) {
        BOOL bLost = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, candidate.c_str(), -1, nullptr, 0, nullptr,
                                          &bLost);
        if (n > 0 && !bLost) {
            wstrName = candidate;
            break;
        }
    }
    ASSERT_FALSE(wstrName.empty());
    int nAnsi = WideCharToMultiByte(CP_ACP, 0, wstrName.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string strAnsi(static_cast<size_t>(nAnsi), '\0');
    WideCharToMultiByte(CP_ACP, 0, wstrName.c_str(), -1, &strAnsi[0], nAnsi, nullptr, nullptr);
    strAnsi.resize(strAnsi.size() - 1);
    // The commit had moved the old file to the backup and the new one in.
    const std::wstring wstrWork = m_wstrData + L"\\autoupdate.work";
    CreateDirectoryW(wstrWork.c_str(), nullptr);
    CreateDirectoryW((wstrWork + L"\\backup").c_str(), nullptr);
    WriteWide(wstrWork + L"\\backup\\" + wstrName, "old");
    WriteWide(m_wstrData + L"\\" + wstrName, "new");
    WriteFileBytes(m_strData + "\\autoupdate.work\\journal",
                   "kestrova-journal 1\nstate\tpending\npackage\tnames\t" + std::string(kMd5A) +
                       "\nbackup\tbackup\nfile\t" + strAnsi + "\t1\nend\n");
    Journal old;
    ASSERT_TRUE(ParseJournal(ReadFileBytes(m_strData + "\\autoupdate.work\\journal"), old));
    ASSERT_EQ(old.vecEntries.size(), 1u);
    EXPECT_EQ(old.vecEntries[0].strPath, Utf8(wstrName));
    EXPECT_EQ(RecoverInterruptedInstall(m_strData), RecoveryOutcome::kRolledBack);
    EXPECT_EQ(Installed(), (Tree{{wstrName, "old"}}));
}
