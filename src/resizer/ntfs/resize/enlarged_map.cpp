// Deciding where the rows go. enlarged_copy.cpp takes them there.
#include "resizer/ntfs/resize/enlarged_map.h"

#include <algorithm>
#include <vector>

namespace resizer::ntfs {
namespace {

// The first of the places for `size` clusters, from `first` on, with the fewest set bits.
uint64_t EmptiestWindow(const Bitmap& bitmap, uint64_t first, uint64_t size) {
  uint64_t best = first;
  uint64_t fewest = bitmap.Count(first, first + size);
  for (uint64_t inside = fewest; fewest != 0 && first + size < bitmap.Size();) {
    inside += bitmap.Test(first + size) ? 1 : 0;
    inside -= bitmap.Test(first++) ? 1 : 0;
    if (inside < fewest) {
      fewest = inside;
      best = first;
    }
  }
  return best;
}

// How far `clusters` clusters reach when they avoid both ranges.
uint64_t ExtentAvoiding(uint64_t clusters, PositionRange low, PositionRange high) {
  if (high.begin < low.begin)
    std::swap(low, high);
  if (high.begin <= low.end) {
    low.end = std::max(low.end, high.end);
    high = {};
  }
  for (const PositionRange& range : {low, high}) {
    if (range.begin < clusters)
      clusters += range.Size();
  }
  return clusters;
}

}  // namespace

EnlargedMap::EnlargedMap(const SourceLayout& source, const TargetLayout& target,
                         const Bitmap& records)
    : BlockMap(source, target), table_(source, target, records), exactRows_(table_.Rows()) {
  const uint64_t available = target_.required[0] + target_.freeClusters;
  if (table_.Rows() > available)
    throw FullCopyingRequired();
  target_.required[0] = table_.Rows();
  target_.freeClusters = available - table_.Rows();

  IndexFirstBlocks();
  CalculateExactBlockBitmap();
  PlaceBitmapArea();
  SortSrcBlockTable();
  PrepareEnlargeCluster();
  for (uint64_t i = 0; i < target_.bootClusters; ++i) {
    Ensure(RemapBlock(i * destinationRatio_) == i, "boot code incorrectly relocated");
  }
}

void EnlargedMap::IndexFirstBlocks() {
  firstBlocks_.Init(source_.volume.ClusterCount());
  for (uint64_t row = 0; row < table_.Rows(); ++row)
    firstBlocks_.Set(table_.FirstBlock(row));
  firstBlockIndex_.emplace(firstBlocks_);
  clusters_.Init(table_.Rows(), target_.clusterCount);
}

uint64_t EnlargedMap::SectorOfBlock(uint64_t block) const {
  return source_.volume.Io().StartSector() + block * SectorsPerBlock();
}

void EnlargedMap::Assign(uint64_t row, uint64_t cluster) {
  clusters_.Set(firstBlockIndex_->Rank(table_.FirstBlock(row)), cluster);
}

uint64_t EnlargedMap::RemapBlock(uint64_t block) const {
  Ensure(StartsCluster(block), "non-first block in NTFSProcessor::RemapBlock #1");
  return clusters_.Get(firstBlockIndex_->Rank(block));
}

std::optional<uint64_t> EnlargedMap::DestinationBlockShift(uint64_t row) const {
  if (table_.NeedsDecompression(row))
    return std::nullopt;
  std::optional<uint64_t> start;
  for (uint32_t slot = 0; slot < destinationRatio_; ++slot) {
    const uint64_t block = table_.Block(row, slot);
    if (block == kNoBlock)
      continue;
    if (block < source_.bootClusters + slot || (start && *start != block - slot)) {
      return std::nullopt;
    }
    start = block - slot;
  }
  if (*start + destinationRatio_ > source_.volume.ClusterCount())
    return std::nullopt;
  return SectorOfBlock(*start);
}

void EnlargedMap::CalculateExactBlockBitmap() {
  // The starts that line the destination's blocks up with the source's, nearest first.
  std::vector<TargetLayout> candidates;
  const uint64_t firstShift = (SectorOfBlock(0) - target_.startSector) % SectorsPerBlock();
  while (target_.sharesDrive && candidates.size() < destinationRatio_) {
    const auto shifted = target_.Shifted(firstShift + candidates.size() * SectorsPerBlock());
    if (!shifted)
      break;
    candidates.push_back(*shifted);
  }

  const auto forEachExactRow = [&](const auto& visit) {
    for (uint64_t row = 0; !candidates.empty() && row < table_.Rows(); ++row) {
      const std::optional<uint64_t> sector = DestinationBlockShift(row);
      if (!sector || *sector < candidates[0].startSector)
        continue;
      const uint64_t offset = (*sector - candidates[0].startSector) / SectorsPerBlock();
      const uint64_t candidate = offset % destinationRatio_;
      const uint64_t cluster = offset / destinationRatio_;
      if (candidate < candidates.size() && cluster >= target_.bootClusters &&
          cluster < candidates[candidate].clusterCount) {
        visit(candidate, row, cluster);
      }
    }
  };
  std::vector<uint64_t> exactRows(destinationRatio_);
  forEachExactRow([&](uint64_t candidate, uint64_t, uint64_t) { ++exactRows[candidate]; });
  const auto most = std::ranges::max_element(exactRows);
  const auto chosen = static_cast<uint64_t>(most - exactRows.begin());
  if (*most != 0)
    target_ = candidates[chosen];

  exactClusters_.Init(target_.clusterCount);
  forEachExactRow([&](uint64_t candidate, uint64_t row, uint64_t cluster) {
    // Rows that begin or end in a hole can interleave; the first of them takes the cluster.
    if (candidate != chosen || exactClusters_.Test(cluster))
      return;
    exactRows_.Set(row);
    exactClusters_.Set(cluster);
    Assign(row, cluster);
  });
}

// Behind the boot area, else behind the exact clusters, else where it displaces the fewest of them.
void EnlargedMap::PlaceBitmapArea() {
  const uint64_t size = target_.Overhead();
  uint64_t first = target_.bootClusters;
  if (exactClusters_.FindSet() < first + size) {
    first = exactClusters_.SetBitsEnd();
    if (first + size > target_.clusterCount) {
      first = EmptiestWindow(exactClusters_, target_.bootClusters, size);
    }
  }
  bitmapArea_ = {first, first + size};
  regenerated_.Append(first, size);

  exactClusters_.SetRange(bitmapArea_.begin, bitmapArea_.end, false);
  for (uint64_t row = exactRows_.FindSet(); row != kNoBit; row = exactRows_.FindSet(row + 1)) {
    if (bitmapArea_.Contains(ClusterOfRow(row)))
      exactRows_.Clear(row);
  }
  taken_ = exactClusters_;
  taken_.SetRange(bitmapArea_.begin, bitmapArea_.end, true);
}

PositionRange EnlargedMap::ClustersUnder(uint64_t block) const {
  const uint64_t begin = std::max(SectorOfBlock(block), target_.startSector);
  const uint64_t end = std::min(SectorOfBlock(block + 1), target_.EndSector());
  if (!target_.sharesDrive || begin >= end)
    return {};
  return {(begin - target_.startSector) / target_.sectorsPerCluster,
          DivideRoundingUp(end - target_.startSector, target_.sectorsPerCluster)};
}

// The clusters from the first to the last that holds a used block now.
PositionRange EnlargedMap::FindOverlap() const {
  const uint64_t sourceStart = SectorOfBlock(0);
  if (!target_.sharesDrive || target_.EndSector() <= sourceStart)
    return {};
  const CountedBitmap used(source_.usedClusters);
  const uint64_t begin =
      (std::max(target_.startSector, sourceStart) - sourceStart) / SectorsPerBlock();
  const uint64_t count =
      used.Count(begin, DivideRoundingUp(target_.EndSector() - sourceStart, SectorsPerBlock()));
  if (count == 0)
    return {};
  return {ClustersUnder(used.NthSet(begin, 0)).begin,
          ClustersUnder(used.NthSet(begin, count - 1)).end};
}

// Rows with a block in the boot area or in the way of the copy go first, in the order of those
// blocks; the others follow in the order of theirs. The rows of a compression unit stay together.
void EnlargedMap::SortSrcBlockTable() {
  const uint64_t blocks = source_.volume.ClusterCount();
  const auto sortKey = [&](uint64_t block) {
    const PositionRange under = ClustersUnder(block);
    const bool urgent =
        block < source_.bootClusters || (under.Size() != 0 && !exactClusters_.Test(under.begin));
    return urgent ? block : blocks + block;
  };
  const auto forEachGroup = [&](const auto& visit) {
    for (uint64_t first = 0, end = 0; first < table_.Rows(); first = end) {
      uint64_t key = UINT64_MAX;
      do {
        for (uint32_t slot = 0; slot < destinationRatio_; ++slot) {
          const uint64_t block = table_.Block(end, slot);
          if (block != kNoBlock)
            key = std::min(key, sortKey(block));
        }
      } while (table_.ContinuesUnit(++end));
      if (!exactRows_.Test(first))
        visit(first, key);
    }
  };

  // No two groups share a key, so a bitmap of the keys sorts them.
  Bitmap keys(2 * blocks);
  forEachGroup([&](uint64_t, uint64_t key) { keys.Set(key); });
  const CountedBitmap keyIndex(keys);
  NumberArray groups(keys.Count(), table_.Rows());
  forEachGroup([&](uint64_t first, uint64_t key) { groups.Set(keyIndex.Rank(key), first); });

  copyOrder_.Init(table_.Rows() - exactRows_.Count(), table_.Rows());
  uint64_t count = 0;
  for (uint64_t group = 0; group < groups.Size(); ++group) {
    uint64_t row = groups.Get(group);
    do {
      copyOrder_.Set(count++, row);
    } while (table_.ContinuesUnit(++row));
  }
  Ensure(count == copyOrder_.Size(), "failed to init index table");
}

void EnlargedMap::PrepareEnlargeCluster() {
  const auto place = [this](uint64_t row, uint64_t cluster) {
    Ensure(cluster < taken_.Size() && !taken_.Test(cluster), "invalid block after remap #3");
    taken_.Set(cluster);
    Assign(row, cluster);
  };
  const PositionRange overlap = FindOverlap();
  if (overlap.Size() == 0) {
    for (uint64_t row = 0; row < table_.Rows(); ++row) {
      const uint64_t rank = firstBlockIndex_->Rank(table_.FirstBlock(row));
      place(row, rank < bitmapArea_.begin ? rank : rank + bitmapArea_.Size());
    }
    nextFree_ = table_.Rows() + bitmapArea_.Size();
    return;
  }

  const CountedBitmap exact(exactClusters_);
  const OverlapSolution solution = SolveOverlap(DescribeOverlap(overlap, exact));
  for (uint64_t i = 0; i < copyOrder_.Size(); ++i) {
    place(copyOrder_.Get(i), exact.NthClear(0, solution.positions.Get(i)));
  }
  lag_ = solution.lag;
  nextFree_ = exact.NthClear(0, solution.nextFree);
}

OverlapProblem EnlargedMap::DescribeOverlap(PositionRange overlap,
                                            const CountedBitmap& exact) const {
  const auto positionOf = [&](uint64_t cluster) { return cluster - exact.Rank(cluster); };
  OverlapProblem problem;
  problem.clusters = copyOrder_.Size();
  problem.extent = positionOf(
      std::min(ExtentAvoiding(problem.clusters, overlap, bitmapArea_), target_.clusterCount));
  problem.bootClusters = target_.bootClusters;
  problem.reserved = {positionOf(bitmapArea_.begin), positionOf(bitmapArea_.end)};
  if (positionOf(overlap.begin) >= problem.extent)
    return problem;

  problem.overlap = {positionOf(overlap.begin), positionOf(overlap.end)};
  problem.lastReaders.Init(problem.overlap.Size(), problem.clusters);
  for (uint64_t i = 0; i < problem.clusters; ++i) {
    for (uint32_t slot = 0; slot < destinationRatio_; ++slot) {
      const uint64_t block = table_.Block(copyOrder_.Get(i), slot);
      const PositionRange under = block == kNoBlock ? PositionRange() : ClustersUnder(block);
      for (uint64_t cluster = under.begin; cluster < under.end; ++cluster) {
        if (exact.Test(cluster))
          continue;
        problem.lastReaders.Set(positionOf(cluster) - problem.overlap.begin, i);
      }
    }
  }
  return problem;
}

bool EnlargedMap::ConvertRuns(uint64_t holder, const Attribute& piece, RunlistBuilder& runs) const {
  const uint32_t ratio = destinationRatio_;
  NonResidentHeader& header = piece.NonResident();
  const uint64_t firstVcn = ConvertVcn(header.firstVcn);
  const uint64_t endVcn = ConvertVcn(header.lastVcn + 1);
  if (firstVcn == endVcn && firstVcn != 0)
    return false;

  uint64_t nextVcn = firstVcn;
  uint64_t sourceClusters = 0;
  uint64_t clusters = 0;
  const auto add = [&](uint64_t vcn, uint64_t firstBlock) {
    if (vcn > nextVcn)
      runs.Add(kHoleLcn, vcn - nextVcn);
    runs.Add(RemapBlock(firstBlock), 1);
    nextVcn = vcn + 1;
    ++clusters;
  };
  Runlist old(piece, source_.volume.ClusterCount());
  while (const std::optional<Run> run = old.GetRun()) {
    if (run->IsSparse())
      continue;
    sourceClusters += run->length;
    for (uint64_t vcn = std::max(nextVcn, run->vcn / ratio); vcn * ratio < run->EndVcn(); ++vcn) {
      add(vcn, run->lcn + std::max(vcn * ratio, run->vcn) - run->vcn);
    }
  }
  const PieceKey key{holder, header.id};
  if (const auto block = table_.BlockOfSharedCluster(key))
    add(endVcn - 1, *block);
  if (endVcn > nextVcn)
    runs.Add(kHoleLcn, endVcn - nextVcn);

  if (piece.HasCompressedSize()) {
    le64& size = piece.Compressed().compressedSize;
    const uint64_t claimed = std::max(size / source_.volume.ClusterBytes(), sourceClusters);
    clusters += DivideRoundingUp(claimed - sourceClusters, ratio);
    size = table_.ClustersOfAttribute(key).value_or(clusters) * target_.clusterBytes;
  }
  header.firstVcn = firstVcn;
  header.lastVcn = endVcn - 1;
  header.allocatedSize = AlignUp(header.allocatedSize, target_.clusterBytes);
  if (header.compressionUnit > Log2(ratio)) {
    header.compressionUnit = static_cast<uint8_t>(header.compressionUnit - Log2(ratio));
  } else {
    header.compressionUnit = 0;
    header.flags &= static_cast<uint16_t>(~kAttributeCompressionMask);
  }
  return true;
}

}  // namespace resizer::ntfs
