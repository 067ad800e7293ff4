// The stored forms of the XFS superblock, of the fixed part of inodes, of the block maps of their
// forks, of directories and of extended attributes. Version 4 superblocks end at the stripe fields;
// the later ones are only valid where the feature words say so.
#pragma once

#include <array>
#include <cstdint>

#include "common/endian.h"

namespace xfs {

// Bits of `versionWord`: the low four are the version itself.
inline constexpr uint16_t kVersionMask = 0x000F;
inline constexpr uint16_t kMoreFeatures = 0x8000;  // `features2` is valid.
inline constexpr uint16_t kDirectoriesV2 = 0x2000;
inline constexpr uint16_t kShared = 0x0200;

inline constexpr uint32_t kKnownFeatures2 = 0x028A;
inline constexpr uint32_t kFeature2FileType = 0x0200;

inline constexpr uint32_t kIncompatFileType = 1;
inline constexpr uint32_t kIncompatSparseInodes = 2;
inline constexpr uint32_t kIncompatMetadataUuid = 4;  // `metadataUuid` stands in for `uuid`.
inline constexpr uint32_t kKnownIncompat = 7;

struct SuperBlock {
  be32 magic;
  be32 blockSize;
  be64 dataBlocks;
  be64 realtimeBlocks;
  be64 realtimeExtents;
  std::array<uint8_t, 16> uuid;
  be64 logStart;
  be64 rootInode;
  be64 realtimeBitmapInode;
  be64 realtimeSummaryInode;
  be32 realtimeExtentBlocks;
  be32 agBlocks;
  be32 agCount;
  be32 realtimeBitmapBlocks;
  be32 logBlocks;
  be16 versionWord;
  be16 sectorSize;
  be16 inodeSize;
  be16 inodesPerBlock;
  std::array<char, 12> label;  // UTF-8, padded with zeros.
  uint8_t blockLog;
  uint8_t sectorLog;
  uint8_t inodeLog;
  uint8_t inodesPerBlockLog;
  uint8_t agBlocksLog;
  uint8_t realtimeExtentsLog;
  uint8_t inProgress;
  uint8_t maxInodePercent;
  be64 inodeCount;
  be64 freeInodes;
  be64 freeBlocks;
  be64 freeRealtimeExtents;
  be64 userQuotaInode;
  be64 groupQuotaInode;
  be16 quotaFlags;
  uint8_t flags;
  uint8_t sharedVersion;
  be32 inodeAlignment;  // In blocks.
  be32 stripeUnit;
  be32 stripeWidth;
  uint8_t directoryBlockLog;  // A directory block is 2^this blocks.
  uint8_t logSectorLog;
  be16 logSectorSize;
  be32 logStripeUnit;
  be32 features2;
  be32 badFeatures2;
  be32 compatFeatures;
  be32 readOnlyCompatFeatures;
  be32 incompatFeatures;
  be32 logIncompatFeatures;
  le32 crc;  // CRC-32C of the sector with this field as zero.
  be32 sparseInodeAlignment;
  be64 projectQuotaInode;
  be64 lsn;
  std::array<uint8_t, 16> metadataUuid;
};
static_assert(sizeof(SuperBlock) == 264);

// Signed seconds since 1970, so that times from 1901 to 2038 can be told.
struct Timestamp {
  be32 seconds;
  be32 nanoseconds;
};

// The fixed part of an inode of version 1 or 2, which the data fork follows.
struct InodeCore {
  be16 magic;
  be16 mode;
  uint8_t version;
  uint8_t format;  // Of the data fork.
  be16 linkCountV1;
  be32 ownerId;
  be32 groupId;
  be32 linkCount;  // From version 2 on.
  be16 projectIdLow;
  be16 projectIdHigh;
  std::array<uint8_t, 6> padding;
  be16 flushCount;
  Timestamp accessTime;
  Timestamp modificationTime;
  Timestamp changeTime;
  be64 size;
  be64 blockCount;
  be32 extentSizeHint;
  be32 dataExtents;
  be16 attributeExtents;
  uint8_t
      forkOffset;  // Where the attribute fork starts after the core, in 8-byte units; 0 for none.
  uint8_t attributeFormat;
  be32 dmapiEvents;
  be16 dmapiState;
  be16 flags;
  be32 generation;
  be32 nextUnlinked;
};
static_assert(sizeof(InodeCore) == 100);

// Version 3, on version 5 volumes, adds a checksum, the creation time and the inode's own place.
struct InodeCoreV3 {
  InodeCore core;
  le32 crc;  // CRC-32C of the whole inode with this field as zero.
  be64 changeCount;
  be64 lsn;
  be64 flags2;
  be32 cowExtentSize;
  std::array<uint8_t, 12> padding;
  Timestamp creationTime;
  be64 number;
  std::array<uint8_t, 16> uuid;
};
static_assert(sizeof(InodeCoreV3) == 176);

// Maps file blocks to volume blocks in 128 bits: from the top, the unwritten flag, 54 bits of file
// block, 52 of start block and 21 of length.
struct ExtentRecord {
  be64 high;
  be64 low;

