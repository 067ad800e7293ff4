// The placement for a cluster that stays as it is or shrinks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "resizer/ntfs/resize/block_map.h"
#include "resizer/ntfs/resize/counted_bitmap.h"

namespace resizer::ntfs {

// The source blocks [start, end), which lie inside the destination too and stay where they are.
struct Intersection {
  TargetLayout target;  // Its start may have moved, to make its clusters line up with the blocks.
  uint64_t start = 0;
  uint64_t end = 0;
};

// The largest intersection. None without an overlap, or when it would spare fewer sectors than
// rewriting `recordsToUpdate` records in a pass of their own costs.
std::optional<Intersection> FindIntersection(const SourceLayout& source,
                                             const CountedBitmap& usedBlocks,
                                             const TargetLayout& target, uint64_t recordsToUpdate);

// Filling the holes of an intersection fragments files. This answers its first part, up to where
// the destination can afford to leave all holes empty. None when the volume moves, or when the
// whole is like that already.
std::optional<Intersection> ShrinkIntersection(const SourceLayout& source,
                                               const CountedBitmap& usedBlocks,
                                               const Intersection& whole);

// The used blocks outside the intersection keep their order and are packed: first below the
// intersection, then into as many of its holes as must be filled, then above it. The regenerated
// streams follow them.
class PackedMap final : public BlockMap {
 public:
  // `usedBlocks` is the source's cluster bitmap in blocks. The intersection may be empty.
  PackedMap(const SourceLayout& source, const CountedBitmap& usedBlocks,
            const Intersection& intersection, bool inPlace);

  // Whether every block keeps its number.
  bool NothingMoves() const;

  bool StartsCluster(uint64_t block) const override { return used_.Test(block); }
  uint64_t RemapBlock(uint64_t block) const override { return RemapBlocks(block, 1).lcn; }
  bool ConvertRuns(uint64_t holder, const Attribute& piece, RunlistBuilder& runs) const override;
  uint64_t SectorsToCopy() const override { return (movingUp_ + movingDown_) * SectorsPerBlock(); }
  void CopyData(BlockReader& reader, FSProcessor& destination) const override;

 private:
  // Blocks that lie together on both volumes.
  struct Extent {
    uint64_t block = 0;
    uint64_t lcn = 0;
    uint64_t length = 0;
  };
  enum class Direction { Down, Stays, Up };

  // Both answer as many of the `count` as stay together.
  Run BlockPlacement(uint64_t index, uint64_t count) const;
  Extent RemapBlocks(uint64_t block, uint64_t count) const;
  void ForEachExtent(uint64_t begin, uint64_t end,
                     const std::function<void(const Extent&)>& visit) const;
  Direction DirectionOf(const Extent& extent) const;

  void MarkTakenClusters();
  void CountMoves();

  const CountedBitmap& used_;
  const bool inPlace_;
  const uint64_t start_;
  const uint64_t end_;
  const uint64_t destinationStart_;  // The cluster on the sectors of block start_.
  const uint64_t usedInside_;
  uint64_t lentHoles_ = 0;

  // In place, blocks below the turning point move up or stay, and the others move down or stay.
  uint64_t turningPoint_ = 0;
  uint64_t movingUp_ = 0;
  uint64_t movingDown_ = 0;
};

}  // namespace resizer::ntfs
