// Installing packages whose item names are GBK text, on a system whose ANSI
// code page is GBK (936). Many GBK characters have 0x5C, the backslash, as
// their second byte: 運 is DF 5C. A name such as 說明運 must not be taken for
// a folder, and no character may be split at that byte. The test runs under
// a Chinese locale; if the code page is not 936 the environment is wrong and
// the test fails rather than passing vacuously.
#include "install/Install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "install/Transaction.h"
#include "tests/TestUtil.h"
#include "tests/ZipBuilder.h"
#include "toolkit/Unzip.h"

namespace {

// GBK bytes of the names (archivers on a Chinese system store names in the
// system code page without the UTF-8 flag).
const std::string kYun = "\xDF\x5C";                      // 運
const std::string kNotes = "\xD5\x66\xC3\xF7" + kYun;      // 說明運
const std::wstring kYunW = L"\u904B";
const std::wstring kNotesW = L"\u8AAA\u660E\u904B";

// Every file and folder below strDir, as paths relative to it, in UTF-16:
// what is really on the disk, whatever the ANSI code page makes of it.
void ListTree(const std::wstring& strDir, const std::wstring& strRel, std::set<std::wstring>& entries) {
    WIN32_FIND_DATAW fd = {};
    HANDLE h = FindFirstFileW((strDir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring rel = strRel.empty() ? name : strRel + L"\\" + name;
        const bool bFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.insert(rel + (bFolder ? L"\\" : L""));
        if (bFolder) ListTree(strDir + L"\\" + name, rel, entries);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::wstring Wide(const std::string& strAnsi) {
    const int n = MultiByteToWideChar(CP_ACP, 0, strAnsi.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, strAnsi.c_str(), -1, &out[0], n);
    out.resize(out.size() - 1);
    return out;
}

std::string Utf8(const std::wstring& str) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace

TEST(InstallGbk, SystemCodePageIs936) { ASSERT_EQ(GetACP(), 936u); }

TEST(InstallGbk, NamesEndingInA5CCharacterInstallInPlace) {
    ASSERT_EQ(GetACP(), 936u);
    CTempDir sandbox;
    // The data folder's own name ends in such a character too, as it can
    // when the user's profile folder is named in Chinese.
    const std::string strBase = sandbox / kYun;
    ASSERT_TRUE(CreateDirectoryA(strBase.c_str(), nullptr));
    const std::string pkg = sandbox / "temp.zip";
    ASSERT_TRUE(WriteZip(pkg, {{kNotes, "root notes"},                   // root file, no extension
                               {kYun + "/", ""},                         // folder item
                               {kYun + "/" + kNotes, "notes in folder"},  // file in that folder
                               {"data/" + kNotes, "data notes"},
                               {"core.zip", ZipBytes({{"lib/" + kYun, "nested"}})}}));
    EXPECT_EQ(InstallPackageTransaction(pkg, strBase, "", "").outcome, InstallOutcome::kInstalled);
    // The updater's work folder is left empty; what stays is the package's.
    EXPECT_TRUE(RemoveDirectoryA(GetWorkFolder(strBase).c_str()));

    EXPECT_EQ(ReadFileBytes(strBase + "\\" + kNotes), "root notes");
    EXPECT_EQ(ReadFileBytes(strBase + "\\" + kYun + "\\" + kNotes), "notes in folder");
    EXPECT_EQ(ReadFileBytes(strBase + "\\data\\" + kNotes), "data notes");
    EXPECT_EQ(ReadFileBytes(strBase + "\\lib\\" + kYun), "nested");
    // Exactly these, and nothing beside the data folder either: no stray
    // folder named after a lone lead byte.
    std::set<std::wstring> entries;
    ListTree(Wide(strBase), L"", entries);
    EXPECT_EQ(entries, (std::set<std::wstring>{kNotesW, kYunW + L"\\", kYunW + L"\\" + kNotesW,
                                               L"data\\", L"data\\" + kNotesW, L"lib\\",
                                               L"lib\\" + kYunW}));
    std::set<std::wstring> besides;
    ListTree(Wide(sandbox.Path()), L"", besides);
    for (const std::wstring& entry : besides) {
        const bool bKnown = entry == L"temp.zip" || entry.compare(0, kYunW.size() + 1, kYunW + L"\\") == 0;
        EXPECT_TRUE(bKnown) << "stray entry beside the data folder: " << Utf8(entry);
    }
}

TEST(InstallGbk, SafeNameChecksWalkCharacters) {
    ASSERT_EQ(GetACP(), 936u);
    // "運.." is one component (Win32 trims the dots: 運); read byte by byte it
    // would be DF, then "..".
    struct Case { std::string name; bool safe; } cases[] = {
        {kYun + "..", true},
        {kNotes, true},
        {"a/" + kYun, true},
        {kYun + "/..", false},
        {kYun + "\\..\\x", false},
        {"../" + kYun, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeItemName(c.name), c.safe) << c.name;
}
