// NTFS indexes: B-trees whose root is an $INDEX_ROOT value and whose other nodes are the blocks of
// the $INDEX_ALLOCATION of the same name. A $BITMAP of that name marks the blocks in use.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/endian.h"
#include "formats/ntfs/file_record.h"
#include "formats/ntfs/fixups.h"

namespace ntfs {

inline constexpr std::u16string_view kFileNameIndexName = u"$I30";
inline constexpr std::u16string_view kSecurityIdIndexName = u"$SII";
inline constexpr std::u16string_view kSecurityHashIndexName = u"$SDH";
inline constexpr std::u16string_view kObjectIdIndexName = u"$O";
inline constexpr std::u16string_view kReparseIndexName = u"$R";

// Entries of $Extend.
inline constexpr std::u16string_view kObjectIdFileName = u"$ObjId";
inline constexpr std::u16string_view kReparseFileName = u"$Reparse";

// IndexRootHeader::collationRule.
inline constexpr uint32_t kCollationBinary = 0x00;
inline constexpr uint32_t kCollationFileName = 0x01;
inline constexpr uint32_t kCollationUnicode = 0x02;
inline constexpr uint32_t kCollationWord = 0x10;
inline constexpr uint32_t kCollationSid = 0x11;
inline constexpr uint32_t kCollationSecurityHash = 0x12;
inline constexpr uint32_t kCollationWords = 0x13;

inline constexpr uint32_t kNodeHasChildren = 1;

// Offsets and lengths count from the start of this header.
struct IndexNodeHeader {
  le32 firstEntryOffset;
  le32 indexLength;    // Up to the end of the end entry.
  le32 allocatedSize;  // Equal to indexLength in the root.
  le32 flags;
};
static_assert(sizeof(IndexNodeHeader) == 16);

// An $INDEX_ROOT value is this, an IndexNodeHeader and the entries.
struct IndexRootHeader {
  StoredAttributeType indexedType;  // AttributeType::None unless the keys are attribute values.
  le32 collationRule;
  le32 blockSize;
  uint8_t vcnsPerBlock;  // Clusters, or 512-byte units when a block is smaller than a cluster.
  uint8_t reserved[3];
};
static_assert(sizeof(IndexRootHeader) == 16);

constexpr uint32_t VcnsPerIndexBlock(uint32_t blockSize, uint32_t clusterSize) {
  return blockSize / (blockSize < clusterSize ? kFixupStride : clusterSize);
}

inline constexpr uint32_t kIndexBlockMagic = 0x58444E49;  // "INDX"

// An index block is this, an IndexNodeHeader, the update sequence array and the entries.
struct IndexBlockHeader {
  MultiSectorHeader protection;
  le64 logSequenceNumber;
  le64 vcn;
};
static_assert(sizeof(IndexBlockHeader) == 24);

// IndexNodeHeader::firstEntryOffset of a block whose array directly follows the node header.
constexpr uint32_t FirstEntryOffset(uint32_t blockSize) {
  return (uint32_t{sizeof(IndexNodeHeader)} + 2 * UpdateSequenceCount(blockSize) + 7) & ~7u;
}

// IndexEntryHeader::flags.
inline constexpr uint16_t kEntryHasChild = 1;  // Its last 8 bytes are the VCN of the smaller keys.
inline constexpr uint16_t kEntryIsEnd = 2;     // The keyless last entry of a node.

// An entry of a directory's index. The key follows.
struct IndexEntryHeader {
  le64 fileReference;
  le16 length;
  le16 keyLength;
  le16 flags;
  le16 reserved;
};
static_assert(sizeof(IndexEntryHeader) == 16);

// An entry of any other index: data follow the key in place of a file reference.
struct ViewIndexEntryHeader {
  le16 dataOffset;
  le16 dataLength;
  le32 reserved1;
  le16 length;
  le16 keyLength;
  le16 flags;
  le16 reserved2;
};
static_assert(sizeof(ViewIndexEntryHeader) == sizeof(IndexEntryHeader));

// The key of $Reparse's index.
struct ReparseIndexKey {
  le32 tag;
  le64 fileReference;
};
static_assert(sizeof(ReparseIndexKey) == 12);

}  // namespace ntfs
