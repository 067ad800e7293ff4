// What ext2, ext3 and ext4 store. Entries and attributes hold inode numbers; the driver itself
// speaks of inode indexes, which are one less.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace extfs {

template <size_t kSize>
using Unused = std::array<uint8_t, kSize>;

inline constexpr uint64_t kSuperBlockOffset = 1024;
inline constexpr uint16_t kSuperBlockMagic = 0xEF53;
inline constexpr uint32_t kRootInodeNumber = 2;

namespace Compat {
inline constexpr uint32_t kJournal = 0x4;
inline constexpr uint32_t kResizeInode = 0x10;
inline constexpr uint32_t kSparseSuper2 = 0x200;
}  // namespace Compat

namespace Incompat {
inline constexpr uint32_t kFileType = 0x2;
inline constexpr uint32_t kNeedsRecovery = 0x4;
inline constexpr uint32_t kMetaGroups = 0x10;
inline constexpr uint32_t kExtents = 0x40;
inline constexpr uint32_t k64Bit = 0x80;
inline constexpr uint32_t kFlexGroups = 0x200;
inline constexpr uint32_t kOfExt4 = kExtents | k64Bit | kFlexGroups;
inline constexpr uint32_t kAccepted = kFileType | kNeedsRecovery | kMetaGroups | kOfExt4;
}  // namespace Incompat

namespace RoCompat {
inline constexpr uint32_t kSparseSuper = 0x1;
inline constexpr uint32_t kLargeFile = 0x2;
inline constexpr uint32_t kHugeFile = 0x8;
inline constexpr uint32_t kGroupChecksums = 0x10;
inline constexpr uint32_t kManySubdirectories = 0x20;
inline constexpr uint32_t kExtraInodeSize = 0x40;
inline constexpr uint32_t kOfExt4 =
    kHugeFile | kGroupChecksums | kManySubdirectories | kExtraInodeSize;
inline constexpr uint32_t kWritable = kSparseSuper | kLargeFile | kOfExt4;
}  // namespace RoCompat

using HashSeed = std::array<le32, 4>;

struct SuperBlock {
  static constexpr uint32_t kUnsignedHashFlag = 0x2;

  le32 inodeCount;
  le32 blockCountLow;
  le32 reservedBlocksLow;
  le32 freeBlocksLow;
  le32 freeInodes;
  le32 firstDataBlock;
  le32 blockSizeLog;  // Of the size in KiB.
  le32 clusterSizeLog;
  le32 blocksPerGroup;
  le32 clustersPerGroup;
  le32 inodesPerGroup;
  Unused<12> mountHistory;
  le16 magic;
  Unused<14> checkHistory;
  le32 creatorOs;
  le32 revision;
  Unused<4> reservedBlocksOwner;
  le32 firstInodeNumber;  // From revision 1, as is the inode size.
  le16 inodeSize;
  le16 groupOfThisCopy;
  le32 compat;
  le32 incompat;
  le32 roCompat;
  std::array<uint8_t, 16> uuid;
  std::array<uint8_t, 16> volumeName;
  Unused<70> lastMountPointAndHints;
  le16 reservedDescriptorBlocks;
  Unused<28> journalLocation;
  HashSeed hashSeed;
  uint8_t defaultHashVersion;
  uint8_t journalBackupType;
  le16 descriptorSize;
  le32 mountOptions;
  le32 firstMetaGroup;
  Unused<72> creationTimeAndJournalBackup;
  le32 blockCountHigh;
  le32 reservedBlocksHigh;
  le32 freeBlocksHigh;
  le16 minExtraInodeSize;
  le16 wantedExtraInodeSize;
  le32 flags;
  Unused<16> strideAndMountProtection;
  uint8_t flexGroupLog;
  Unused<651> rest;
};
static_assert(sizeof(SuperBlock) == 1024 && offsetof(SuperBlock, hashSeed) == 236 &&
              offsetof(SuperBlock, flags) == 352);

// A whole descriptor, except on a 64-bit volume: there GroupDescriptorHigh and padding follow.
struct GroupDescriptorLow {
  static constexpr uint16_t kInodeBitmapUninitialized = 0x1;
  static constexpr uint16_t kBlockBitmapUninitialized = 0x2;

  le32 blockBitmap;
  le32 inodeBitmap;
  le32 inodeTable;
  le16 freeBlocks;
  le16 freeInodes;
  le16 directories;
  le16 flags;
  Unused<8> snapshotAndBitmapChecksums;
  le16 unusedInodes;
  le16 checksum;
};
static_assert(sizeof(GroupDescriptorLow) == 32);

struct GroupDescriptorHigh {
  le32 blockBitmap;
  le32 inodeBitmap;
  le32 inodeTable;
  le16 freeBlocks;
  le16 freeInodes;
  le16 directories;
  le16 unusedInodes;
  Unused<12> rest;
};
static_assert(sizeof(GroupDescriptorHigh) == 32);

