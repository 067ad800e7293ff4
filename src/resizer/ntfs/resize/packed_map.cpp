#include "resizer/ntfs/resize/packed_map.h"

#include <algorithm>
#include <vector>

#include "resizer/generic/copy_plan.h"

namespace resizer::ntfs {
namespace {

constexpr uint64_t kMinBatchBlocks = 64;

uint64_t StartSector(const SourceLayout& source) {
  return source.volume.Io().StartSector();
}

uint64_t BootSectors(const SourceLayout& source) {
  return source.bootClusters * source.volume.SectorsPerCluster();
}

// From the first used block at or after `first`, over `count` used blocks.
Intersection Spanning(const CountedBitmap& used, const TargetLayout& target, uint64_t first,
                      uint64_t count) {
  return {target, used.NthSet(first, 0), used.NthSet(first, count - 1) + 1};
}

// Collects blocks into batches and copies each batch when it is full.
class BatchCopier {
 public:
  BatchCopier(BlockReader& reader, FSProcessor& destination, const FSProcessor& source,
              uint64_t blocks)
      : reader_(reader),
        blockBytes_(destination.BlockBytes()),
        capacity_(
            std::max(kMinBatchBlocks, std::min(blocks, BlockCopyPlan::BlocksThatFit(blockBytes_)))),
        plan_(destination, source, capacity_) {}

  // Of one batch when source and destination share a drive.
  uint64_t Capacity() const { return capacity_; }

  void Add(uint64_t block, uint64_t lcn, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
      if (blocks_.empty())
        batch_ = plan_.Acquire();
      batch_.list[blocks_.size()] = lcn + i;
      blocks_.push_back(block + i);
      if (blocks_.size() == batch_.capacity)
        Flush();
    }
  }

  void Flush() {
    if (blocks_.empty())
      return;
    reader_.Read(blocks_, batch_.data.first(blocks_.size() * blockBytes_));
    plan_.Submit(blocks_.size());
    blocks_.clear();
  }

  void Finish() {
    Flush();
    plan_.Finish();
  }

 private:
  BlockReader& reader_;
  const uint64_t blockBytes_;
  const uint64_t capacity_;
  BlockCopyPlan plan_;
  BlockCopyPlan::Batch batch_;
  std::vector<uint64_t> blocks_;
};

}  // namespace

std::optional<Intersection> FindIntersection(const SourceLayout& source,
                                             const CountedBitmap& usedBlocks,
                                             const TargetLayout& target, uint64_t recordsToUpdate) {
  if (!target.sharesDrive)
    return std::nullopt;
  const uint32_t blockSectors = target.sectorsPerCluster;
  const uint64_t sourceStart = StartSector(source);
  const std::optional<TargetLayout> aligned =
      target.Shifted((sourceStart - target.startSector) % blockSectors);
  if (!aligned)
    return std::nullopt;

  // The boot area moves with the start of the volume, so neither its old nor its new place counts.
  const uint64_t begin = std::max(sourceStart, aligned->startSector) + BootSectors(source);
  const uint64_t end =
      std::min(aligned->EndSector(), sourceStart + usedBlocks.Size() * blockSectors);
  if (begin >= end)
    return std::nullopt;
  const uint64_t first = (begin - sourceStart) / blockSectors;
  const uint64_t count = usedBlocks.Count(first, (end - sourceStart) / blockSectors);

  const uint64_t sparedRecords = count * blockSectors / source.volume.Mft().sectorsPerRecord;
  if (count == 0 || sparedRecords < recordsToUpdate)
    return std::nullopt;
  return Spanning(usedBlocks, *aligned, first, count);
}

std::optional<Intersection> ShrinkIntersection(const SourceLayout& source,
                                               const CountedBitmap& usedBlocks,
                                               const Intersection& whole) {
  const TargetLayout& target = whole.target;
  const uint64_t holes = whole.end - whole.start - usedBlocks.Count(whole.start, whole.end);
  if (target.startSector != StartSector(source) || holes <= target.freeClusters) {
    return std::nullopt;
  }
  const uint64_t firstHoleToFill = usedBlocks.NthClear(0, target.freeClusters);
  Ensure(firstHoleToFill < usedBlocks.Size(), "intersection miscalculated");
  const uint64_t first = BootSectors(source) / target.sectorsPerCluster;
  const uint64_t count = usedBlocks.Count(first, firstHoleToFill);
  if (count == 0)
    return std::nullopt;
  return Intersection{target, first, Spanning(usedBlocks, target, first, count).end};
}

PackedMap::PackedMap(const SourceLayout& source, const CountedBitmap& usedBlocks,
                     const Intersection& intersection, bool inPlace)
    : BlockMap(source, intersection.target),
      used_(usedBlocks),
      inPlace_(inPlace),
      start_(intersection.start),
      end_(intersection.end),
      destinationStart_(start_ == end_ ? 0
                                       : (StartSector(source) + start_ * SectorsPerBlock() -
                                          target_.startSector) /
                                             SectorsPerBlock()),
      usedInside_(used_.Count(start_, end_)) {
  const uint64_t holes = end_ - start_ - usedInside_;
  lentHoles_ = holes - std::min(holes, target_.freeClusters);
  MarkTakenClusters();
  CountMoves();
}

bool PackedMap::NothingMoves() const {
  return start_ != end_ && target_.startSector == StartSector(source_) &&
         used_.Count(end_, used_.Size()) == 0;
}

