/*
 * Works out how a volume's sectors divide into reserved area, FATs, root region and clusters. The
 * constructor settles the sizes in order of dependence: the fixed root first, then the cluster
 * size, the cluster count and finally the FAT size. The methods share layout_, and the trial
 * calculations change it as they go. Afterwards a caller asks for a shift of the data area and
 * applies it with GrowMetadata, which takes the sectors from room that the clusters do not use.
 */
#include "resizer/fat/new_layout.h"

#include <algorithm>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint32_t kDefaultFatCount = 2;
constexpr uint32_t kDefaultFat32Reserved = 32;
constexpr uint32_t kMaxReservedSectors = UINT16_MAX;
constexpr uint32_t kDefaultRootEntries = 512;
constexpr uint32_t kUsualMaxSectorsPerCluster = 64;
constexpr uint32_t kPageBytes = 4096;

constexpr uint32_t kMaxNewFat16Clusters = 65'518;
constexpr uint32_t kMinUsualFat32Clusters = 65'536;
// FAT32 recommends clusters from this size on, as long as there are no more than so many.
constexpr uint32_t kMinRecommendedSectorsPerCluster = 8;
constexpr uint32_t kMaxRecommendedClusters = 0x200000;

// Subtraction that stops at 0 instead of wrapping, so metadata larger than the volume leaves no
// room rather than a huge one.
uint64_t Excess(uint64_t value, uint64_t limit) {
  return value > limit ? value - limit : 0;
}

// In the parameters, 0 means that no value was asked for.
uint32_t FirstNonZero(uint32_t wanted, uint32_t otherwise) {
  return wanted != 0 ? wanted : otherwise;
}

uint32_t DefaultReservedSectors(bool isFat32, const FatLayout* source) {
  if (isFat32) {
    return kDefaultFat32Reserved;
  }
  return source != nullptr && !source->isFat32 ? source->reservedSectors : 1;
}

}  // namespace

FatLayoutPlanner::FatLayoutPlanner(bool isFat32, uint32_t sectorSize, uint64_t sectors,
                                   const FSParameters& target, const FatDemand& demand,
                                   const FatLayout* source)
    : target_(target),
      demand_(demand),
      sectors_(std::min<uint64_t>(sectors, UINT32_MAX)),
      layout_{.isFat32 = isFat32,
              .sectorSize = sectorSize,
              .reservedSectors =
                  FirstNonZero(target.reservedSectors, DefaultReservedSectors(isFat32, source)),
              .fatCount = FirstNonZero(target.fatCount,
                                       source != nullptr ? source->fatCount : kDefaultFatCount),
              .rootCluster = isFat32 ? 0 : FatLayout::kFixedRoot} {
  if (layout_.reservedSectors > kMaxReservedSectors || layout_.fatCount > FatLayout::kMaxFatCount) {
    throw FormatImpossible();
  }
  if (!isFat32) {
    CalculateRootSize();
  }
  // The choice leaves layout_ holding the last size tried, so the count has to be calculated again
  // for the chosen one.
  CalculateClusterCount(ChooseClusterSize());
  if (layout_.clusterCount < MinimumClusters()) {
    if (source != nullptr) {
      throw ResizeImpossible();
    }
    throw FormatImpossible();
  }
  // Done before the FAT size is set, so that the FATs shrink along with the clusters.
  if (target.smallestLayout) {
    layout_.clusterCount = MinimumClusters();
  }
  layout_.fatSectors = layout_.GetFATSectors(layout_.clusterCount);
}

uint32_t FatLayoutPlanner::MaxRootSectors() const {
  return FatLayout::kMaxRootEntries / layout_.EntriesPerSector();
}

// Without a request the root gets 512 entries, or 32 sectors of 512 bytes, and more if the content
// needs it: a need of 40 sectors gives 40. A request that is too small is raised likewise, unless
// the parameters are strict.
void FatLayoutPlanner::CalculateRootSize() {
  const uint32_t requested = target_.rootDirectorySectors;
  const uint32_t needed = layout_.SectorsForEntries(demand_.rootEntries);
  if (requested > MaxRootSectors()) {
    throw FormatImpossible();
  }
  if (needed > MaxRootSectors() || (target_.strict && requested != 0 && requested < needed)) {
    throw ResizeImpossible();
  }
  layout_.rootSectors =
      std::max(needed, FirstNonZero(requested, layout_.SectorsForEntries(kDefaultRootEntries)));
}

// The demand is listed by the logarithm of the cluster size, so 8 sectors per cluster reads index
// 3 and the answer changes with the size being tried. A root outside the data area takes no
// clusters, so its share is deducted.
uint32_t FatLayoutPlanner::GetUsedClusterCount() const {
  const uint32_t outsideDataArea =
      layout_.isFat32 ? 0 : layout_.ClustersForEntries(demand_.rootEntries);
  return static_cast<uint32_t>(
      Excess(demand_.clusters[Log2(layout_.sectorsPerCluster)], outsideDataArea));
}

uint32_t FatLayoutPlanner::MinimumClusters() const {
  return std::max(GetUsedClusterCount(),
                  layout_.isFat32 && !target_.allowSmallFat32 ? kMinUsualFat32Clusters : 1);
}

uint64_t FatLayoutPlanner::AllFatSectors(uint64_t clusters) const {
  return uint64_t{layout_.GetFATSectors(clusters)} * layout_.fatCount;
}

