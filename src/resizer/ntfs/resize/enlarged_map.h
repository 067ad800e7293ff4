// The placement for a cluster that grows.
#pragma once

#include <cstdint>
#include <optional>

#include "resizer/ntfs/resize/block_table.h"
#include "resizer/ntfs/resize/counted_bitmap.h"
#include "resizer/ntfs/resize/overlap_walk.h"

namespace resizer::ntfs {

// Gives every row of a SourceBlockTable a cluster. On a shared drive a row whose blocks already lie
// as one cluster of the destination is exact: it stays, and only its holes are zeroed.
class EnlargedMap final : public BlockMap {
 public:
  // `records` holds at least the base records of all files with clusters.
  EnlargedMap(const SourceLayout& source, const TargetLayout& target, const Bitmap& records);

  bool StartsCluster(uint64_t block) const override { return firstBlockIndex_->Test(block); }
  uint64_t RemapBlock(uint64_t block) const override;
  bool ConvertRuns(uint64_t holder, const Attribute& piece, RunlistBuilder& runs) const override;
  uint64_t SectorsToCopy() const override;
  void CopyData(BlockReader& reader, FSProcessor& destination) const override;

 private:
  void IndexFirstBlocks();
  uint64_t SectorOfBlock(uint64_t block) const;
  uint64_t ClusterOfRow(uint64_t row) const { return RemapBlock(table_.FirstBlock(row)); }
  void Assign(uint64_t row, uint64_t cluster);

  // The first sector of a row whose blocks lie in order and may stay.
  std::optional<uint64_t> DestinationBlockShift(uint64_t row) const;
  // Also moves the start of the destination, if that makes more rows exact.
  void CalculateExactBlockBitmap();
  void PlaceBitmapArea();

  // The destination clusters that hold sectors of the block now.
  PositionRange ClustersUnder(uint64_t block) const;
  PositionRange FindOverlap() const;
  void SortSrcBlockTable();
  void PrepareEnlargeCluster();
  OverlapProblem DescribeOverlap(PositionRange overlap, const CountedBitmap& exact) const;

  // The built-in boot code, if the source has it and the new cluster size changes how it is read.
  Bytes BootCodeToRelay() const;
  uint64_t ChunkFrom(uint64_t first, uint64_t room) const;
  void ReadRows(uint64_t first, ByteSpan data, BlockReader& reader) const;
  void ZeroHolesOfExactRows(FSProcessor& destination) const;

  const SourceBlockTable table_;
  Bitmap firstBlocks_;  // By source block: the first of its row.
  std::optional<CountedBitmap> firstBlockIndex_;
  NumberArray clusters_;  // By the rank of a row's first block.
  Bitmap exactRows_;
  Bitmap exactClusters_;
  PositionRange bitmapArea_;  // In clusters.
  NumberArray copyOrder_;     // The rows that move.
  uint64_t lag_ = 0;
};

}  // namespace resizer::ntfs
