#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "file/filesys/hfsplus/layout.h"

namespace hfsplus {

// A run of allocation blocks.
struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;

  uint32_t End() const { return start + count; }
  bool IsEmpty() const { return count == 0; }
  bool operator==(const Extent&) const = default;
};

// Empty when the two have no block in common.
Extent Intersection(Extent a, Extent b);

// The blocks of one fork, in file order.
class ExtentsDescriptorArray {
 public:
  // Appends the descriptors of a stored record as they are. Throws FileError::Corrupted for one
  // that is half zero or leaves a volume of `volumeBlocks`, and when the fork outgrows the volume.
  void Add(const ExtentRecord& record, uint32_t volumeBlocks);

  // Appends blocks, joining them to the last extent when they continue it.
  void Add(Extent extent);
  void Add(const ExtentsDescriptorArray& other);

  // Cuts the fork down to `blocks` and returns what was cut off.
  ExtentsDescriptorArray Shrink(uint32_t blocks);

  std::span<const Extent> Extents() const { return extents_; }
  uint32_t TotalBlocks() const { return fileEnds_.empty() ? 0 : fileEnds_.back(); }

  // From the fork's block `fileBlock` to the end of the extent that holds it. Throws
  // FileError::Corrupted beyond the fork's last block.
  Extent ExtractExtentPartByBlockIndex(uint64_t fileBlock) const;

  // The stored form. Record 0 belongs in the fork data, the others in the extents overflow file.
  size_t RecordCount() const;
  ExtentRecord ExtentRecordByIndex(size_t record) const;
  uint32_t StartBlockForRecord(size_t record) const;

  // Sets the fork data's block count and first eight extents.
  void StoreIn(ForkData& fork) const;

 private:
  void Append(Extent extent);

  std::vector<Extent> extents_;
  std::vector<uint32_t> fileEnds_;  // For each extent, the fork's block count up to its end.
};

}  // namespace hfsplus
