// Decides where each block of a copy goes, and when, before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "resizer/fat/source_blocks.h"

namespace resizer {

// Relates the sectors of a source to a destination on the same drive.
class SharedDrive {
 public:
  SharedDrive(uint64_t sourceStart, uint64_t destinationStart, const FatLayout& destination);

  // The distance from the destination's first data sector; negative before it.
  int64_t DataOffset(uint64_t sourceSector) const {
    return static_cast<int64_t>(sourceSector) + origin_;
  }
  // The destination clusters [first, second) that share a sector with the extent.
  std::pair<uint32_t, uint32_t> ClustersOver(SourceBlocks::Extent extent) const;

  bool HasBadClusterUnderMetadata(const FatLayout& source, const CompactFat& table) const;
  // The shift of the destination's data area, up to `maximum`, that lets the most blocks stay where
  // they are; `preferred` when none lets any.
  uint32_t ChooseDataShift(const SourceBlocks& blocks, uint32_t preferred, uint32_t maximum) const;

 private:
  const FatLayout destination_;
  const int64_t origin_;
};

// The copy is a queue: parcels are read into its back in the order of ForEachMovingParcel, and
// blocks are written from its front. On a shared drive a block goes only to a cluster under which
// everything has been read by then.
class BlockPlacement {
 public:
  // Throws BadBlocks when bad clusters take more than the room that `neededClusters` leave, and an
  // internal error when the queue is too short for any safe order.
  BlockPlacement(const FatLayout& source, const CompactFat& table, const SourceBlocks& blocks,
                 const FatLayout& destination, const std::optional<SharedDrive>& drive,
                 uint32_t neededClusters);

  uint32_t ClusterOf(uint64_t block) const;
  uint32_t BadClusters() const { return static_cast<uint32_t>(bad_.size()); }
  uint32_t MovingBlocks() const { return movingBlocks_; }
  std::unique_ptr<CompactFat> BuildNewFAT() const;

  // Blocks that are already in place do not move.
  void ForEachMovingParcel(const std::function<void(const SourceBlocks::Parcel&)>& visit) const;
  // Whenever a parcel does not fit the queue, and at the end, the next of Batches() says how many
  // blocks to write.
  size_t QueueCapacity() const { return capacity_; }
  const std::vector<uint32_t>& Batches() const { return batches_; }

 private:
  void MarkBadClusters(const FatLayout& source, const CompactFat& table);
  void SurveyDrive();
  std::optional<uint32_t> GetExactCluster(const SourceBlocks::Parcel& parcel) const;
  void ChangeUnread(const SourceBlocks::Parcel& parcel, int change);
  void Assign(uint64_t block, uint32_t cluster);
  void PlaceMovingBlocks();
  void PlaceBatch(std::vector<uint64_t>& queue);

  const SourceBlocks& blocks_;
  const FatLayout destination_;
  const std::optional<SharedDrive> drive_;
  const size_t capacity_;

  NumberArray map_;  // By block: its cluster + 1, or 0.
  Bitmap moving_;    // By block: the parcels that are copied.
  uint32_t firstCluster_ = 0;
  uint32_t movingBlocks_ = 0;
  std::vector<uint32_t> batches_;

  // By destination cluster.
  Bitmap used_;
  Bitmap available_;
  NumberArray unread_;  // The source extents under it that are still to be read.
  std::vector<uint32_t> bad_;
  uint64_t cursor_ = 0;
};

}  // namespace resizer
