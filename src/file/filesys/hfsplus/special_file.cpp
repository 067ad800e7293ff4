/*
 * Bounds access to a metadata file by the size of its fork. The constructor refuses an extent list
 * that does not match the fork. Read and Write then test the range against the fork's current size
 * and let the volume's I/O map it to extents.
 */
#include "file/filesys/hfsplus/special_file.h"

#include <utility>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace hfsplus {

SpecialFile::SpecialFile(Volume& volume, ForkData& fork, ExtentsDescriptorArray extents)
    : volume_(volume), fork_(fork), extents_(std::move(extents)) {
  if (!IsExtentListComplete(extents_, fork, volume.Io().BlockSize())) {
    throw MakeError(FileError::Corrupted);
  }
}

void SpecialFile::RequireInside(uint64_t offset, uint64_t size) const {
  if (!RangeFits(offset, size, Size())) {
    throw MakeError(FileError::Corrupted);
  }
}

void SpecialFile::Read(uint64_t offset, ByteSpan bytes) {
  RequireInside(offset, bytes.size());
  volume_.Io().ReadData(extents_, offset, bytes);
}

void SpecialFile::Write(uint64_t offset, ConstByteSpan bytes) {
  RequireInside(offset, bytes.size());
  volume_.Io().WriteData(extents_, offset, bytes);
}

bool IsExtentListComplete(const ExtentsDescriptorArray& extents, const ForkData& fork,
                          uint32_t blockSize) {
  // Without the widening, 1048576 blocks of 4096 bytes would come to 0 in 32 bits.
  return extents.TotalBlocks() == fork.totalBlocks &&
         fork.logicalSize <= uint64_t{fork.totalBlocks} * blockSize;
}

ExtentsDescriptorArray FirstExtents(Volume& volume, const ForkData& fork) {
  ExtentsDescriptorArray extents;
  extents.Add(fork.extents, volume.Header().totalBlocks);
  return extents;
}

}  // namespace hfsplus
