#pragma once

#include <cstdint>
#include <memory>

#include "resizer/fat/fat_layout.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/number_array.h"

namespace resizer {

class FSProcessor;

// An allocation table that holds only the clusters in use. Each is known by its rank among them,
// and so is its successor, in as few bits as their number allows.
class CompactFat {
 public:
  // Successors that are no rank.
  static constexpr uint32_t kEnd = 0xFFFFFFFF;
  static constexpr uint32_t kBad = 0xFFFFFFFE;
  static constexpr uint32_t kInvalid = 0xFFFFFFFD;  // Also: freed in memory.

  // Every successor starts as kInvalid.
  explicit CompactFat(Bitmap used);
  CompactFat(const CompactFat&) = delete;
  CompactFat& operator=(const CompactFat&) = delete;

  // Reads the active FAT, and with `compareCopies` the others. Adds findings to `conditions`.
  static std::unique_ptr<CompactFat> ReadFAT(FSProcessor& volume, const FatLayout& layout,
                                             bool compareCopies, uint32_t& conditions);
  // Writes every copy. Clusters with the successor kInvalid become free.
  void WriteFATs(FSProcessor& volume, const FatLayout& layout) const;

  uint32_t UsedCount() const { return static_cast<uint32_t>(successors_.Size()); }
  bool IsUsed(uint32_t cluster) const { return used_.Test(cluster); }
  uint32_t RankOf(uint32_t cluster) const { return static_cast<uint32_t>(index_.Rank(cluster)); }
  uint32_t ClusterOf(uint32_t rank) const { return static_cast<uint32_t>(index_.Select(rank)); }

  static bool IsRank(uint32_t successor) { return successor < kInvalid; }
  uint32_t Next(uint32_t rank) const {
    return static_cast<uint32_t>(successors_.Get(rank)) - kBias;
  }
  void SetNext(uint32_t rank, uint32_t successor) { successors_.Set(rank, successor + kBias); }
  bool HoldsData(uint32_t rank) const { return Next(rank) != kInvalid && Next(rank) != kBad; }

  // Calls visit(rank) along a chain that is known to have no loop. It may change that successor.
  template <class Visit>
  void ForEachInChain(uint32_t rank, Visit visit) const {
    while (IsRank(rank)) {
      visit(std::exchange(rank, Next(rank)));
    }
  }

  // Calls visit(rank, cluster) for all clusters in use, in ascending order.
  template <class Visit>
  void ForEachUsed(Visit visit) const {
    uint64_t from = 0;
    for (uint32_t rank = 0; rank < UsedCount(); ++rank) {
      const uint64_t cluster = used_.FindSet(from);
      visit(rank, static_cast<uint32_t>(cluster));
      from = cluster + 1;
    }
  }

  // From a bit per rank to a bit per cluster, ending with the last set one; never empty.
  Bitmap ToClusterBitmap(const Bitmap& ranks) const;
  // A bit for each cluster of the volume, set where HoldsData.
  Bitmap DataClusters() const;

 private:
  static constexpr uint32_t kBias = 3;  // Wraps the three special successors to 0, 1 and 2.

  Bitmap used_;
  BitmapIndex index_;
  NumberArray successors_;
};

}  // namespace resizer