namespace InodeFlag {
inline constexpr uint32_t kHashedIndex = 0x1000;
inline constexpr uint32_t kCountsBlocks = 0x40000;  // Not units of 512 bytes.
inline constexpr uint32_t kExtents = 0x80000;
inline constexpr uint32_t kInheritedByDirectories = 0x1C4FF;
inline constexpr uint32_t kInheritedByFiles = 0xC4FF;
inline constexpr uint32_t kInheritedByOthers = 0xC0;
}  // namespace InodeFlag

inline constexpr uint16_t kPermissionBits = 0xFFF;

// The root of an extent tree, a block map, a short link target or device numbers.
using MapArea = std::array<uint8_t, 60>;

struct InodeRecord {
  le16 mode;
  le16 ownerLow;
  le32 sizeLow;
  le32 accessTime;
  le32 changeTime;
  le32 modificationTime;
  le32 deletionTime;
  le16 groupLow;
  le16 linkCount;
  le32 blockCountLow;
  le32 flags;
  le32 version;
  MapArea map;
  le32 generation;
  le32 attributeBlockLow;
  le32 sizeHigh;  // Of regular files only.
  le32 fragment;
  le16 blockCountHigh;
  le16 attributeBlockHigh;
  le16 ownerHigh;
  le16 groupHigh;
  Unused<4> checksum;
};
static_assert(sizeof(InodeRecord) == 128);

// Follows InodeRecord in a larger inode. Only its first `size` bytes exist; extended attributes
// take the rest of the inode.
struct InodeExtra {
  le16 size;
  le16 checksum;
  le32 changeTimeExtra;
  le32 modificationTimeExtra;
  le32 accessTimeExtra;
  le32 creationTime;
  le32 creationTimeExtra;
  le32 version;
};
static_assert(sizeof(InodeExtra) == 28);

struct ExtentHeader {
  static constexpr uint16_t kMagic = 0xF30A;

  le16 magic;
  le16 count;
  le16 capacity;
  le16 depth;  // 0 for a leaf.
  le32 generation;
};

struct ExtentIndexRecord {
  le32 firstLogicalBlock;
  le32 childLow;
  le16 childHigh;
  le16 unused;
};

// A length above kMaxWrittenLength marks the extent as unwritten, and is that much too large.
struct ExtentRecord {
  static constexpr uint32_t kMaxWrittenLength = 32768;

  le32 firstLogicalBlock;
  le16 length;
  le16 startHigh;
  le32 startLow;
};
static_assert(sizeof(ExtentHeader) == 12 && sizeof(ExtentIndexRecord) == 12 &&
              sizeof(ExtentRecord) == 12);

// Followed by the name. The record lengths of a block's entries cover it exactly.
struct DirEntryHeader {
  le32 inodeNumber;  // 0 for no entry.
  le16 recordLength;
  uint8_t nameLength;
  uint8_t fileType;
};
static_assert(sizeof(DirEntryHeader) == 8);

// Opens block 0 of a directory that has a hashed index.
struct DxRootHeader {
  Unused<24> dotEntries;
  le32 reserved;
  uint8_t hashVersion;
  uint8_t infoLength;
  uint8_t indirectLevels;
  uint8_t flags;
};
static_assert(sizeof(DxRootHeader) == 32);

// In the first entry of an index block, DxLimits takes the place of the hash.
struct DxEntry {
  le32 hash;  // Bit 0: the block continues the hash of the block before it.
  le32 block;
};
struct DxLimits {
  le16 limit;
  le16 count;
};
static_assert(sizeof(DxEntry) == 8 && sizeof(DxLimits) == 4);

inline constexpr uint32_t kAttributeMagic = 0xEA020000;

struct AttributeBlockHeader {
  le32 magic;
  le32 referenceCount;
  le32 blockCount;
  Unused<20> rest;

  bool IsValid() const {
    return magic == kAttributeMagic && referenceCount != 0 && blockCount == 1;
  }
};
static_assert(sizeof(AttributeBlockHeader) == 32);

// Followed by the name, padded to four bytes.
struct AttributeEntry {
  uint8_t nameLength;
  uint8_t nameIndex;
  le16 valueOffset;
  le32 valueInode;
  le32 valueSize;
  le32 hash;
};
static_assert(sizeof(AttributeEntry) == 16);

// Two stored halves as one number, and back.
template <class Low, class High>
uint64_t Join(Low low, High high) {
  return uint64_t{low} | uint64_t{high} << 8 * sizeof(Low);
}

template <class Low, class High>
void Split(uint64_t value, Low& low, High& high) {
  low = static_cast<decltype(low.Value())>(value);
  high = static_cast<decltype(high.Value())>(value >> 8 * sizeof(Low));
}

}  // namespace extfs
