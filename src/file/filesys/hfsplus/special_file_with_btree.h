#pragma once

#include <cstdint>

#include "file/filesys/hfsplus/allocation_file.h"
#include "file/filesys/hfsplus/btree.h"
#include "file/filesys/hfsplus/special_file.h"

namespace hfsplus {

// A special file that holds a B-tree and grows with it, a clump at a time. A change for which it
// cannot grow throws FileError::DiskFull.
class SpecialFileWithBTree : public BTree, protected SpecialFile {
 public:
  // Hands the changed nodes to the volume's cache.
  void Flush() { WriteDirtyNodes(); }

 protected:
  // Does not use `allocation` yet.
  SpecialFileWithBTree(Volume& volume, AllocationFile& allocation, ForkData& fork,
                       ExtentsDescriptorArray extents);

  AllocationFile& allocation_;

 private:
  // Whether the file can be stored with these extents.
  virtual bool CanHold(const ExtentsDescriptorArray& /*extents*/) const { return true; }
  // Stores the extents beyond the first eight.
  virtual void SaveOverflowExtents(const ExtentsDescriptorArray& extents) = 0;

  void ReadTreeBytes(uint64_t offset, ByteSpan bytes) final { Read(offset, bytes); }
  void WriteTreeBytes(uint64_t offset, ConstByteSpan bytes) final { Write(offset, bytes); }
  void BeginTreeChange() final { volume_.BeginChange(); }
  void FlushMetadata() final { volume_.FlushMetadata(); }
  uint32_t AllocateNewUnusedNodesBunch() final;

  uint32_t BlocksPerNode() const;
  bool Extend(uint32_t blocks);
  bool Relocate(uint32_t blocks);
  void Adopt(const ExtentsDescriptorArray& extents);
};

}  // namespace hfsplus
