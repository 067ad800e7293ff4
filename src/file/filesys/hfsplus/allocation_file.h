#pragma once

#include <cstdint>
#include <optional>

#include "file/filesys/hfsplus/bitmap.h"
#include "file/filesys/hfsplus/special_file.h"

namespace hfsplus {

// The bitmap of used allocation blocks, kept in memory, and the header's count of free ones.
class AllocationFile : private SpecialFile {
 public:
  // A bitmap from the caller, unless empty, is used instead of the stored one.
  AllocationFile(Volume& volume, ExtentsDescriptorArray extents, ConstByteSpan callerBitmap);

  // Takes `blocks` blocks to extend a fork, in runs that are multiples of `unit`, or nothing when
  // they cannot be found. It looks after the fork first, then before it, then anywhere.
  std::optional<ExtentsDescriptorArray> Allocate(const ExtentsDescriptorArray& fork,
                                                 uint32_t blocks, uint32_t unit = 1);

  // The same in as few runs as possible, for a fork that moves.
  std::optional<ExtentsDescriptorArray> DefragmentAndAllocate(uint32_t blocks, uint32_t unit);

  // Throws FileError::Corrupted unless the blocks are all in use and all different. Call it before
  // the change that gives them up: after that, Free cannot fail.
  void CheckCanFree(const ExtentsDescriptorArray& blocks) const;
  void Free(const ExtentsDescriptorArray& blocks);

  void Flush();

 private:
  Bitmap LoadBitmap(ConstByteSpan callerBitmap);
  std::optional<ExtentsDescriptorArray> SearchFreeSpace(std::initializer_list<Extent> areas,
                                                        uint32_t blocks, uint32_t unit);
  void MarkDirty(Extent blocks);

  Bitmap bitmap_;
  Extent dirtyBlocks_;  // Spans every block whose bit has changed since the last flush.
};

}  // namespace hfsplus