  bool IsUnwritten() const { return high >> 63 != 0; }
  uint64_t FileBlock() const { return high >> 9 & ((uint64_t{1} << 54) - 1); }
  uint64_t StartBlock() const { return (high & 0x1FF) << 43 | low >> 21; }
  uint64_t Count() const { return low & 0x1FFFFF; }
};
static_assert(sizeof(ExtentRecord) == 16);

// The root of a fork's B-tree, in the inode. Keys follow it, the first file block under each child,
// then the children's block numbers, both as be64 and as many as the fork has room for in pairs.
struct BTreeRoot {
  be16 level;
  be16 count;
};
static_assert(sizeof(BTreeRoot) == 4);

inline constexpr uint64_t kKeyBytes = sizeof(be64);

// The header of a block of a fork's B-tree, which keys and pointers or records follow.
struct BTreeBlock {
  be32 magic;
  be16 level;
  be16 count;
  be64 leftSibling;
  be64 rightSibling;
};
static_assert(sizeof(BTreeBlock) == 24);

struct BTreeBlockV5 {
  BTreeBlock block;
  be64 diskAddress;  // In 512-byte units.
  be64 lsn;
  std::array<uint8_t, 16> uuid;
  be64 owner;  // The inode.
  le32 crc;    // CRC-32C of the block with this field as zero.
  be32 padding;
};
static_assert(sizeof(BTreeBlockV5) == 72);

// On version 5, each block of a long symbolic link or of an attribute value outside its leaf
// starts with this; the bytes follow it.
struct RemoteBlockHeader {
  be32 magic;
  be32 offset;  // Of the first byte in the whole value.
  be32 bytes;
  le32 crc;  // CRC-32C of the block with this field as zero.
  std::array<uint8_t, 16> uuid;
  be64 owner;  // The inode.
  be64 diskAddress;
  be64 lsn;
};
static_assert(sizeof(RemoteBlockHeader) == 56);

// The short-form directory in the inode's data fork: this, the parent's inode number (4 bytes, or 8
// with `wideNumbers`), then the entries.
struct ShortDirectoryHeader {
  uint8_t count;
  uint8_t wideNumbers;  // Stored as a count of entries that need 8 bytes.
};
static_assert(sizeof(ShortDirectoryHeader) == 2);

// How a short-form entry begins: the name follows, then the file type where the volume stores
// one, then the inode number.
struct ShortDirectoryEntry {
  uint8_t nameLength;
  be16 offset;
};
static_assert(sizeof(ShortDirectoryEntry) == 3);

struct DirectoryFreeSpace {
  be16 offset;
  be16 length;
};

// The header of a directory data block; the entries follow it.
struct DirectoryBlockHeader {
  be32 magic;
  std::array<DirectoryFreeSpace, 3> bestFree;
};
static_assert(sizeof(DirectoryBlockHeader) == 16);

struct DirectoryBlockHeaderV5 {
  be32 magic;
  le32 crc;  // CRC-32C of the directory block with this field as zero.
  be64 diskAddress;
  be64 lsn;
  std::array<uint8_t, 16> uuid;
  be64 owner;  // The directory's inode.
  std::array<DirectoryFreeSpace, 3> bestFree;
  be32 padding;
};
static_assert(sizeof(DirectoryBlockHeaderV5) == 64);

// How a directory entry begins: the name follows, then the file type where the volume stores one,
// padding to 8 bytes and a be16 tag.
struct DirectoryEntry {
  be64 inode;
  uint8_t nameLength;
};
static_assert(sizeof(DirectoryEntry) == 9);
inline constexpr uint64_t kDirectoryEntryTrailer = sizeof(be16);
inline constexpr uint64_t kDirectoryEntryAlignment = 8;

// An unused run of the entry area, in place of an entry.
struct DirectoryUnused {
  be16 freeTag;  // kFreeTag.
  be16 length;
};
static_assert(sizeof(DirectoryUnused) == 4);
inline constexpr uint16_t kFreeTag = 0xFFFF;

// The end of a directory held in one block: its hash leaves come before this.
struct DirectoryBlockTail {
  be32 leafCount;
  be32 staleCount;
};
static_assert(sizeof(DirectoryBlockTail) == 8);
inline constexpr uint64_t kDirectoryLeafBytes = 8;

// Extended attributes kept in the inode's attribute fork: this, then the entries.
struct ShortAttributeHeader {
  be16 totalSize;  // With this header.
  uint8_t count;
  uint8_t padding;
};
static_assert(sizeof(ShortAttributeHeader) == 4);

// The name follows, then the value.
struct ShortAttributeEntry {
  uint8_t nameLength;
  uint8_t valueLength;
  uint8_t flags;
};
static_assert(sizeof(ShortAttributeEntry) == 3);

// How every block of the attribute tree begins.
struct AttributeBlockInfo {
  be32 forward;  // The next block at the same level, or 0.
  be32 back;
  be16 magic;
  be16 padding;
};
static_assert(sizeof(AttributeBlockInfo) == 12);

struct AttributeBlockInfoV5 {
  AttributeBlockInfo info;
  le32 crc;  // CRC-32C of the block with this field as zero.
  be64 diskAddress;
  be64 lsn;
  std::array<uint8_t, 16> uuid;
  be64 owner;  // The inode.
};
static_assert(sizeof(AttributeBlockInfoV5) == 56);

// After the block info of an inner node of the attribute tree; `count` entries follow.
struct AttributeNodeHeader {
  be16 count;
  be16 level;
};
static_assert(sizeof(AttributeNodeHeader) == 4);

// The hash above which the child's names lie, and the child's attribute block.
struct AttributeNodeEntry {
  be32 hash;
  be32 child;
};
static_assert(sizeof(AttributeNodeEntry) == 8);

// After the block info of a leaf; the entries follow this header (32 bytes on version 4, 80 on
// version 5), the names and values lie at the end of the block.
struct AttributeLeafHeader {
  be16 count;
  be16 usedBytes;
  be16 firstUsed;
  uint8_t holes;
  uint8_t padding;
  std::array<DirectoryFreeSpace, 3> freeMap;
};
static_assert(sizeof(AttributeLeafHeader) == 20);

struct AttributeLeafEntry {
  be32 hash;
  be16 nameOffset;  // In the block.
  uint8_t flags;
  uint8_t padding;
};
static_assert(sizeof(AttributeLeafEntry) == 8);

// Where the entries of a node and of a leaf begin. Version 5 pads both headers with a be32.
inline constexpr uint64_t kAttributeNodeEntries =
    sizeof(AttributeBlockInfo) + sizeof(AttributeNodeHeader);
inline constexpr uint64_t kAttributeNodeEntriesV5 =
    sizeof(AttributeBlockInfoV5) + sizeof(AttributeNodeHeader) + sizeof(be32);
inline constexpr uint64_t kAttributeLeafEntries =
    sizeof(AttributeBlockInfo) + sizeof(AttributeLeafHeader);
inline constexpr uint64_t kAttributeLeafEntriesV5 =
    sizeof(AttributeBlockInfoV5) + sizeof(AttributeLeafHeader) + sizeof(be32);
static_assert(kAttributeNodeEntriesV5 == 64 && kAttributeLeafEntries == 32 &&
              kAttributeLeafEntriesV5 == 80);

// A name with its value in the leaf: the name follows, then the value.
struct LocalAttributeName {
  be16 valueLength;
  uint8_t nameLength;
};
static_assert(sizeof(LocalAttributeName) == 3);

// A name whose value lies in blocks of its own; the name follows.
struct RemoteAttributeName {
  be32 valueBlock;
  be32 valueLength;
  uint8_t nameLength;
};
static_assert(sizeof(RemoteAttributeName) == 9);

// A stored access-control list: a be32 count, then the entries.
struct AclEntry {
  be32 tag;
  be32 id;
  be16 permissions;
  be16 padding;
};
static_assert(sizeof(AclEntry) == 12);

}  // namespace xfs
