// A ZIP archive as a list of header fields that tests can damage one field at
// a time, then serialise. Unlike a ZIP writer library it writes whatever the
// fields say: wrong sizes, offsets that point elsewhere, duplicated central
// records, ZIP64 records with any values. The test keeps what it meant each
// item to be (name and content) beside the fields, which is what an oracle
// compares the unpacked files with.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zipmodel {

constexpr uint32_t kMax32 = 0xFFFFFFFFu;

inline void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}

inline uint32_t Crc(const std::string& s) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(s.data()),
                                       static_cast<uInt>(s.size())));
}

// Raw deflate (no zlib header), as ZIP stores it.
inline std::string Deflate(const std::string& in, int nLevel) {
    z_stream zs = {};
    if (deflateInit2(&zs, nLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One item: what the test meant (strName, strData) and the fields written
// for it. Build() fills the fields consistently; a test then changes some.
struct Item {
    std::string strName;  // stored name bytes
    std::string strData;  // meant content
    int nMethod = 8;      // 0 stored, 8 deflated
    bool bFolder = false;

    // Local header and data.
    uint16_t nLocalFlags = 0;
    uint16_t nLocalMethod = 8;
    uint32_t nLocalCrc = 0, nLocalComp = 0, nLocalUnc = 0;
    std::string strLocalName;
    std::string strLocalExtra;
    std::string strStored;      // bytes after the local header
    std::string strDescriptor;  // after the data when bit 3 is set

    // Central record.
    uint16_t nMadeBy = 20;
    uint16_t nCentralFlags = 0;
    uint16_t nCentralMethod = 8;
    uint32_t nCentralCrc = 0, nCentralComp = 0, nCentralUnc = 0;
    uint32_t nExternalAttr = 0;
    std::string strCentralName;
    std::string strCentralExtra;
    uint32_t nOffsetField = 0;  // written as is when bOffsetOverride
    bool bOffsetOverride = false;
    int nOffsetOfItem = -1;  // >= 0: offset field = local header of that item
};

struct Archive {
    std::vector<Item> vecItems;   // local headers, in this order
    std::vector<int> vecCentral;  // central records: indexes into vecItems
    std::string strPrefix;        // bytes before the first local header
    std::string strComment;
    // End record overrides (negative: computed).
    int64_t nCountOverride = -1, nCdSizeOverride = -1, nCdOffsetOverride = -1;
    int nCommentLengthDelta = 0;
    // ZIP64 end record and locator.
    bool bZip64End = false;
    int64_t nZip64CountOverride = -1, nZip64CdOffsetOverride = -1, nZip64LocatorOverride = -1;
};

// Fills the header fields of `item` from its name, content and method.
// bZip64: sizes go to a ZIP64 extra field, the 32-bit fields say 0xFFFFFFFF.
inline void Build(Item& item, bool bDescriptor, bool bZip64, int nLevel) {
    item.bFolder =
        !item.strName.empty() && (item.strName.back() == '/' || item.strName.back() == '\\');
    if (item.bFolder) {
        item.strData.clear();
        item.nMethod = 0;
    }
    item.strStored = item.nMethod == 8 ? Deflate(item.strData, nLevel) : item.strData;
    const uint32_t crc = Crc(item.strData);
    const uint16_t flags = static_cast<uint16_t>(bDescriptor ? 8 : 0);
    item.nLocalFlags = item.nCentralFlags = flags;
    item.nLocalMethod = item.nCentralMethod = static_cast<uint16_t>(item.nMethod);
    item.nLocalCrc = item.nCentralCrc = crc;
    item.strLocalName = item.strCentralName = item.strName;
    const uint32_t comp = static_cast<uint32_t>(item.strStored.size());
    const uint32_t unc = static_cast<uint32_t>(item.strData.size());
    item.strLocalExtra.clear();
    item.strCentralExtra.clear();
    if (bZip64) {
        item.nLocalComp = item.nLocalUnc = item.nCentralComp = item.nCentralUnc = kMax32;
        std::string extra;
        Put16(extra, 0x0001);
        Put16(extra, 16);
        Put64(extra, unc);
        Put64(extra, comp);
        item.strLocalExtra = item.strCentralExtra = extra;
    } else {
        item.nLocalComp = item.nCentralComp = comp;
        item.nLocalUnc = item.nCentralUnc = unc;
    }
    if (bDescriptor) {
        item.nLocalCrc = item.nLocalComp = item.nLocalUnc = 0;
        item.strDescriptor.clear();
        Put32(item.strDescriptor, 0x08074b50);
        Put32(item.strDescriptor, crc);
        Put32(item.strDescriptor, comp);
        Put32(item.strDescriptor, unc);
    }
    item.nExternalAttr = item.bFolder ? 0x10 : 0x20;
}

inline void AddCentralForAll(Archive& a) {
    a.vecCentral.clear();
    for (size_t i = 0; i < a.vecItems.size(); ++i) a.vecCentral.push_back(static_cast<int>(i));
}

inline std::string Serialise(const Archive& a) {
    std::string out = a.strPrefix;
    std::vector<uint64_t> vecOffsets;
    for (const Item& it : a.vecItems) {
        vecOffsets.push_back(out.size() - a.strPrefix.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, it.nLocalFlags);
        Put16(out, it.nLocalMethod);
        Put16(out, 0x6000);  // 12:00
        Put16(out, 0x5821);  // 2024-01-01
        Put32(out, it.nLocalCrc);
        Put32(out, it.nLocalComp);
        Put32(out, it.nLocalUnc);
        Put16(out, static_cast<uint32_t>(it.strLocalName.size()));
        Put16(out, static_cast<uint32_t>(it.strLocalExtra.size()));
        out += it.strLocalName;
        out += it.strLocalExtra;
        out += it.strStored;
        out += it.strDescriptor;
    }
    const uint64_t nCdOffset = out.size() - a.strPrefix.size();
    for (int idx : a.vecCentral) {
        const Item& it = a.vecItems[static_cast<size_t>(idx)];
        uint32_t nOffset = static_cast<uint32_t>(vecOffsets[static_cast<size_t>(idx)]);
        if (it.nOffsetOfItem >= 0 && static_cast<size_t>(it.nOffsetOfItem) < vecOffsets.size())
            nOffset = static_cast<uint32_t>(vecOffsets[static_cast<size_t>(it.nOffsetOfItem)]);
        if (it.bOffsetOverride) nOffset = it.nOffsetField;
        Put32(out, 0x02014b50);
        Put16(out, it.nMadeBy);
        Put16(out, 20);
        Put16(out, it.nCentralFlags);
        Put16(out, it.nCentralMethod);
        Put16(out, 0x6000);
        Put16(out, 0x5821);
        Put32(out, it.nCentralCrc);
        Put32(out, it.nCentralComp);
        Put32(out, it.nCentralUnc);
        Put16(out, static_cast<uint32_t>(it.strCentralName.size()));
        Put16(out, static_cast<uint32_t>(it.strCentralExtra.size()));
        Put16(out, 0);  // comment length
        Put16(out, 0);  // disk
        Put16(out, 0);  // internal attributes
        Put32(out, it.nExternalAttr);
        Put32(out, nOffset);
        out += it.strCentralName;
        out += it.strCentralExtra;
    }
    const uint64_t nCdSize = out.size() - a.strPrefix.size() - nCdOffset;
    const uint64_t nCount =
        a.nCountOverride >= 0 ? static_cast<uint64_t>(a.nCountOverride) : a.vecCentral.size();
    const uint64_t nSize =
        a.nCdSizeOverride >= 0 ? static_cast<uint64_t>(a.nCdSizeOverride) : nCdSize;
    const uint64_t nOff =
        a.nCdOffsetOverride >= 0 ? static_cast<uint64_t>(a.nCdOffsetOverride) : nCdOffset;
    if (a.bZip64End) {
        const uint64_t nZ64Pos = out.size() - a.strPrefix.size();
        const uint64_t nZ64Count =
            a.nZip64CountOverride >= 0 ? static_cast<uint64_t>(a.nZip64CountOverride) : nCount;
        const uint64_t nZ64Off =
            a.nZip64CdOffsetOverride >= 0 ? static_cast<uint64_t>(a.nZip64CdOffsetOverride) : nOff;
        Put32(out, 0x06064b50);
        Put64(out, 44);
        Put16(out, 45);
        Put16(out, 45);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, nZ64Count);
        Put64(out, nZ64Count);
        Put64(out, nSize);
        Put64(out, nZ64Off);
        Put32(out, 0x07064b50);
        Put32(out, 0);
        // Readers take the locator's offset as a position in the file.
        Put64(out, a.nZip64LocatorOverride >= 0 ? static_cast<uint64_t>(a.nZip64LocatorOverride)
                                                : nZ64Pos + a.strPrefix.size());
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    const uint32_t nCount16 = a.bZip64End ? 0xFFFFu : static_cast<uint32_t>(nCount & 0xFFFF);
    Put16(out, nCount16);
    Put16(out, nCount16);
    Put32(out, a.bZip64End ? kMax32 : static_cast<uint32_t>(nSize));
    Put32(out, a.bZip64End ? kMax32 : static_cast<uint32_t>(nOff));
    Put16(out,
          static_cast<uint32_t>(static_cast<int>(a.strComment.size()) + a.nCommentLengthDelta) &
              0xFFFF);
    out += a.strComment;
    return out;
}

}  // namespace zipmodel