Run PackedMap::BlockPlacement(uint64_t index, uint64_t count) const {
  Run run{.lcn = index, .length = count};
  if (index < destinationStart_) {
    run.length = std::min(count, destinationStart_ - index);
  } else if (const uint64_t hole = index - destinationStart_; hole < lentHoles_) {
    const uint64_t block = used_.NthClear(start_, hole);
    run.lcn = block - start_ + destinationStart_;
    run.length = used_.EndOfStretch(block, block + std::min(count, lentHoles_ - hole)) - block;
  } else {
    run.lcn = index + (end_ - start_) - lentHoles_;
  }
  Ensure(RangeFits(run.lcn, run.length, target_.clusterCount), "invalid block after remap #1");
  return run;
}

PackedMap::Extent PackedMap::RemapBlocks(uint64_t block, uint64_t count) const {
  Ensure(block < used_.Size(), "invalid block in NTFSProcessor::RemapBlock");
  Ensure(used_.Test(block), "free block in NTFSProcessor::RemapBlock");
  // Bounded, so that a long stretch that pours into small holes is not measured anew for each.
  constexpr uint64_t kLongestExtent = 4096;
  count = used_.EndOfStretch(block, block + std::min(count, kLongestExtent)) - block;
  if (block >= start_ && block < end_) {
    const Extent extent{block, block - start_ + destinationStart_, std::min(count, end_ - block)};
    Ensure(RangeFits(extent.lcn, extent.length, target_.clusterCount),
           "invalid block after remap #2");
    return extent;
  }
  const Run run = block < start_
                      ? BlockPlacement(used_.Rank(block), std::min(count, start_ - block))
                      : BlockPlacement(used_.Rank(block) - usedInside_, count);
  return {block, run.lcn, run.length};
}

void PackedMap::ForEachExtent(uint64_t begin, uint64_t end,
                              const std::function<void(const Extent&)>& visit) const {
  while (begin < end) {
    const uint64_t endOfStretch = used_.EndOfStretch(begin, end);
    while (begin < endOfStretch && used_.Test(begin)) {
      const Extent extent = RemapBlocks(begin, endOfStretch - begin);
      visit(extent);
      begin += extent.length;
    }
    begin = endOfStretch;
  }
}

PackedMap::Direction PackedMap::DirectionOf(const Extent& extent) const {
  if (!inPlace_)
    return Direction::Down;
  const uint64_t from = StartSector(source_) + extent.block * SectorsPerBlock();
  const uint64_t to = target_.startSector + extent.lcn * SectorsPerBlock();
  return to == from ? Direction::Stays : to > from ? Direction::Up : Direction::Down;
}

void PackedMap::MarkTakenClusters() {
  taken_.Init(target_.clusterCount);
  ForEachExtent(0, used_.Size(), [this](const Extent& extent) {
    taken_.SetRange(extent.lcn, extent.lcn + extent.length, true);
  });
  const uint64_t blocksToPlace = target_.required[0] - usedInside_;
  for (const uint64_t overhead = target_.Overhead(); regenerated_.Clusters() < overhead;) {
    const uint64_t placed = regenerated_.Clusters();
    const Run run = BlockPlacement(blocksToPlace + placed, overhead - placed);
    regenerated_.Append(run.lcn, run.length);
    taken_.SetRange(run.lcn, run.EndLcn(), true);
    nextFree_ = run.EndLcn();
  }
}

void PackedMap::CountMoves() {
  turningPoint_ = used_.Size();
  ForEachExtent(0, used_.Size(), [this](const Extent& extent) {
    const Direction direction = DirectionOf(extent);
    if (direction == Direction::Up) {
      // It could overwrite a block that is copied only later.
      Ensure(movingDown_ == 0, "NTFS block remap function is incorrect");
      movingUp_ += extent.length;
    } else if (direction == Direction::Down) {
      turningPoint_ = std::min(turningPoint_, extent.block);
      movingDown_ += extent.length;
    }
  });
}

bool PackedMap::ConvertRuns(uint64_t /*holder*/, const Attribute& piece,
                            RunlistBuilder& runs) const {
  Runlist old(piece, source_.volume.ClusterCount());
  while (const std::optional<Run> run = old.GetRun()) {
    if (run->EndVcn() > kMaxVcn / sourceRatio_)
      throw FullCopyingRequired();
    if (run->IsSparse()) {
      runs.Add(kHoleLcn, run->length * sourceRatio_);
      continue;
    }
    const uint64_t end = run->EndLcn() * sourceRatio_;
    for (uint64_t block = run->lcn * sourceRatio_; block < end;) {
      const Extent extent = RemapBlocks(block, end - block);
      runs.Add(extent.lcn, extent.length);
      block += extent.length;
    }
  }
  NonResidentHeader& header = piece.NonResident();
  header.firstVcn = header.firstVcn * sourceRatio_;
  header.lastVcn = (header.lastVcn + 1) * sourceRatio_ - 1;
  if (header.compressionUnit != 0) {
    header.compressionUnit = static_cast<uint8_t>(header.compressionUnit + Log2(sourceRatio_));
  }
  return true;
}

void PackedMap::CopyData(BlockReader& reader, FSProcessor& destination) const {
  BatchCopier copier(reader, destination, source_.volume.Io(), movingUp_ + movingDown_);
  const auto copy = [&](const Extent& extent) {
    if (DirectionOf(extent) != Direction::Stays) {
      copier.Add(extent.block, extent.lcn, extent.length);
    }
  };
  // What moves up goes from the top down, so that it only overwrites what has gone already.
  for (uint64_t end = movingUp_ == 0 ? 0 : turningPoint_; end != 0;) {
    const uint64_t below = used_.Rank(end);
    const uint64_t begin =
        below > copier.Capacity() ? used_.NthSet(0, below - copier.Capacity()) : 0;
    ForEachExtent(begin, end, copy);
    copier.Flush();
    end = begin;
  }
  ForEachExtent(turningPoint_, used_.Size(), copy);
  copier.Finish();
}

}  // namespace resizer::ntfs
