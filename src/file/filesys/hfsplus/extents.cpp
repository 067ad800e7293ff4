/*
 * Keeps a fork's extents in file order, with a parallel list of running totals: extents {100, 4}
 * and {300, 2} have the file ends 4 and 6. Both lists must change together, since lookups search
 * the totals and use the position found as an index into the extents.
 */
#include "file/filesys/hfsplus/extents.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace hfsplus {

Extent Intersection(Extent a, Extent b) {
  const uint32_t start = std::max(a.start, b.start);
  const uint32_t end = std::min(a.End(), b.End());
  return start < end ? Extent{start, end - start} : Extent{};
}

void ExtentsDescriptorArray::Add(const ExtentRecord& record, uint32_t volumeBlocks) {
  for (const ExtentDescriptor& descriptor : record) {
    const Extent extent{descriptor.startBlock, descriptor.blockCount};
    // An all-zero descriptor ends the record; later ones are not read.
    if (extent == Extent{}) {
      return;
    }
    // One 64-bit sum, which cannot wrap, tests that the extent lies within the volume and that the
    // fork's total does not exceed it.
    if (extent.start == 0 || extent.IsEmpty() ||
        uint64_t{std::max(extent.start, TotalBlocks())} + extent.count > volumeBlocks) {
      throw MakeError(FileError::Corrupted);
    }
    // Not merged with a neighbour, so that StartBlockForRecord agrees with the records as stored.
    Append(extent);
  }
}

void ExtentsDescriptorArray::Add(Extent extent) {
  if (!extents_.empty() && extents_.back().End() == extent.start) {
    extents_.back().count += extent.count;
    fileEnds_.back() += extent.count;
  } else {
    Append(extent);
  }
}

void ExtentsDescriptorArray::Add(const ExtentsDescriptorArray& other) {
  for (const Extent extent : other.extents_) {
    Add(extent);
  }
}

void ExtentsDescriptorArray::Append(Extent extent) {
  fileEnds_.push_back(TotalBlocks() + extent.count);
  extents_.push_back(extent);
}

ExtentsDescriptorArray ExtentsDescriptorArray::Shrink(uint32_t blocks) {
  ExtentsDescriptorArray removed;
  // Collects the tail before anything is cut. Shrinking the example above to 3 blocks returns
  // {103, 1} and {300, 2} and leaves {100, 3}.
  while (blocks + removed.TotalBlocks() < TotalBlocks()) {
    removed.Add(ExtractExtentPartByBlockIndex(blocks + removed.TotalBlocks()));
  }
  while (TotalBlocks() > blocks) {
    const uint32_t cut = std::min(extents_.back().count, TotalBlocks() - blocks);
    extents_.back().count -= cut;
    fileEnds_.back() -= cut;
    if (extents_.back().IsEmpty()) {
      extents_.pop_back();
      fileEnds_.pop_back();
    }
  }
  return removed;
}

Extent ExtentsDescriptorArray::ExtractExtentPartByBlockIndex(uint64_t fileBlock) const {
  // A file end is the first block after its extent, so block 4 belongs to the second extent; hence
  // upper_bound.
  const auto fileEnd = std::upper_bound(fileEnds_.begin(), fileEnds_.end(), fileBlock);
  if (fileEnd == fileEnds_.end()) {
    throw MakeError(FileError::Corrupted);
  }
  const auto count = static_cast<uint32_t>(*fileEnd - fileBlock);
  return {extents_[static_cast<size_t>(fileEnd - fileEnds_.begin())].End() - count, count};
}

size_t ExtentsDescriptorArray::RecordCount() const {
  return DivideRoundingUp(extents_.size(), kExtentsPerRecord);
}

ExtentRecord ExtentsDescriptorArray::ExtentRecordByIndex(size_t record) const {
  ExtentRecord stored{};
  const size_t first = record * kExtentsPerRecord;
  for (size_t i = 0; i < stored.size() && first + i < extents_.size(); ++i) {
    stored[i].startBlock = extents_[first + i].start;
    stored[i].blockCount = extents_[first + i].count;
  }
  return stored;
}

uint32_t ExtentsDescriptorArray::StartBlockForRecord(size_t record) const {
  // Needs `record` to be below RecordCount().
  return record == 0 ? 0 : fileEnds_[record * kExtentsPerRecord - 1];
}

void ExtentsDescriptorArray::StoreIn(ForkData& fork) const {
  fork.totalBlocks = TotalBlocks();
  fork.extents = ExtentRecordByIndex(0);
}

}  // namespace hfsplus
