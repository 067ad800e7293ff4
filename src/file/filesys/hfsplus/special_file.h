#pragma once

#include <cstdint>

#include "file/filesys/hfsplus/extents.h"
#include "file/filesys/hfsplus/volume.h"

namespace hfsplus {

// A file of metadata, whose fork data lies in the volume header.
class SpecialFile {
 protected:
  // Throws FileError::Corrupted unless the extents are all of the fork's and hold its size.
  SpecialFile(Volume& volume, ForkData& fork, ExtentsDescriptorArray extents);

  uint64_t Size() const { return fork_.logicalSize; }

  // Both throw FileError::Corrupted beyond the file's size.
  void Read(uint64_t offset, ByteSpan bytes);
  void Write(uint64_t offset, ConstByteSpan bytes);

  Volume& volume_;
  ForkData& fork_;
  ExtentsDescriptorArray extents_;

 private:
  void RequireInside(uint64_t offset, uint64_t size) const;
};

// Whether the extents are exactly the fork's blocks, and enough for its size.
bool IsExtentListComplete(const ExtentsDescriptorArray& extents, const ForkData& fork,
                          uint32_t blockSize);

// The extents that the fork data itself holds.
ExtentsDescriptorArray FirstExtents(Volume& volume, const ForkData& fork);

}  // namespace hfsplus
