#include "file/filesys/hfsplus/allocation_file.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace hfsplus {

AllocationFile::AllocationFile(Volume& volume, ExtentsDescriptorArray extents,
                               ConstByteSpan callerBitmap)
    : SpecialFile(volume, volume.Header().allocationFile, std::move(extents)),
      bitmap_(LoadBitmap(callerBitmap)) {}

Bitmap AllocationFile::LoadBitmap(ConstByteSpan callerBitmap) {
  const uint32_t totalBlocks = volume_.Header().totalBlocks;
  Bytes bytes(callerBitmap.begin(), callerBitmap.end());
  if (bytes.empty()) {
    bytes.resize(DivideRoundingUp(totalBlocks, 8));
    Read(0, bytes);
  }
  return Bitmap(std::move(bytes), totalBlocks);
}

std::optional<ExtentsDescriptorArray> AllocationFile::Allocate(const ExtentsDescriptorArray& fork,
                                                               uint32_t blocks, uint32_t unit) {
  const uint32_t totalBlocks = volume_.Header().totalBlocks;
  if (fork.Extents().empty()) {
    return SearchFreeSpace({{0, totalBlocks}}, blocks, unit);
  }
  const uint32_t end = fork.Extents().back().End();
  return SearchFreeSpace({{end, totalBlocks - end}, {0, fork.Extents().front().start}}, blocks,
                         unit);
}

std::optional<ExtentsDescriptorArray> AllocationFile::DefragmentAndAllocate(uint32_t blocks,
                                                                            uint32_t unit) {
  return SearchFreeSpace({}, blocks, unit);
}

std::optional<ExtentsDescriptorArray> AllocationFile::SearchFreeSpace(
    std::initializer_list<Extent> areas, uint32_t blocks, uint32_t unit) {
  volume_.BeginChange();
  if (blocks > bitmap_.FreeCount()) {
    return std::nullopt;
  }
  // Block 0 holds the volume header or precedes it, and no extent can begin there.
  if (blocks > volume_.Header().freeBlocks || bitmap_.FindZero() == 0u) {
    throw MakeError(FileError::Corrupted);
  }

  ExtentsDescriptorArray taken;
  const auto wanted = [&] { return blocks - taken.TotalBlocks(); };
  const auto takeFrom = [&](Extent run) {
    run.count = static_cast<uint32_t>(AlignDown(std::min(run.count, wanted()), unit));
    if (!run.IsEmpty()) {
      bitmap_.SetAreaAsUsed(run);
      MarkDirty(run);
      volume_.Header().freeBlocks -= run.count;
      taken.Add(run);
    }
    return run;
  };
  for (Extent area : areas) {
    while (wanted() > 0) {
      const Extent run = takeFrom(bitmap_.FindFreeAreaInArea(wanted(), area));
      if (run.IsEmpty()) {
        break;
      }
      area = {run.End(), area.End() - run.End()};
    }
  }
  // The areas are searched forwards only and may not cover the volume, which leaves runs behind.
  while (wanted() > 0) {
    if (takeFrom(bitmap_.LongestFreeArea()).IsEmpty()) {
      Free(taken);
      return std::nullopt;
    }
  }
  return taken;
}

void AllocationFile::CheckCanFree(const ExtentsDescriptorArray& blocks) const {
  std::vector<Extent> sorted(blocks.Extents().begin(), blocks.Extents().end());
  std::ranges::sort(sorted, {}, &Extent::start);
  uint32_t previousEnd = 0;
  for (const Extent extent : sorted) {
    if (extent.start < previousEnd || !bitmap_.IsUsed(extent)) {
      throw MakeError(FileError::Corrupted);
    }
    previousEnd = extent.End();
  }
  const VolumeHeader& header = volume_.Header();
  if (!RangeFits(header.freeBlocks, blocks.TotalBlocks(), header.totalBlocks)) {
    throw MakeError(FileError::Corrupted);
  }
}

void AllocationFile::Free(const ExtentsDescriptorArray& blocks) {
  volume_.BeginChange();
  for (const Extent extent : blocks.Extents()) {
    bitmap_.SetAreaAsFree(extent);
    MarkDirty(extent);
    volume_.Header().freeBlocks += extent.count;
    volume_.Io().Discard(extent);
  }
}

void AllocationFile::MarkDirty(Extent blocks) {
  if (!dirtyBlocks_.IsEmpty()) {
    const uint32_t start = std::min(blocks.start, dirtyBlocks_.start);
    blocks = {start, std::max(blocks.End(), dirtyBlocks_.End()) - start};
  }
  dirtyBlocks_ = blocks;
}

void AllocationFile::Flush() {
  if (dirtyBlocks_.IsEmpty()) {
    return;
  }
  VolumeHeader& header = volume_.Header();
  header.nextAllocation = bitmap_.FindZero().value_or(header.totalBlocks);
  const uint64_t first = dirtyBlocks_.start / 8;
  Write(first, bitmap_.RawData().first(DivideRoundingUp(dirtyBlocks_.End(), 8)).subspan(first));
  dirtyBlocks_ = {};
}

}  // namespace hfsplus
