// Delta packages: a changed package rebuilt from the one the user already
// has, byte for byte, so an update downloads little more than what changed.
//
// Compressed bytes change wholesale when their content changes a little, so
// a delta works on what the archive's items hold, not on the archive: the
// vendor's release tool (tools/package_delta.py) writes, for every item of
// the new archive, its content as a zstd frame that refers to the same
// item's content in the old archive, and how the item's bytes in the archive
// are made again from that content (stored, or deflated by zlib at a given
// level). Everything of the archive between items (headers, the central
// directory) travels as one zstd frame. The release tool proves each delta
// by rebuilding the package with this code (updaterprobe delta) before it
// publishes it.
//
// A delta has no authority of its own: what it rebuilds is checked exactly
// as a downloaded package is (the MD5 in its name and, with release keys
// pinned, the signed size and SHA-256) before it is installed.
//
// The file (all numbers little-endian):
//   "KSDELTA1"                        magic
//   u64   size of the rebuilt package
//   32    MD5 of the rebuilt package, lower-case hex
//   32    MD5 of the old package the delta starts from, lower-case hex
//   u32   number of pieces
//   u64   size of the between-items bytes; u64 frame size; zstd frame
//   pieces, in the order of the rebuilt file:
//     u8 1 (between)   u64 n: the next n of the between-items bytes
//     u8 2 (item)      u8 how (0 as is, 1 raw deflate), u8 level (1-9),
//                      u8 ref (0 none, 1 an old item's content, 2 an old
//                      item's bytes as its archive stores them),
//                      u16 name length + name (the old item, when ref != 0),
//                      u64 content size, u64 bytes it gives in the file,
//                      u64 frame size, zstd frame of the content (with the
//                      ref as its prefix)
//     u8 3 (same)      u16 name length + name, u64 n: the old item of that
//                      name, whose n bytes in the old archive are the
//                      item's bytes here too, copied as they are stored
//                      (an unchanged item costs neither download nor
//                      recompression)
#pragma once

#include <atomic>
#include <functional>
#include <string>

// Where a delta from the package with MD5 strBaseMd5 is published: beside
// the new package, <package URL>.from-<old md5>.delta.
std::string DeltaUrlFor(const std::string& strPackageUrl, const std::string& strBaseMd5);

enum class DeltaResult {
    kRebuilt,       // strOut holds the package the delta describes
    kDamaged,       // not a delta, cut short, or its data does not decode
    kOtherBase,     // made from, or for, another package than the ones given
    kBaseUnusable,  // the old package cannot be read (changed on the disk)
    kTooLarge,      // needs more memory than this process can give it
    kWriteFailed,   // the rebuilt file could not be written
    kOtherSize,     // it would rebuild another size than the one expected (the signed size)
    kNoRoom,        // the disk has not room for what it would rebuild
    kCancelled,
};
const char* DeltaResultText(DeltaResult result);

struct DeltaRebuild {
    std::string strBase;        // the old package (an archive file)
    std::string strBaseMd5;     // its MD5, lower-case hex, as recorded
    std::string strDelta;       // the delta file
    std::string strTargetMd5;   // the MD5 the new package's name carries
    std::string strOut;         // the rebuilt package (replaced)
    // Sees every byte written to strOut, in order (the download's hashes).
    std::function<void(const char*, size_t)> onData;
    const std::atomic<bool>* pCancel = nullptr;
    // The size the rebuilt package must have (the signed size); 0: any, up
    // to nMaxSize. Both are judged from the delta's head, before anything
    // is written: a small delta cannot make the updater fill the disk.
    unsigned long long nExpectedSize = 0;
    unsigned long long nMaxSize = ~0ull;
    // Is there room for a package of this many bytes? Null: not asked.
    std::function<bool(unsigned long long nBytes)> roomFor;
    // The most memory the rebuild may hold at once: one old item, one new
    // item and the between-items bytes. A 32-bit process has 2 GiB of
    // address space, with its code and DLLs in it.
    unsigned long long nMaxMemory = sizeof(void*) == 4 ? (768ull << 20) : (8ull << 30);
};

struct DeltaReport {
    DeltaResult result = DeltaResult::kDamaged;
    unsigned long long nWritten = 0;  // bytes of the rebuilt package
    unsigned long long nPeakBuffers = 0;  // the largest memory the pieces held at once
};

// Rebuilds the package a delta describes. The MD5s in the delta's head must
// be the given ones; the base is not read before. The result is not checked
// here: the caller checks strOut like a downloaded package.
DeltaReport RebuildFromDelta(const DeltaRebuild& job);
