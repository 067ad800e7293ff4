#include "resizer/fat/block_placement.h"

#include <algorithm>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

using Parcel = SourceBlocks::Parcel;

constexpr uint64_t kQueueBytes = 16 * kMiB;
constexpr std::string_view kNoSafeOrder = "error during second pass";

template <class Visit>
void ForEachBadExtent(const FatLayout& layout, const CompactFat& table, Visit visit) {
  for (uint32_t rank = 0; rank < table.UsedCount(); ++rank) {
    if (table.Next(rank) == CompactFat::kBad) {
      visit(SourceBlocks::Extent{layout.ClusterSector(table.ClusterOf(rank)),
                                 layout.sectorsPerCluster});
    }
  }
}

}  // namespace

SharedDrive::SharedDrive(uint64_t sourceStart, uint64_t destinationStart,
                         const FatLayout& destination)
    : destination_(destination),
      origin_(static_cast<int64_t>(sourceStart - destinationStart -
                                   destination.GetFirstDataSector())) {}

std::pair<uint32_t, uint32_t> SharedDrive::ClustersOver(SourceBlocks::Extent extent) const {
  const int64_t size = destination_.sectorsPerCluster;
  const auto clusterAt = [&](int64_t offset) {
    return static_cast<uint32_t>(std::clamp<int64_t>(offset / size, 0, destination_.clusterCount));
  };
  const int64_t begin = DataOffset(extent.sector);
  return {clusterAt(begin), clusterAt(begin + extent.count + size - 1)};
}

bool SharedDrive::HasBadClusterUnderMetadata(const FatLayout& source,
                                             const CompactFat& table) const {
  const int64_t volumeStart = -static_cast<int64_t>(destination_.GetFirstDataSector());
  bool found = false;
  ForEachBadExtent(source, table, [&](SourceBlocks::Extent bad) {
    found |= DataOffset(bad.sector) < 0 && DataOffset(bad.sector + bad.count) > volumeStart;
  });
  return found;
}

uint32_t SharedDrive::ChooseDataShift(const SourceBlocks& blocks, uint32_t preferred,
                                      uint32_t maximum) const {
  const uint32_t size = destination_.sectorsPerCluster;
  std::vector<uint32_t> staying(size);
  blocks.ForEachParcel(blocks.Parcels(), 0, [&](const Parcel& parcel) {
    if (parcel.IsContiguousFileData()) {
      const int64_t offset = DataOffset(parcel.extents[0].sector);
      if (offset >= 0 && offset / size < destination_.clusterCount) {
        ++staying[offset % size];
      }
    }
  });
  const auto best = std::max_element(staying.begin(), staying.begin() + maximum + 1);
  return *best != 0 ? static_cast<uint32_t>(best - staying.begin()) : preferred;
}

BlockPlacement::BlockPlacement(const FatLayout& source, const CompactFat& table,
                               const SourceBlocks& blocks, const FatLayout& destination,
                               const std::optional<SharedDrive>& drive, uint32_t neededClusters)
    : blocks_(blocks),
      destination_(destination),
      drive_(drive),
      capacity_(kQueueBytes / destination.ClusterBytes()),
      map_(blocks.Limit(), destination.clusterCount),
      moving_(blocks.Parcels()),
      used_(destination.clusterCount),
      available_(destination.clusterCount, true) {
  if (drive_) {
    // A cluster may cover parts of one more source cluster than would fit into it.
    unread_.Init(destination.clusterCount,
                 destination.sectorsPerCluster / source.sectorsPerCluster + 2);
    MarkBadClusters(source, table);
    if (bad_.size() > destination.clusterCount - neededClusters) {
      throw BadBlocks();
    }
    SurveyDrive();

    // When room is short, what lies under the destination is read first: only that makes more.
    const bool roomy = available_.Count() + used_.Count() >= neededClusters + bad_.size();
    const int64_t before =
        -drive_->DataOffset(source.GetFirstDataSector()) / source.sectorsPerCluster;
    firstCluster_ =
        roomy ? 0 : static_cast<uint32_t>(std::clamp<int64_t>(before, 0, source.clusterCount));
  }
  PlaceMovingBlocks();
  if (used_.Count() != neededClusters + bad_.size()) {
    throw InternalError("used block count precalculated incorrectly");
  }
  unread_ = {};
  available_ = {};
}

