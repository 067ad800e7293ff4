#pragma once

#include <cstdint>

#include "file/filesys/extfs/extfs_groups.h"
#include "file/filesys/extfs/extfs_supp.h"

namespace extfs {

// Hands out blocks, or inode indexes, from the bitmaps of the groups and keeps the descriptors'
// counts current. The search goes on where the last one ended, and knows no locality.
class ExtfsObjectAllocator {
 public:
  virtual ~ExtfsObjectAllocator() = default;

  // Throws FileError::DiskFull. `kind` is that of the inode, and means nothing for a block.
  uint64_t Allocate(EntryKind kind = EntryKind::File);
  // An object that is out of range or free already is FileError::Corrupted.
  virtual void Free(uint64_t object, EntryKind kind = EntryKind::File);

 protected:
  struct Range {
    uint64_t first;  // Bit 0 of group 0.
    uint64_t floor;  // Nothing below it is handed out.
    uint64_t end;
    uint32_t perGroup;
  };

  struct Change {
    bool allocated;
    uint32_t bit;
    uint32_t freeCount;  // Of the group, afterwards.
    EntryKind kind;
  };

  ExtfsObjectAllocator(ExtfsDriver& driver, const Range& range)
      : driver_(driver), range_(range), cursor_(range.floor) {}

  // Initialises a bitmap that never was.
  virtual Buffer ReadBitmap(uint32_t group) = 0;
  virtual void UpdateGroup(GroupDescriptor& descriptor, const Change& change) = 0;

  bool IsUninitialized(const GroupDescriptor& descriptor, uint16_t flag) const;

  ExtfsDriver& driver_;

 private:
  // Makes the object's group the current one and answers the object's bit in it.
  uint32_t Select(uint64_t object);
  uint32_t GroupSize(uint32_t group) const;
  void Mark(uint32_t bit, bool allocated, EntryKind kind);

  const Range range_;
  uint64_t cursor_;
  bool full_ = false;

  // The current group, once there is a bitmap.
  Buffer bitmap_;
  uint32_t group_ = 0;
  uint32_t freeCount_ = 0;
};

class ExtfsBlockAllocator final : public ExtfsObjectAllocator {
 public:
  explicit ExtfsBlockAllocator(ExtfsDriver& driver);

  // Also forgets the block's cached buffer.
  void Free(uint64_t block, EntryKind kind = EntryKind::File) override;

 private:
  Buffer ReadBitmap(uint32_t group) override;
  void UpdateGroup(GroupDescriptor& descriptor, const Change& change) override;
};

class ExtfsInodeAllocator final : public ExtfsObjectAllocator {
 public:
  explicit ExtfsInodeAllocator(ExtfsDriver& driver);

 private:
  Buffer ReadBitmap(uint32_t group) override;
  void UpdateGroup(GroupDescriptor& descriptor, const Change& change) override;
};

}  // namespace extfs
