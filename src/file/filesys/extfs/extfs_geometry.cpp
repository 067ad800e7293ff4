/*
 * Turns a superblock into a Geometry and rejects numbers that do not fit together. The order
 * matters: features are judged first, because they decide how other fields are read, and then
 * blocks, inodes and groups are derived, each step dividing by values that the one before has
 * checked. RequireSound reports contradictions, while NotSupported is thrown for valid layouts
 * that are not handled. AllowsChanges is a separate, stricter question, as a readable volume may
 * still have to stay unmodified.
 */
#include "file/filesys/extfs/extfs_geometry.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "file/filesys/extfs/extfs_supp.h"

namespace extfs {
namespace {

constexpr uint32_t kSmallestBlockSize = 1024;
constexpr uint32_t kMaxBlockSizeLog = 6;
constexpr uint32_t kLargestExt3BlockSize = 8192;
constexpr uint32_t kMaxDescriptorSize = 1024;
constexpr uint32_t kFirstInodeNumber = 11;
constexpr uint32_t kLinux = 0;

uint64_t BlockField(const SuperBlock& super, le32 low, le32 high) {
  // Without the 64-bit feature the high half is ignored, whatever it contains.
  return (super.incompat & Incompat::k64Bit) != 0 ? Join(low, high) : low.Value();
}

void CheckFileSystemFeatures(const SuperBlock& super) {
  // Unknown read-only-compatible features do not prevent reading, so they are left to
  // AllowsChanges.
  if ((super.incompat & ~Incompat::kAccepted) != 0 || super.revision > 1 ||
      super.creatorOs != kLinux) {
    throw MakeError(FileError::NotSupported);
  }
}

resizer::FSType TypeOf(const SuperBlock& super, uint32_t blockSize) {
  // Any one of these is enough for Ext4; a journal matters only when none applies.
  if ((super.roCompat & RoCompat::kOfExt4) != 0 || (super.incompat & Incompat::kOfExt4) != 0 ||
      blockSize > kLargestExt3BlockSize) {
    return resizer::FSType::Ext4;
  }
  return (super.compat & Compat::kJournal) != 0 ? resizer::FSType::Ext3 : resizer::FSType::Ext2;
}

void DeriveBlocks(const SuperBlock& super, uint32_t sectorSize, uint64_t sectorCount,
                  Geometry& geometry) {
  // Must precede the shift; the largest accepted size is 1024 << 6, or 65536 bytes.
  RequireSound(super.blockSizeLog <= kMaxBlockSizeLog);
  geometry.blockSize = kSmallestBlockSize << super.blockSizeLog;
  // Also ensures that a block is not smaller than a sector, so sectorsPerBlock is at least 1 and
  // can be divided by.
  RequireSound(geometry.blockSize % sectorSize == 0);
  geometry.sectorsPerBlock = geometry.blockSize / sectorSize;
  geometry.blockCount = BlockField(super, super.blockCountLow, super.blockCountHigh);
  // Dividing the sector count avoids the overflow that multiplying a huge block count could cause.
  RequireSound(geometry.blockCount <= sectorCount / geometry.sectorsPerBlock);
  geometry.firstDataBlock = super.firstDataBlock;
  RequireSound(geometry.firstDataBlock < geometry.blockCount);
  geometry.blocksPerGroup = super.blocksPerGroup;
  // A group's bitmap fills one block, and each bit stands for one block of the group: 4096 bytes
  // cover at most 32768.
  RequireSound(geometry.blocksPerGroup != 0 && geometry.blocksPerGroup <= geometry.blockSize * 8);
}

void DeriveInodes(const SuperBlock& super, Geometry& geometry) {
  const uint32_t firstNumber =
      super.revision == 0 ? kFirstInodeNumber : super.firstInodeNumber.Value();
  RequireSound(firstNumber >= kFirstInodeNumber);
  // Numbers start at 1 and indexes at 0, so inode number 11 has index 10.
  geometry.firstFreeableInode = firstNumber - 1;
  geometry.inodeCount = super.inodeCount;
  RequireSound(geometry.inodeCount > geometry.firstFreeableInode);

  geometry.inodeSize = super.revision == 0 ? sizeof(InodeRecord) : super.inodeSize.Value();
  RequireSound(geometry.inodeSize >= sizeof(InodeRecord) &&
               geometry.blockSize % geometry.inodeSize == 0);
  if ((super.roCompat & RoCompat::kExtraInodeSize) != 0) {
    RequireSound(super.minExtraInodeSize <= super.wantedExtraInodeSize &&
                 sizeof(InodeRecord) + super.wantedExtraInodeSize <= geometry.inodeSize);
  }
  geometry.inodesPerBlock = geometry.blockSize / geometry.inodeSize;
  geometry.inodesPerGroup = super.inodesPerGroup;
  // The last condition makes the inode table end on a block boundary. With 4096-byte blocks,
  // 256-byte inodes and 8192 inodes per group, 16 fit in a block and the table takes 512 blocks.
  RequireSound(geometry.inodesPerGroup != 0 && geometry.inodesPerGroup <= geometry.blockSize * 8 &&
               geometry.inodesPerGroup % geometry.inodesPerBlock == 0);
  geometry.inodeTableBlocks = geometry.inodesPerGroup / geometry.inodesPerBlock;
}

void DeriveGroups(const SuperBlock& super, Geometry& geometry) {
  const uint64_t groupedBlocks = geometry.blockCount - geometry.firstDataBlock;
  geometry.groupCount = geometry.inodeCount / geometry.inodesPerGroup;
  // The groups counted by inodes must equal those counted by blocks, where the last group may be
  // short: 100000 blocks in groups of 32768 make 4 groups, so 8192 inodes per group require 32768
  // in total.
  RequireSound(geometry.inodeCount % geometry.inodesPerGroup == 0 &&
               geometry.groupCount == DivideRoundingUp(groupedBlocks, geometry.blocksPerGroup));

  geometry.descriptorSize = sizeof(GroupDescriptorLow);
  // The stored descriptor size is used only with the 64-bit feature; otherwise the short form
  // applies.
  if (geometry.is64Bit) {
    geometry.descriptorSize = super.descriptorSize;
    RequireSound(geometry.descriptorSize >=
                     sizeof(GroupDescriptorLow) + sizeof(GroupDescriptorHigh) &&
                 geometry.descriptorSize <= kMaxDescriptorSize &&
                 geometry.blockSize % geometry.descriptorSize == 0);
  }
  geometry.descriptorsPerBlock = geometry.blockSize / geometry.descriptorSize;
  geometry.descriptorBlocks = DivideRoundingUp(geometry.groupCount, geometry.descriptorsPerBlock);
  if ((super.incompat & Incompat::kMetaGroups) != 0) {
    // With meta groups, only the descriptor blocks before the first meta group follow the
    // superblock, so the count is cut to that number.
    RequireSound(super.firstMetaGroup <= geometry.descriptorBlocks);
    geometry.descriptorBlocks = super.firstMetaGroup;
  }

  // The superblock, one descriptor block and the two bitmaps.
  constexpr uint32_t kOtherMetadataBlocks = 4;
  // The smaller bound matters for a volume that does not fill even one group.
  RequireSound(
      std::max(geometry.descriptorBlocks, geometry.inodeTableBlocks + kOtherMetadataBlocks) <
      std::min<uint64_t>(geometry.blocksPerGroup, groupedBlocks));
  if ((super.incompat & Incompat::kFlexGroups) != 0) {
    // Shifting a 32-bit value by 32 or more is undefined.
    RequireSound(super.flexGroupLog < 32);
    geometry.groupsPerFlexGroup = 1U << super.flexGroupLog;
  }
}

void RefuseClusters(const SuperBlock& super) {
  // The superblock starts at byte 1024, which is block 1 with 1024-byte blocks and lies within
  // block 0 with larger ones.
  const uint32_t blockOfSuperBlock = super.blockSizeLog == 0 ? 1 : 0;
  if (super.firstDataBlock != blockOfSuperBlock || super.clusterSizeLog != super.blockSizeLog ||
      super.clustersPerGroup != super.blocksPerGroup) {
    throw MakeError(FileError::NotSupported);
  }
}

void CheckCounts(const SuperBlock& super, const Geometry& geometry) {
  // Reserved inodes are never counted as free, so they are subtracted from the limit.
  RequireSound(super.freeInodes <= geometry.inodeCount - geometry.firstFreeableInode);
  RequireSound(FreeBlocksOf(super) < geometry.blockCount);
  RequireSound(BlockField(super, super.reservedBlocksLow, super.reservedBlocksHigh) <
               geometry.blockCount);
  RequireSound(super.reservedDescriptorBlocks == 0 || (super.compat & Compat::kResizeInode) != 0);
}

}  // namespace

Geometry DeriveGeometry(const SuperBlock& super, uint32_t sectorSize, uint64_t sectorCount) {
  CheckFileSystemFeatures(super);
  Geometry geometry;
  geometry.is64Bit = (super.incompat & Incompat::k64Bit) != 0;
  DeriveBlocks(super, sectorSize, sectorCount, geometry);
  geometry.type = TypeOf(super, geometry.blockSize);
  DeriveInodes(super, geometry);
  DeriveGroups(super, geometry);
  // Runs after the derivation, so a superblock that is both contradictory and clustered is
  // reported as corrupted.
  RefuseClusters(super);
  CheckCounts(super, geometry);
  return geometry;
}

// With kSparseSuper2 the superblock's backups lie where the allocator does not expect them.
bool AllowsChanges(const SuperBlock& super) {
  // A volume that needs recovery has journal entries still to be replayed, and these could
  // overwrite new changes.
  return (super.roCompat & ~RoCompat::kWritable) == 0 &&
         (super.incompat & Incompat::kNeedsRecovery) == 0 &&
         (super.compat & Compat::kSparseSuper2) == 0;
}

uint64_t FreeBlocksOf(const SuperBlock& super) {
  return BlockField(super, super.freeBlocksLow, super.freeBlocksHigh);
}

}  // namespace extfs
