// The unzip operations with real archives: what installing a package relies
// on, and what a hostile or broken archive must not achieve.
#include "toolkit/Unzip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/toolkit/ToolkitTestSupport.h"

using namespace toolkit_test;

namespace {

// Closes the handle even when an ASSERT leaves the test early; unique_ptr does not call it for
// null. In the tests the handle is declared after the archive's bytes, so it is destroyed first
// and the bytes outlive it.
struct CZipCloser {
    void operator()(HZIP__* hz) const { CloseZip(hz); }
};
using CZipPtr = std::unique_ptr<HZIP__, CZipCloser>;

// Index -1 asks about the archive as a whole, and the number of items comes back in the index
// field.
int ItemCount(HZIP hz) {
    ZIPENTRY ze;
    GetZipItem(hz, -1, &ze);
    return ze.index;
}

// Index of the item with that stored name, or -1.
int FindItem(HZIP hz, const std::string& strName) {
    for (int i = 0, n = ItemCount(hz); i < n; ++i) {
        ZIPENTRY ze;
        // The comparison is exact, including case and the kind of slash, and the first match wins.
        if (GetZipItem(hz, i, &ze) == ZR_OK && strName == ze.name) return i;
    }
    return -1;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// folder. Base() only names a folder; unless a test creates it first, the unzip code has to.
class UnzipTest : public ::testing::Test {
protected:
    CTempDir m_dir;
    std::string Base() const { return m_dir.Sub("base"); }
};

}  // namespace

TEST_F(UnzipTest, OpenRefusesWhatIsNoArchive) {
    std::string strText = m_dir.Sub("page.zip");
    // A server's error page saved under the archive's name: the content must decide, not the
    // extension.
    ASSERT_TRUE(WriteFileBytes(strText, "<html><body>Not found</body></html>\r\n"));
    EXPECT_EQ(OpenZip(strText.c_str(), nullptr), nullptr);
    EXPECT_EQ(OpenZip(m_dir.Sub("missing.zip").c_str(), nullptr), nullptr);
    std::string strEmpty = m_dir.Sub("empty.zip");
    ASSERT_TRUE(WriteFileBytes(strEmpty, ""));
    EXPECT_EQ(OpenZip(strEmpty.c_str(), nullptr), nullptr);
    std::vector<char> vecText(strText.begin(), strText.end());
    EXPECT_EQ(OpenZip(vecText.data(), static_cast<unsigned>(vecText.size()), nullptr), nullptr);
}

TEST_F(UnzipTest, ItemCountForMinusOneAndForNullHandle) {
    std::vector<char> vecZip = MakeZip({{"a.txt", "A"}, {"d/", ""}, {"d/b.txt", "BB"}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    EXPECT_EQ(ItemCount(hz.get()), 3);

    ZIPENTRY ze;
    // The odd start value proves that the call itself writes the 0, although it also reports an
    // error.
    ze.index = 77;
    EXPECT_NE(GetZipItem(nullptr, -1, &ze), ZR_OK);
    EXPECT_EQ(ze.index, 0);

    // With no items, minizip writes little more than the end record, so the reader finds no local
    // header at the start.
    std::vector<char> vecNone = MakeZip({});
    CZipPtr hzNone(OpenZip(vecNone.data(), static_cast<unsigned>(vecNone.size()), nullptr));
    ASSERT_TRUE(hzNone) << "an archive without items is still an archive";
    EXPECT_EQ(ItemCount(hzNone.get()), 0);

    // The same in ZIP64 form: the ZIP64 end record, its locator, the end
    // record with every field at its "see ZIP64" value, and a comment.
    auto le = [](std::string& s, unsigned long long v, int n) {
        // Appends the low n bytes of v, lowest first: le(z64, 44, 8) gives 2C and seven zero
        // bytes.
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string z64;
    // The ZIP64 end record is 56 bytes long. Its size field leaves out the signature and itself, 4
    // + 8 bytes, which gives the 44. All counts, sizes and offsets are 0.
    le(z64, 0x06064b50, 4); le(z64, 44, 8); le(z64, 45, 2); le(z64, 45, 2); le(z64, 0, 4); le(z64, 0, 4);
    le(z64, 0, 8); le(z64, 0, 8); le(z64, 0, 8); le(z64, 0, 8);
    // The locator points to offset 0, where the ZIP64 end record begins, and gives 1 as the number
    // of disks.
    le(z64, 0x07064b50, 4); le(z64, 0, 4); le(z64, 0, 8); le(z64, 1, 4);
    // The first 4-byte zero fills two 16-bit disk numbers at once. The final 3 is the comment
    // length and must match the "abc" appended below.
    le(z64, 0x06054b50, 4); le(z64, 0, 4); le(z64, 0xffff, 2); le(z64, 0xffff, 2);
    le(z64, 0xffffffff, 4); le(z64, 0xffffffff, 4); le(z64, 3, 2);
    // With a comment behind it, the end record is not the last thing in the data, so the reader
    // has to search backwards for it.
    z64 += "abc";
    std::vector<char> vecZ64(z64.begin(), z64.end());
    CZipPtr hzZ64(OpenZip(vecZ64.data(), static_cast<unsigned>(vecZ64.size()), nullptr));
    ASSERT_TRUE(hzZ64) << "an empty ZIP64 archive is an archive too";
    EXPECT_EQ(ItemCount(hzZ64.get()), 0);
}

TEST_F(UnzipTest, ItemRecordsDescribeTheItems) {
    // Five thousand equal bytes are sure to shrink when deflated, which makes the size comparison
    // below dependable.
    std::string strBig(5000, 'x');
    std::vector<char> vecZip = MakeZip({{"dir/", ""}, {"dir/big.txt", strBig}, {"s.bin", "123", true}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    ZIPENTRY ze;
    ASSERT_EQ(GetZipItem(hz.get(), 0, &ze), ZR_OK);
    EXPECT_STREQ(ze.name, "dir/");
    EXPECT_TRUE(ze.attr & FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(GetZipItem(hz.get(), 1, &ze), ZR_OK);
    EXPECT_EQ(ze.index, 1);
    EXPECT_STREQ(ze.name, "dir/big.txt");
    EXPECT_FALSE(ze.attr & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(ze.unc_size, 5000);
    EXPECT_LT(ze.comp_size, 5000) << "deflated";
    ASSERT_EQ(GetZipItem(hz.get(), 2, &ze), ZR_OK);
    EXPECT_EQ(ze.unc_size, 3);
    EXPECT_EQ(ze.comp_size, 3) << "stored";
    // Valid indices are 0 to 2. The -2 case checks that the special meaning of -1 does not extend
    // to other negative numbers.
    EXPECT_NE(GetZipItem(hz.get(), 3, &ze), ZR_OK);
    EXPECT_NE(GetZipItem(hz.get(), -2, &ze), ZR_OK);
}

TEST_F(UnzipTest, FileOpenWritesNestedFoldersAndFolderItems) {
    std::string strZip = m_dir.Sub("pkg.zip");
    // No item stands for res/img or res/img/deep, so these folders must be made from the file's
    // path alone. The last name uses a backslash, so both separators are covered.
    std::vector<char> vecZip =
        MakeZip({{"res/", ""}, {"res/img/deep/a.dat", "alpha"}, {"bin\\b.dll", "beta", true}});
    // Goes through a file on disk to exercise opening by name, where most tests open from memory.
    ASSERT_TRUE(WriteFileBytes(strZip, std::string(vecZip.begin(), vecZip.end())));
    CZipPtr hz(OpenZip(strZip.c_str(), nullptr));
    ASSERT_TRUE(hz);
    ASSERT_EQ(SetUnzipBaseDir(hz.get(), Base().c_str()), ZR_OK);
    for (int i = 0; i < ItemCount(hz.get()); ++i) {
        ZIPENTRY ze;
        ASSERT_EQ(GetZipItem(hz.get(), i, &ze), ZR_OK);
        // The stored name serves as the target, as in a plain installation. The folder item takes
        // the same call and has to yield a folder, not an empty file.
        EXPECT_EQ(UnzipItem(hz.get(), i, ze.name), ZR_OK) << ze.name;
    }
    EXPECT_TRUE(FolderExists(Base() + "\\res"));
    std::string strData;
    ASSERT_TRUE(ReadFileBytes(Base() + "\\res\\img\\deep\\a.dat", strData));
    EXPECT_EQ(strData, "alpha");
    ASSERT_TRUE(ReadFileBytes(Base() + "\\bin\\b.dll", strData));
    EXPECT_EQ(strData, "beta");
}

TEST_F(UnzipTest, ExistingFilesAreReplacedEvenReadOnlyOnes) {
    std::vector<char> vecZip = MakeZip({{"Kestrova.exe", "new"}, {"conf/app.ini", "[n]"}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    ASSERT_TRUE(CreateDirectoryA(Base().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((Base() + "\\conf").c_str(), nullptr));
    // The old content is far longer than the new three bytes. Overwriting without truncation would
    // leave 4093 old bytes behind the new ones.
    std::string strOld(4096, 'o');
    ASSERT_TRUE(WriteFileBytes(Base() + "\\Kestrova.exe", strOld));
    ASSERT_TRUE(WriteFileBytes(Base() + "\\conf\\app.ini", strOld));
    // A read-only file cannot be opened for writing or replaced without more ado, so the attribute
    // has to be dealt with by the unzip code.
    SetFileAttributesA((Base() + "\\conf\\app.ini").c_str(), FILE_ATTRIBUTE_READONLY);

    // The base folder ends in a backslash here and has none in the other tests, so both spellings
    // must lead to the same paths.
    SetUnzipBaseDir(hz.get(), (Base() + "\\").c_str());
    EXPECT_EQ(UnzipItem(hz.get(), 0, "Kestrova.exe"), ZR_OK);
    EXPECT_EQ(UnzipItem(hz.get(), 1, "conf/app.ini"), ZR_OK);
    std::string strData;
    ASSERT_TRUE(ReadFileBytes(Base() + "\\Kestrova.exe", strData));
    EXPECT_EQ(strData, "new") << "the old, longer content must be gone entirely";
    ASSERT_TRUE(ReadFileBytes(Base() + "\\conf\\app.ini", strData));
    EXPECT_EQ(strData, "[n]");
}

TEST_F(UnzipTest, TargetNameMayDifferFromStoredName) {
    std::vector<char> vecZip = MakeZip({{"autoupdate.exe", "self"}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    SetUnzipBaseDir(hz.get(), Base().c_str());
    ASSERT_EQ(UnzipItem(hz.get(), 0, "autoupdatecpy.exe"), ZR_OK);
    EXPECT_TRUE(FileExists(Base() + "\\autoupdatecpy.exe"));
    // The stored name must have no say in where the data goes once a target is given.
    EXPECT_FALSE(FileExists(Base() + "\\autoupdate.exe"));
}

TEST_F(UnzipTest, MemoryUnzipFillsExactlyTheItem) {
    std::string strPayload = "0123456789abcdef";
    std::vector<char> vecZip = MakeZip({{"core.zip", strPayload}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    // Eight guard bytes follow the 16 of the item. The call is told only about the 16, so any
    // change to the guards is an overrun.
    std::vector<char> vecBuf(strPayload.size() + 8, '#');
    ASSERT_EQ(UnzipItem(hz.get(), 0, vecBuf.data(), static_cast<unsigned>(strPayload.size())), ZR_OK);
    EXPECT_EQ(std::string(vecBuf.data(), strPayload.size()), strPayload);
    EXPECT_EQ(std::string(vecBuf.data() + strPayload.size(), 8), std::string(8, '#'));

    // A buffer shorter than the item: filled to its end, not beyond.
    std::vector<char> vecSmall(12, '#');
    // A short buffer is no error: 4 of the 16 bytes arrive and ZR_MORE says that the item goes on.
    EXPECT_EQ(UnzipItem(hz.get(), 0, vecSmall.data(), 4), ZR_MORE);
    EXPECT_EQ(std::string(vecSmall.data(), 4), "0123");
    EXPECT_EQ(std::string(vecSmall.data() + 4, 8), std::string(8, '#'));
}

TEST_F(UnzipTest, LyingUncompressedSizeDoesNotOverrunTheBuffer) {
    std::string strPayload(1000, 'P');
    // minizip copies stored data and inflates deflated data on separate paths, so each case runs
    // with both.
    for (bool bStored : {false, true}) {
        std::vector<char> vecZip = MakeZip({{"nested.zip", strPayload, bStored}});
        // The headers now claim 4 bytes while the data still holds 1000.
        PatchFirstItemField(vecZip, kLocalUncompressed, kCentralUncompressed, 4);
        CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
        ASSERT_TRUE(hz);
        ZIPENTRY ze;
        ASSERT_EQ(GetZipItem(hz.get(), 0, &ze), ZR_OK);
        ASSERT_EQ(ze.unc_size, 4) << "the claim is reported as it stands";
        // The installer sizes its buffer by the claim; guard bytes follow it.
        std::vector<char> vecBuf(static_cast<size_t>(ze.unc_size) + 64, '#');
        // Which error comes back is left open; the firm demand is that it is not ZR_OK and that
        // the guards survive.
        EXPECT_NE(UnzipItem(hz.get(), 0, vecBuf.data(), static_cast<unsigned>(ze.unc_size)), ZR_OK)
            << "the item does not match its claim";
        EXPECT_EQ(std::string(vecBuf.data() + ze.unc_size, 64), std::string(64, '#'))
            << (bStored ? "stored" : "deflated");
    }
}

TEST_F(UnzipTest, ItemEndingBeforeItsClaimedSizeIsDamaged) {
    // minizip checks the CRC only once the claimed size has been read, so an
    // item whose data ends early would otherwise pass as a healthy short one.
    const std::string strPayload(1000, 'P');
    // 500 bytes more than the data holds, so the end of the data is reached before the claim is
    // met.
    const unsigned int nClaim = 1500;
    for (bool bStored : {false, true}) {
        SCOPED_TRACE(bStored ? "stored" : "deflated");
        std::vector<char> vecZip = MakeZip({{"core.zip", strPayload, bStored}});
        PatchFirstItemField(vecZip, kLocalUncompressed, kCentralUncompressed, nClaim);
        CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
        ASSERT_TRUE(hz);
        // Buffers sized by the claim, shorter than the data and larger than the claim.
        for (unsigned int nLen : {nClaim, 1000u, 4000u}) {
            std::vector<char> vecBuf(nLen, '#');
            EXPECT_EQ(UnzipItem(hz.get(), 0, vecBuf.data(), nLen), ZR_CORRUPT) << nLen;
        }
        SetUnzipBaseDir(hz.get(), Base().c_str());
        EXPECT_EQ(UnzipItem(hz.get(), 0, "core.zip"), ZR_CORRUPT);
        // The base folder did not exist before the first round, so a file found here could only
        // come from the failed attempt.
        EXPECT_FALSE(FileExists(Base() + "\\core.zip"));
    }
}

TEST_F(UnzipTest, DamagedItemLeavesNoHalfWrittenFile) {
    std::vector<char> vecZip = MakeZip({{"Kestrova.exe", std::string(20000, 'K')}});
    // Only the checksum is wrong. Sizes and data agree, so the damage shows after all 20000 bytes
    // have been unpacked, when a file written directly would already be complete.
    PatchFirstItemField(vecZip, kLocalCrc, kCentralCrc, 0x12345678);
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    SetUnzipBaseDir(hz.get(), Base().c_str());
    EXPECT_EQ(UnzipItem(hz.get(), 0, "Kestrova.exe"), ZR_CORRUPT);
    EXPECT_FALSE(FileExists(Base() + "\\Kestrova.exe"));
}

// An upgrade whose item turns out damaged must not cost the user the file
// the previous version installed (it was truncated, then deleted).
TEST_F(UnzipTest, DamagedItemLeavesTheOldFileAsItWas) {
    // Longer than the new 20000 bytes and of another letter, so truncation and partial overwriting
    // both show in the comparison.
    const std::string strOld(30000, 'o');
    for (bool bStored : {false, true}) {
        SCOPED_TRACE(bStored ? "stored" : "deflated");
        // Round 0 breaks the checksum; round 1 claims 25000 bytes for 20000, so the data runs out
        // 5000 early. With stored and deflated this makes four cases.
        for (int nDamage = 0; nDamage < 2; ++nDamage) {
            std::vector<char> vecZip = MakeZip({{"Kestrova.exe", std::string(20000, 'K'), bStored}});
            if (nDamage == 0)
                PatchFirstItemField(vecZip, kLocalCrc, kCentralCrc, 0x12345678);
            else  // data that ends before its claimed size
                PatchFirstItemField(vecZip, kLocalUncompressed, kCentralUncompressed, 25000);
            CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
            ASSERT_TRUE(hz);
            // The result is not checked because from the second round on the folder already
            // exists.
            CreateDirectoryA(Base().c_str(), nullptr);
            // Written anew each round, so one round's outcome cannot hide another's.
            ASSERT_TRUE(WriteFileBytes(Base() + "\\Kestrova.exe", strOld));
            SetUnzipBaseDir(hz.get(), Base().c_str());
            EXPECT_EQ(UnzipItem(hz.get(), 0, "Kestrova.exe"), ZR_CORRUPT);
            std::string strData;
            ASSERT_TRUE(ReadFileBytes(Base() + "\\Kestrova.exe", strData)) << "the old file is gone";
            EXPECT_EQ(strData, strOld);
            // Nothing else is left in the folder (no temporary file).
            WIN32_FIND_DATAA fd;
            HANDLE hFind = FindFirstFileA((Base() + "\\*").c_str(), &fd);
            ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
            std::vector<std::string> vecNames;
            do {
                if (std::strcmp(fd.cFileName, ".") != 0 && std::strcmp(fd.cFileName, "..") != 0)
                    vecNames.push_back(fd.cFileName);
            } while (FindNextFileA(hFind, &fd));
            FindClose(hFind);
            // Comparing the whole list catches a leftover under whatever name it might have.
            EXPECT_EQ(vecNames, std::vector<std::string>{"Kestrova.exe"});
        }
    }
}

TEST_F(UnzipTest, HandlesKeepTheirOwnState) {
    // Both archives are open at once, and the outer one holds an item called inner.zip that is
    // never unpacked.
    std::vector<char> vecOuter = MakeZip({{"one.txt", "1"}, {"inner.zip", "ignored"}, {"two.txt", "2"}});
    std::vector<char> vecInner = MakeZip({{"x.txt", "X"}, {"y.txt", "Y"}});
    CZipPtr hzOuter(OpenZip(vecOuter.data(), static_cast<unsigned>(vecOuter.size()), nullptr));
    CZipPtr hzInner(OpenZip(vecInner.data(), static_cast<unsigned>(vecInner.size()), nullptr));
    ASSERT_TRUE(hzOuter && hzInner);
    SetUnzipBaseDir(hzOuter.get(), m_dir.Sub("outer").c_str());
    SetUnzipBaseDir(hzInner.get(), m_dir.Sub("inner").c_str());
    // Interleaved use: each handle keeps its own item position and base folder.
    EXPECT_EQ(UnzipItem(hzOuter.get(), FindItem(hzOuter.get(), "one.txt"), "one.txt"), ZR_OK);
    EXPECT_EQ(UnzipItem(hzInner.get(), FindItem(hzInner.get(), "y.txt"), "y.txt"), ZR_OK);
    EXPECT_EQ(UnzipItem(hzOuter.get(), FindItem(hzOuter.get(), "two.txt"), "two.txt"), ZR_OK);
    // x.txt comes before y.txt in the archive, so this handle has to go back after its last read.
    EXPECT_EQ(UnzipItem(hzInner.get(), FindItem(hzInner.get(), "x.txt"), "x.txt"), ZR_OK);
    std::string strData;
    ASSERT_TRUE(ReadFileBytes(m_dir.Sub("outer\\one.txt"), strData));
    EXPECT_EQ(strData, "1");
    ASSERT_TRUE(ReadFileBytes(m_dir.Sub("outer\\two.txt"), strData));
    EXPECT_EQ(strData, "2");
    ASSERT_TRUE(ReadFileBytes(m_dir.Sub("inner\\x.txt"), strData));
    EXPECT_EQ(strData, "X");
    ASSERT_TRUE(ReadFileBytes(m_dir.Sub("inner\\y.txt"), strData));
    EXPECT_EQ(strData, "Y");
    // one.txt in the inner folder would mean that one handle had used the other's base folder.
    EXPECT_FALSE(FileExists(m_dir.Sub("inner\\one.txt")));
}

TEST_F(UnzipTest, NullArgumentsAreRefused) {
    std::vector<char> vecZip = MakeZip({{"a", "A"}});
    CZipPtr hz(OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr));
    ASSERT_TRUE(hz);
    char c = 0;
    EXPECT_EQ(UnzipItem(nullptr, 0, "a"), ZR_ARGS);
    // The cast selects the overload that takes a target name; on the next line the extra length
    // argument selects the one that takes a buffer.
    EXPECT_EQ(UnzipItem(hz.get(), 0, static_cast<const char*>(nullptr)), ZR_ARGS);
    EXPECT_EQ(UnzipItem(hz.get(), 0, nullptr, 1), ZR_ARGS);
    // The archive has one item, so index 5 counts as a wrong argument and not as a damaged
    // archive.
    EXPECT_EQ(UnzipItem(hz.get(), 5, &c, 1), ZR_ARGS);
    EXPECT_EQ(SetUnzipBaseDir(nullptr, "x"), ZR_ARGS);
    EXPECT_EQ(CloseZip(nullptr), ZR_ARGS);
    EXPECT_EQ(OpenZip(static_cast<const char*>(nullptr), nullptr), nullptr);
    EXPECT_EQ(OpenZip(nullptr, 10u, nullptr), nullptr);
}