void BlockPlacement::MarkBadClusters(const FatLayout& source, const CompactFat& table) {
  ForEachBadExtent(source, table, [&](SourceBlocks::Extent extent) {
    for (auto [cluster, end] = drive_->ClustersOver(extent); cluster < end; ++cluster) {
      if (!used_.Test(cluster)) {
        used_.Set(cluster);
        available_.Clear(cluster);
        bad_.push_back(cluster);
      }
    }
  });
}

void BlockPlacement::SurveyDrive() {
  blocks_.ForEachParcel(blocks_.Parcels(), 0, [&](const Parcel& parcel) {
    if (const std::optional<uint32_t> cluster = GetExactCluster(parcel)) {
      Assign(parcel.blocks[0], *cluster);
      moving_.Clear(parcel.blocks[0]);
    } else {
      ChangeUnread(parcel, +1);
    }
  });
}

// Directories never stay: their entries change.
std::optional<uint32_t> BlockPlacement::GetExactCluster(const Parcel& parcel) const {
  if (!parcel.IsContiguousFileData()) {
    return std::nullopt;
  }
  const int64_t offset = drive_->DataOffset(parcel.extents[0].sector);
  const int64_t cluster = offset / destination_.sectorsPerCluster;
  if (offset < 0 || offset % destination_.sectorsPerCluster != 0 ||
      cluster >= destination_.clusterCount || used_.Test(cluster)) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(cluster);
}

void BlockPlacement::ChangeUnread(const Parcel& parcel, int change) {
  for (const SourceBlocks::Extent& extent : parcel.extents) {
    for (auto [cluster, end] = drive_->ClustersOver(extent); cluster < end; ++cluster) {
      const uint64_t unread = unread_.Get(cluster) + change;
      unread_.Set(cluster, unread);
      if (unread == 0 && !used_.Test(cluster)) {
        available_.Set(cluster);
      } else {
        available_.Clear(cluster);
      }
    }
  }
}

void BlockPlacement::Assign(uint64_t block, uint32_t cluster) {
  map_.Set(block, cluster + 1);
  used_.Set(cluster);
  available_.Clear(cluster);
}

void BlockPlacement::PlaceMovingBlocks() {
  std::vector<uint64_t> queue;
  ForEachMovingParcel([&](const Parcel& parcel) {
    while (queue.size() + parcel.blocks.size() > capacity_) {
      PlaceBatch(queue);
    }
    queue.insert(queue.end(), parcel.blocks.begin(), parcel.blocks.end());
    if (drive_) {
      ChangeUnread(parcel, -1);
    }
  });
  while (!queue.empty()) {
    PlaceBatch(queue);
  }
}

void BlockPlacement::PlaceBatch(std::vector<uint64_t>& queue) {
  uint32_t placed = 0;
  for (; placed < queue.size(); ++placed) {
    uint64_t cluster = available_.FindSet(cursor_);
    if (cluster == kNoBit) {
      cluster = available_.FindSet();
    }
    if (cluster == kNoBit) {
      break;
    }
    Assign(queue[placed], static_cast<uint32_t>(cluster));
    cursor_ = cluster + 1;
  }
  if (placed == 0) {
    throw InternalError(kNoSafeOrder);
  }
  queue.erase(queue.begin(), queue.begin() + placed);
  batches_.push_back(placed);
  movingBlocks_ += placed;
}

void BlockPlacement::ForEachMovingParcel(const std::function<void(const Parcel&)>& visit) const {
  blocks_.ForEachParcel(moving_, firstCluster_, visit);
}

uint32_t BlockPlacement::ClusterOf(uint64_t block) const {
  if (block >= map_.Size() || map_.Get(block) == 0) {
    throw InternalError("invalid value in block map");
  }
  return static_cast<uint32_t>(map_.Get(block) - 1);
}

std::unique_ptr<CompactFat> BlockPlacement::BuildNewFAT() const {
  auto table = std::make_unique<CompactFat>(used_);
  for (const uint32_t cluster : bad_) {
    table->SetNext(table->RankOf(cluster), CompactFat::kBad);
  }
  const auto rankOf = [&](uint64_t block) { return table->RankOf(ClusterOf(block)); };
  for (uint64_t block = 0; block < map_.Size(); ++block) {
    if (map_.Get(block) != 0) {
      const uint64_t next = blocks_.GetNextBlock(block);
      table->SetNext(rankOf(block),
                     next == SourceBlocks::kNoBlock ? CompactFat::kEnd : rankOf(next));
    }
  }
  return table;
}

}  // namespace resizer
