#pragma once

#include <cstdint>
#include <set>

#include "common/bytes.h"
#include "file/filesys/extfs/extfs_geometry.h"

namespace extfs {

class ExtfsDriver;

// A group descriptor with its halves joined.
struct GroupDescriptor {
  uint64_t blockBitmap = 0;
  uint64_t inodeBitmap = 0;
  uint64_t inodeTable = 0;
  uint32_t freeBlocks = 0;
  uint32_t freeInodes = 0;
  uint32_t directories = 0;
  uint32_t unusedInodes = 0;  // At the end of the inode table, and possibly never initialised.
  uint16_t flags = 0;
};

// All group descriptors of a volume, held in memory. A group beyond the last is
// FileError::Corrupted. The backups of the table are neither read nor written.
class GroupTable {
 public:
  // Loads the table and verifies its checksums.
  explicit GroupTable(ExtfsDriver& driver);

  GroupDescriptor GetGroupDescriptor(uint32_t group) const;
  // Stores the counts and the flags.
  void SetGroupDescriptor(uint32_t group, const GroupDescriptor& descriptor);
  // Puts the changed descriptors into their buffers.
  void WriteGroupDescriptors();

  // What the bitmaps of a group would hold, had they been initialised.
  Bytes SynthesizeBlockBitmap(uint32_t group) const;
  Bytes SynthesizeInodeBitmap() const;

 private:
  uint64_t OffsetOf(uint32_t group) const;
  ConstByteSpan StoredDescriptor(uint32_t group) const;
  uint16_t Checksum(uint32_t group) const;
  void VerifyGroupDescrs() const;

  bool HasSuperBlockBackup(uint32_t group) const;
  bool IsInMetaGroup(uint32_t group) const;
  uint64_t DescriptorBlock(uint32_t group) const;
  uint64_t LeadingMetadataBlocks(uint32_t group) const;

  ExtfsDriver& driver_;
  const Geometry& geometry_;
  Bytes table_;
  std::set<uint32_t> dirtyGroups_;
};

}  // namespace extfs
