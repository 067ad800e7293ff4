/*
 * Holds the volume's group descriptors in one table, filled block by block at construction and
 * checked against their checksums where the volume has them. Readers get joined copies. A change
 * alters the table and notes the group, and reaches a block buffer when WriteGroupDescriptors
 * runs, so that call must follow the last change. The rules that place superblock copies and
 * descriptor blocks also tell which blocks at a group's start are taken, and the synthesized block
 * bitmap is built on that.
 */
#include "file/filesys/extfs/extfs_groups.h"

#include <algorithm>

#include "common/checksum.h"
#include "file/filesys/extfs/extfs_super.h"
#include "resizer/library/bit_range.h"

namespace extfs {
namespace {

constexpr auto kCrc16Table = ReflectedCrcTable<uint16_t>(0xA001);

// Passing an earlier result as `running` continues it, so several pieces give the same value as
// one buffer holding them in a row.
uint16_t Crc16(ConstByteSpan data, uint16_t running = 0xFFFF) {
  for (const uint8_t byte : data) {
    running = kCrc16Table[(running ^ byte) & 0xFF] ^ running >> 8;
  }
  return running;
}

// Divides `base` out until something else remains: for base 3, 9 becomes 3 and then 1, while 6
// stops at 2. A value of 1 counts as a power, 0 does not.
bool IsPowerOf(uint32_t base, uint32_t value) {
  while (value > 1 && value % base == 0) {
    value /= base;
  }
  return value == 1;
}

}  // namespace

GroupTable::GroupTable(ExtfsDriver& driver) : driver_(driver), geometry_(driver.GetGeometry()) {
  for (uint64_t group = 0; group < geometry_.groupCount; group += geometry_.descriptorsPerBlock) {
    // The last block may be partly filled: 100 groups at 64 per block take 64 descriptors, then
    // 36.
    const uint64_t count =
        std::min<uint64_t>(geometry_.descriptorsPerBlock, geometry_.groupCount - group);
    const Buffer block = driver_.GetBlockBuffer(DescriptorBlock(group));
    Append(table_, block.Data().first(count * geometry_.descriptorSize));
  }
  if (driver_.HasRoCompat(RoCompat::kGroupChecksums)) {
    VerifyGroupDescrs();
  }
}

GroupDescriptor GroupTable::GetGroupDescriptor(uint32_t group) const {
  const ByteView stored(StoredDescriptor(group));
  const auto& low = stored.At<GroupDescriptorLow>();
  const auto high =
      geometry_.is64Bit ? stored.Read<GroupDescriptorHigh>(sizeof(low)) : GroupDescriptorHigh{};
  return {.blockBitmap = Join(low.blockBitmap, high.blockBitmap),
          .inodeBitmap = Join(low.inodeBitmap, high.inodeBitmap),
          .inodeTable = Join(low.inodeTable, high.inodeTable),
          .freeBlocks = static_cast<uint32_t>(Join(low.freeBlocks, high.freeBlocks)),
          .freeInodes = static_cast<uint32_t>(Join(low.freeInodes, high.freeInodes)),
          .directories = static_cast<uint32_t>(Join(low.directories, high.directories)),
          .unusedInodes = static_cast<uint32_t>(Join(low.unusedInodes, high.unusedInodes)),
          .flags = low.flags};
}

void GroupTable::SetGroupDescriptor(uint32_t group, const GroupDescriptor& descriptor) {
  // OffsetOf throws for a group beyond the last before that group can enter the dirty set.
  const MutableByteView stored = MutableByteView(table_).From(OffsetOf(group));
  dirtyGroups_.insert(group);
  driver_.MarkSuperBlockDirty();

  // Takes the upper halves that a layout without them cannot store.
  GroupDescriptorHigh absent{};
  auto& low = stored.At<GroupDescriptorLow>();
  auto& high = geometry_.is64Bit ? stored.At<GroupDescriptorHigh>(sizeof(low)) : absent;
  Split(descriptor.freeBlocks, low.freeBlocks, high.freeBlocks);
  Split(descriptor.freeInodes, low.freeInodes, high.freeInodes);
  Split(descriptor.directories, low.directories, high.directories);
  Split(descriptor.unusedInodes, low.unusedInodes, high.unusedInodes);
  low.flags = descriptor.flags;
}

void GroupTable::WriteGroupDescriptors() {
  while (!dirtyGroups_.empty()) {
    const uint32_t group = *dirtyGroups_.begin();
    // Set this late because the counts and flags it covers may change many times between writes.
    // Checksum skips this field, so the old value does not matter.
    MutableByteView(table_).At<GroupDescriptorLow>(OffsetOf(group)).checksum = Checksum(group);
    const Buffer block = driver_.GetBlockBuffer(DescriptorBlock(group));
    block.PrepareToWrite();
    // With 32-byte descriptors and 4096-byte blocks, group 130 lies at byte 4160 of the table and
    // so at byte 64 of its block.
    block.MutableView().WriteBytes(OffsetOf(group) % geometry_.blockSize, StoredDescriptor(group));
    block.MarkDirty();
    // Forgotten only once its buffer is dirty, so a group whose block fails to load stays listed
    // for the next call.
    dirtyGroups_.erase(group);
  }
}

Bytes GroupTable::SynthesizeBlockBitmap(uint32_t group) const {
  const uint64_t first = geometry_.FirstBlockOf(group);
  const uint64_t size = std::min<uint64_t>(geometry_.blocksPerGroup, geometry_.blockCount - first);
  const uint64_t leading = LeadingMetadataBlocks(group);
  RequireSound(leading <= size);
  // Everything starts out used, and only the blocks between the leading metadata and the group's
  // end are cleared. In a last group of 1000 blocks the bits from 1000 on thus stay set, and
  // nothing can be allocated there.
  Bytes bitmap(geometry_.blockSize, 0xFF);
  resizer::ClearBitRange(bitmap, leading, size);

  // In a flex group they usually lie in another group, whose bitmap is initialised.
  const auto markUsed = [&](uint64_t block, uint64_t count) {
    const bool startsInside = block >= first && block - first < size;
    // Without flex groups each range must lie wholly inside this group. With them, a range that
    // starts elsewhere is skipped, and one that runs past the end is cut there.
    RequireSound(geometry_.groupsPerFlexGroup > 1 ||
                 (startsInside && RangeFits(block - first, count, size)));
    if (startsInside) {
      resizer::SetBitRange(bitmap, block - first, std::min(block - first + count, size));
    }
  };
  const GroupDescriptor descriptor = GetGroupDescriptor(group);
  markUsed(descriptor.blockBitmap, 1);
  markUsed(descriptor.inodeBitmap, 1);
  markUsed(descriptor.inodeTable, geometry_.inodeTableBlocks);
  return bitmap;
}

Bytes GroupTable::SynthesizeInodeBitmap() const {
  // Bits beyond the group's inodes stay set, as they stand for no inode.
  Bytes bitmap(geometry_.blockSize, 0xFF);
  resizer::ClearBitRange(bitmap, 0, geometry_.inodesPerGroup);
  return bitmap;
}

uint64_t GroupTable::OffsetOf(uint32_t group) const {
  RequireSound(group < geometry_.groupCount);
  return uint64_t{group} * geometry_.descriptorSize;
}

ConstByteSpan GroupTable::StoredDescriptor(uint32_t group) const {
  return ConstByteSpan(table_).subspan(OffsetOf(group), geometry_.descriptorSize);
}

// Covers the volume's UUID, the group number and the descriptor without its checksum field. The
// number makes a descriptor stored in another group's place fail. A descriptor with no upper part
// adds an empty last piece, which leaves the value as it is.
uint16_t GroupTable::Checksum(uint32_t group) const {
  const ConstByteSpan stored = StoredDescriptor(group);
  uint16_t crc = Crc16(driver_.Super().uuid);
  crc = Crc16(AsBytes(le32(group)), crc);
  crc = Crc16(stored.first(offsetof(GroupDescriptorLow, checksum)), crc);
  return Crc16(stored.subspan(sizeof(GroupDescriptorLow)), crc);
}

void GroupTable::VerifyGroupDescrs() const {
  for (uint32_t group = 0; group < geometry_.groupCount; ++group) {
    RequireSound(ByteView(StoredDescriptor(group)).At<GroupDescriptorLow>().checksum ==
                 Checksum(group));
  }
}

// With sparse copies these are groups 0, 1, 3, 5, 7, 9, 25, 27, 49 and so on, but not 15. Group 1
// passes as a power of 3.
bool GroupTable::HasSuperBlockBackup(uint32_t group) const {
  return !driver_.HasRoCompat(RoCompat::kSparseSuper) || group == 0 || IsPowerOf(3, group) ||
         IsPowerOf(5, group) || IsPowerOf(7, group);
}

bool GroupTable::IsInMetaGroup(uint32_t group) const {
  return group / geometry_.descriptorsPerBlock >= geometry_.descriptorBlocks;
}

// With 64 descriptors per block and two descriptor blocks, group 70 is found in the second block
// after the first superblock. Group 130 is in a meta group led by group 128, which has no
// superblock copy if those are sparse, so its descriptors are in the first block of group 128.
uint64_t GroupTable::DescriptorBlock(uint32_t group) const {
  if (!IsInMetaGroup(group)) {
    return uint64_t{geometry_.firstDataBlock} + 1 + group / geometry_.descriptorsPerBlock;
  }
  const uint32_t leader = AlignDown(group, geometry_.descriptorsPerBlock);
  return geometry_.FirstBlockOf(leader) + (HasSuperBlockBackup(leader) ? 1 : 0);
}

uint64_t GroupTable::LeadingMetadataBlocks(uint32_t group) const {
  const uint64_t superBlocks = HasSuperBlockBackup(group) ? 1 : 0;
  if (IsInMetaGroup(group)) {
    // The last, the first and the second group of a meta group hold its descriptors.
    return superBlocks + ((group + 1) % geometry_.descriptorsPerBlock < 3 ? 1 : 0);
  }
  // The product is 0 for a group without a superblock copy, since the descriptor copies and the
  // reserved blocks go with it.
  return superBlocks * (1 + geometry_.descriptorBlocks + driver_.Super().reservedDescriptorBlocks);
}

}  // namespace extfs
