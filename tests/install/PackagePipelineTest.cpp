// The checked package is held for its installation: what is unpacked is
// what was checked, whatever another program of the user does meanwhile.
#include "install/PackagePipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/TestUtil.h"

namespace {

std::string DigestOf(CDigestStream::Kind kind, const std::string& bytes) {
    CDigestStream digest(kind);
    digest.Update(bytes.data(), bytes.size());
    return digest.FinishHex();
}

}  // namespace

TEST(PackagePipeline, CheckedFileIsHeldDenyWriteUntilItIsStaged) {
    CTempDir dir;
    const std::string path = dir / "core_x.zip.part";
    const std::string bytes(300 * 1024 + 7, 'k');  // more than one read of the hash loop
    WriteFileBytes(path, bytes);
    for (const CDigestStream::Kind kind : {CDigestStream::Kind::kMd5, CDigestStream::Kind::kSha256}) {
        CAutoHandle held = HoldCheckedFile(path, bytes.size(), kind, DigestOf(kind, bytes));
        ASSERT_TRUE(held.IsValid());
        // Another program can neither write it, nor swap or delete it...
        EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_FALSE(MoveFileExA((dir / "other").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(DeleteFileA(path.c_str()));
        // ... while the unpacker still reads it, as the ZIP reader opens it.
        CAutoHandle reader(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(reader.IsValid());
    }
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

// Bytes changed between the download's check and the hold are refused: the
// same length with another byte, another length, no file.
TEST(PackagePipeline, FileChangedAfterItsCheckIsNotHeld) {
    CTempDir dir;
    const std::string path = dir / "core_x.zip.part";
    const std::string bytes(4096, 'k');
    const std::string md5 = DigestOf(CDigestStream::Kind::kMd5, bytes);
    std::string swapped = bytes;
    swapped[4000] = 'K';
    const struct {
        const char* what;
        std::string onDisk;
    } cases[] = {{"one byte changed", swapped}, {"cut short", bytes.substr(0, 4000)}, {"grown", bytes + "x"}};
    for (const auto& c : cases) {
        WriteFileBytes(path, c.onDisk);
        EXPECT_FALSE(HoldCheckedFile(path, bytes.size(), CDigestStream::Kind::kMd5, md5).IsValid()) << c.what;
    }
    DeleteFileA(path.c_str());
    EXPECT_FALSE(HoldCheckedFile(path, bytes.size(), CDigestStream::Kind::kMd5, md5).IsValid()) << "no file";
    WriteFileBytes(path, bytes);
    EXPECT_TRUE(HoldCheckedFile(path, bytes.size(), CDigestStream::Kind::kMd5, md5).IsValid());
}
