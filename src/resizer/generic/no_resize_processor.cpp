/*
 * Copies a volume without changing its block numbering: the source's record is adopted, at most
 * restated in another sector size, and its used blocks go to the same numbers at the new
 * placement. CalculateParameters comes before CopyUsedBlocks, which relies on the block geometry
 * loaded there. The copy runs from whichever end keeps overlapping placements from overwriting
 * blocks not yet read.
 */
#include "resizer/generic/no_resize_processor.h"

#include "resizer/generic/copy_plan.h"

namespace resizer {
namespace {

// Describes the same blocks in sectors of another size.
void ChangeSectorSize(PartitionInformation& record, uint32_t sectorSize) {
  const uint64_t blockBytes = uint64_t{record.sectorsPerBlock} * record.sectorSize;
  // Eight 512-byte sectors become one of 4096, but a block of two such sectors, 1024 bytes, cannot
  // be stated in 4096-byte sectors.
  if (blockBytes % sectorSize != 0) {
    throw ResizeImpossible();
  }
  record.sectorSize = sectorSize;
  record.sectorsPerBlock = static_cast<uint32_t>(blockBytes / sectorSize);
  record.fsSectors = record.sectorsPerBlock * record.blockCount;
}

}  // namespace

void NoResizeFSProcessor::CalculateParameters(const FSParameters& parameters, FSProcessor* source) {
  if (source == nullptr) {
    throw FormatImpossible();
  }
  if (source->GetFSType() != GetFSType()) {
    throw ResizeImpossible();
  }
  PartitionInformation record;
  source->StoreInformation(record);
  if (record.sectorSize != sectorSize_) {
    ChangeSectorSize(record, sectorSize_);
  }
  // A requested block size of 0 leaves the choice open; another value must equal the source's,
  // counted after the sector conversion.
  if ((parameters.sectorsPerBlock != 0 && parameters.sectorsPerBlock != record.sectorsPerBlock) ||
      fsSectors_ < record.fsSectors) {
    throw ResizeImpossible();
  }
  LoadInformation(record);
}

void NoResizeFSProcessor::Format() {
  throw FormatImpossible();
}

void NoResizeFSProcessor::StoreInformation(PartitionInformation& record) {
  FSProcessor::StoreInformation(record);
  record.fsSectors = sectorsPerBlock_ * blockCount_;
  record.declaredSectors = record.fsSectors;
}

void NoResizeFSProcessor::CopyUsedBlocks(FSProcessor& source) {
  if (IsSamePlace(*this, source)) {
    return;
  }
  Bitmap used;
  source.GetUsedBlocks(used);
  // Cutting the map after its last set bit makes Size() the end of the data, for the direction
  // test and the backward loop.
  used.Shrink(used.SetBitsEnd());
  StartCopy(used.Count() * sectorsPerBlock_);
  if (MustCopyBackwards(*this, source, used.Size() * sectorsPerBlock_)) {
    CopyBackwards(source, used);
  } else {
    CopyForwards(source, used);
  }
  CheckSectorsCopied();
}

void NoResizeFSProcessor::CopyForwards(FSProcessor& source, const Bitmap& used) {
  BlockCopyPlan plan(*this, source, BlockCopyPlan::BlocksThatFit(BlockBytes()));
  for (uint64_t block = used.FindSet(); block != kNoBit;) {
    const BlockCopyPlan::Batch batch = plan.Acquire();
    uint64_t count = 0;
    for (; block != kNoBit && count < batch.capacity; block = used.FindSet(block + 1)) {
      batch.list[count++] = block;
    }
    source.ReadBlocks(batch.list.first(count), batch.data.data());
    plan.Submit(count);
  }
  plan.Finish();
}

void NoResizeFSProcessor::CopyBackwards(FSProcessor& source, const Bitmap& used) {
  std::vector<uint64_t> list(BlockCopyPlan::BlocksThatFit(BlockBytes()));
  AlignedBuffer buffer = MakeCopyBuffer(*this, source, list.size() * BlockBytes());
  for (uint64_t end = used.Size(); end != 0;) {
    // Filling from the tail while scanning downwards keeps the block numbers in a batch ascending.
    size_t first = list.size();
    while (end != 0 && first != 0) {
      if (used.Test(--end)) {
        list[--first] = end;
      }
    }
    const auto blocks = std::span(list).subspan(first);
    source.ReadBlocks(blocks, buffer.data());
    WriteBlocks(blocks, buffer.data());
  }
}

}  // namespace resizer