// Clusters and FATs share the room, and the size of the FATs depends on the number of clusters.
uint64_t FatLayoutPlanner::ClustersThatFit() const {
  const uint32_t size = layout_.sectorsPerCluster;
  const uint64_t room = Excess(sectors_, layout_.reservedSectors + layout_.rootSectors);
  uint64_t clusters = room / size;
  // The first estimate leaves out the FATs and is too high or exact. FATs sized for it are at
  // least large enough, so the first round errs low, and the second, with smaller FATs, errs high
  // again. What remains is only to reduce the count.
  for (int round = 0; round < 2; ++round) {
    clusters = Excess(room, AllFatSectors(clusters)) / size;
  }
  // The clusters to give up so that FATs for `described` clusters fit beside the rest.
  const auto surplus = [&](uint64_t described) {
    const uint64_t missing = Excess(AllFatSectors(described), room - clusters * size);
    return std::min(clusters, DivideRoundingUp(missing, size));
  };
  // Giving up `atMost` clusters would surely do, but the FATs shrink as well. The loss is
  // therefore recalculated with the FATs of that lower count, which cannot overshoot; the minimum
  // of 1 guarantees progress.
  while (const uint64_t atMost = surplus(clusters)) {
    clusters -= std::max<uint64_t>(surplus(clusters - atMost), 1);
  }
  return clusters;
}

// Stores the size and the count, capped at the type's limit, in layout_. A capped count is not
// recommended. On FAT32 with 512-byte sectors, clusters of 8 sectors stop being recommended above
// 0x200000 of them, which is 8 GiB.
bool FatLayoutPlanner::CalculateClusterCount(uint32_t sectorsPerCluster) {
  layout_.sectorsPerCluster = sectorsPerCluster;
  const uint64_t clusters = ClustersThatFit();
  const uint64_t limit = layout_.isFat32 ? fat::kMaxFat32Clusters : kMaxNewFat16Clusters;
  layout_.clusterCount = static_cast<uint32_t>(std::min(clusters, limit));
  return clusters <= limit &&
         (!layout_.isFat32 || sectorsPerCluster >= kUsualMaxSectorsPerCluster ||
          (sectorsPerCluster >= kMinRecommendedSectorsPerCluster &&
           clusters <= kMaxRecommendedClusters));
}

uint32_t FatLayoutPlanner::ChooseClusterSize() {
  const uint32_t largest = target_.allow128SectorClusters ? FatLayout::kMaxSectorsPerCluster
                                                          : kUsualMaxSectorsPerCluster;
  if (const uint32_t requested = target_.sectorsPerBlock; requested != 0) {
    if (!IsPowerOfTwo(requested) || requested > largest) {
      throw FormatImpossible();
    }
    return requested;
  }

  const uint32_t hint = FatLayout::IsValidClusterSize(target_.layoutHint) ? target_.layoutHint : 1;
  uint32_t best = 0;
  uint64_t lowestCost = UINT64_MAX;
  // Sizes are tried downwards. The largest that fits is the fallback, and smaller ones replace it
  // while they are recommended and not below the hint. A FAT16 volume of 3,000,000 sectors gets
  // 64, as 32 would need some 93,700 clusters, above the limit of 65,518. For the smallest layout
  // the lowest cost wins, and a tie goes to the smaller size.
  for (uint32_t size = largest; size != 0; size /= 2) {
    const bool recommended = CalculateClusterCount(size);
    const uint64_t minimum = MinimumClusters();
    const uint64_t cost = AllFatSectors(minimum) + minimum * size;
    const bool better =
        target_.smallestLayout ? cost <= lowestCost : best == 0 || (recommended && size >= hint);
    if (layout_.clusterCount >= minimum && better) {
      best = size;
      lowestCost = cost;
    }
  }
  return FirstNonZero(best, largest);  // When nothing fits, neither does that.
}

// The shift is bounded by how far the enlarged region may still grow, by the sectors left over
// after the last cluster, and by one sector less than a cluster.
uint32_t FatLayoutPlanner::MaximumShift() const {
  if (target_.smallestLayout) {
    return 0;
  }
  uint64_t limit = layout_.isFat32 ? kMaxReservedSectors - layout_.reservedSectors
                                   : MaxRootSectors() - layout_.rootSectors;
  if (layout_.clusterCount > MinimumClusters()) {
    const uint64_t savedByOneCluster =
        (AllFatSectors(layout_.clusterCount) - AllFatSectors(layout_.clusterCount - 1)) %
        layout_.sectorsPerCluster;
    limit -= savedByOneCluster < limit ? savedByOneCluster : 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(
      {limit, sectors_ - layout_.TotalSectors(), layout_.sectorsPerCluster - 1}));
}

// A hint counts only if it divides the cluster size; otherwise later clusters would lose the
// alignment. Clusters of 4096 bytes or more are also aligned to that size: with 512-byte sectors
// and data starting at 545, the shift is 7, to 552.
uint32_t FatLayoutPlanner::AligningShift() const {
  const uint32_t hint = target_.layoutHint;
  uint32_t alignment = hint != 0 && layout_.sectorsPerCluster % hint == 0 ? hint : 1;
  if (layout_.ClusterBytes() >= kPageBytes) {
    alignment = std::max(alignment, kPageBytes / layout_.sectorSize);
  }
  const uint64_t start = layout_.GetFirstDataSector();
  const auto shift = static_cast<uint32_t>(AlignUp(start, alignment) - start);
  return shift <= MaximumShift() ? shift : 0;
}

// Checks nothing and leaves the cluster count as it is, so `sectors` must not exceed
// MaximumShift().
void FatLayoutPlanner::GrowMetadata(uint32_t sectors) {
  (layout_.isFat32 ? layout_.reservedSectors : layout_.rootSectors) += sectors;
}

}  // namespace resizer
