/*
 * Finds, marks and releases blocks and inode indexes in per-group bitmaps. Allocate and Free go
 * through Select, which loads the bitmap of the object's group, and then through Mark, which
 * changes the bit and rewrites the group descriptor. The base class keeps one current group, a
 * cursor and a flag for a full volume; the derived classes say which bitmap to read and which
 * descriptor fields to change.
 */
#include "file/filesys/extfs/extfs_alloc.h"

#include <algorithm>

#include "file/filesys/extfs/extfs_super.h"
#include "resizer/library/bit_range.h"

namespace extfs {
namespace {

constexpr uint16_t kBlocksUninitialized = GroupDescriptorLow::kBlockBitmapUninitialized;
constexpr uint16_t kInodesUninitialized = GroupDescriptorLow::kInodeBitmapUninitialized;

}  // namespace

uint64_t ExtfsObjectAllocator::Allocate(EntryKind kind) {
  // `unseen` counts the candidates not yet searched, which ends the loop after one full round.
  // Once set, full_ makes later calls fail without a search until something is freed.
  for (uint64_t unseen = range_.end - range_.floor; !full_;) {
    if (cursor_ >= range_.end) {
      cursor_ = range_.floor;
    }
    const uint32_t start = Select(cursor_);
    const uint32_t size = GroupSize(group_);
    const uint32_t found = resizer::FindNthClearBit(bitmap_.Data(), start, size);
    // Moves to the object found or, if the group has none, to the start of the next group. With
    // 8192 per group, offset 8200 is bit 8 of group 1: a clear bit 20 leads to offset 8212, no
    // clear bit to 16384.
    cursor_ += found - start;
    if (found < size) {
      Mark(found, /*allocated=*/true, kind);
      return cursor_++;
    }
    // After wrapping, the group where the search began is scanned from its start, which can cover
    // more than is left; the minimum keeps the unsigned count from underflowing.
    unseen -= std::min<uint64_t>(unseen, size - start);
    full_ = unseen == 0;
  }
  throw MakeError(FileError::DiskFull);
}

void ExtfsObjectAllocator::Free(uint64_t object, EntryKind kind) {
  RequireSound(object >= range_.first && object < range_.end);
  const uint32_t bit = Select(object);
  RequireSound(resizer::TestBit(bitmap_.Data(), bit));
  Mark(bit, /*allocated=*/false, kind);
  // The cursor stays where it is, so the freed object is met again only when the search comes
  // round to it.
  full_ = false;
}

bool ExtfsObjectAllocator::IsUninitialized(const GroupDescriptor& descriptor, uint16_t flag) const {
  // The flags count only on a volume with group checksums; otherwise the bitmap on disk is taken
  // as it is.
  return driver_.HasRoCompat(RoCompat::kGroupChecksums) && (descriptor.flags & flag) != 0;
}

uint32_t ExtfsObjectAllocator::Select(uint64_t object) {
  const uint32_t group = (object - range_.first) / range_.perGroup;
  if (!bitmap_ || group != group_) {
    // Reading comes first: if it throws, the old bitmap, group number and count still belong
    // together. The count is taken from the bitmap, not from the descriptor.
    bitmap_ = ReadBitmap(group);
    group_ = group;
    freeCount_ = GroupSize(group) - resizer::CountBits(bitmap_.Data(), 0, GroupSize(group));
  }
  return (object - range_.first) % range_.perGroup;
}

uint32_t ExtfsObjectAllocator::GroupSize(uint32_t group) const {
  const uint64_t first = range_.first + uint64_t{group} * range_.perGroup;
  // The last group may be short: with first 1, end 10001 and 8192 per group, group 1 starts at
  // 8193 and has 1808 objects.
  return std::min<uint64_t>(range_.perGroup, range_.end - first);
}

void ExtfsObjectAllocator::Mark(uint32_t bit, bool allocated, EntryKind kind) {
  bitmap_.PrepareToWrite();
  if (allocated) {
    resizer::SetBit(bitmap_.Data(), bit);
    --freeCount_;
  } else {
    resizer::ClearBit(bitmap_.Data(), bit);
    ++freeCount_;
  }
  bitmap_.MarkDirty();

  // Read afresh each time, because the block and inode allocators change different fields of the
  // same descriptor and a kept copy would undo the other's changes.
  GroupDescriptor descriptor = driver_.Groups().GetGroupDescriptor(group_);
  UpdateGroup(descriptor, {allocated, bit, freeCount_, kind});
  driver_.Groups().SetGroupDescriptor(group_, descriptor);
}

ExtfsBlockAllocator::ExtfsBlockAllocator(ExtfsDriver& driver)
    : ExtfsObjectAllocator(driver, {.first = driver.GetGeometry().firstDataBlock,
                                    .floor = driver.GetGeometry().firstDataBlock,
                                    .end = driver.GetGeometry().blockCount,
                                    .perGroup = driver.GetGeometry().blocksPerGroup}) {}

void ExtfsBlockAllocator::Free(uint64_t block, EntryKind kind) {
  // The checks come first, so a block that is out of range or already free throws before its
  // buffer is dropped. Buffers are addressed by sector: block 100 with 8 sectors per block is
  // sector 800.
  ExtfsObjectAllocator::Free(block, kind);
  driver_.DiscardBuffer(block * driver_.GetGeometry().sectorsPerBlock);
}

Buffer ExtfsBlockAllocator::ReadBitmap(uint32_t group) {
  GroupTable& groups = driver_.Groups();
  GroupDescriptor descriptor = groups.GetGroupDescriptor(group);
  if (!IsUninitialized(descriptor, kBlocksUninitialized)) {
    return driver_.GetBlockBuffer(descriptor.blockBitmap);
  }
  Buffer bitmap = driver_.ReplaceBlock(descriptor.blockBitmap, groups.SynthesizeBlockBitmap(group));
  // Cleared only once the bitmap block has been replaced; from then on the bitmap is read instead
  // of synthesized, which would lose allocations.
  descriptor.flags &= ~kBlocksUninitialized;
  groups.SetGroupDescriptor(group, descriptor);
  return bitmap;
}

void ExtfsBlockAllocator::UpdateGroup(GroupDescriptor& descriptor, const Change& change) {
  descriptor.freeBlocks = change.freeCount;
}

ExtfsInodeAllocator::ExtfsInodeAllocator(ExtfsDriver& driver)
    : ExtfsObjectAllocator(driver, {.first = 0,
                                    .floor = driver.GetGeometry().firstFreeableInode,
                                    .end = driver.GetGeometry().inodeCount,
                                    .perGroup = driver.GetGeometry().inodesPerGroup}) {}

Buffer ExtfsInodeAllocator::ReadBitmap(uint32_t group) {
  GroupTable& groups = driver_.Groups();
  GroupDescriptor descriptor = groups.GetGroupDescriptor(group);
  if (!IsUninitialized(descriptor, kInodesUninitialized)) {
    return driver_.GetBlockBuffer(descriptor.inodeBitmap);
  }
  Buffer bitmap = driver_.ReplaceBlock(descriptor.inodeBitmap, groups.SynthesizeInodeBitmap());
  descriptor.flags &= ~kInodesUninitialized;
  // No inode of this group has been used yet, so the count starts at its maximum and UpdateGroup
  // lowers it.
  descriptor.unusedInodes = driver_.GetGeometry().inodesPerGroup;
  groups.SetGroupDescriptor(group, descriptor);
  return bitmap;
}

void ExtfsInodeAllocator::UpdateGroup(GroupDescriptor& descriptor, const Change& change) {
  descriptor.freeInodes = change.freeCount;
  if (change.kind == EntryKind::Directory) {
    descriptor.directories += change.allocated ? 1 : -1;
  }
  if (change.allocated && driver_.HasRoCompat(RoCompat::kGroupChecksums)) {
    // Counts the inodes after the highest one ever used. With 8192 per group, bit 10 leaves 8181;
    // a later bit 3 would give 8188, so the minimum keeps 8181. Freeing does not raise it.
    const uint32_t following = driver_.GetGeometry().inodesPerGroup - (change.bit + 1);
    descriptor.unusedInodes = std::min(descriptor.unusedInodes, following);
  }
}

}  // namespace extfs
