#include "resizer/ntfs/resize/block_map.h"

#include <algorithm>

namespace resizer::ntfs {
namespace {

constexpr StreamRole kRegeneratedInOrder[] = {StreamRole::MftBitmap, StreamRole::LogFile,
                                              StreamRole::ClusterBitmap};

}  // namespace

uint64_t TargetLayout::RegeneratedBytes(StreamRole role) const {
  if (role == StreamRole::LogFile)
    return logFileClusters * clusterBytes;
  return StoredBitmapBytes(role == StreamRole::MftBitmap ? recordCount : clusterCount);
}

uint64_t TargetLayout::Overhead() const {
  uint64_t clusters = 0;
  for (const StreamRole role : kRegeneratedInOrder)
    clusters += RegeneratedClusters(role);
  return clusters;
}

std::optional<TargetLayout> TargetLayout::Shifted(uint64_t sectors) const {
  if ((sectors != 0 && fixedStart) || sectors >= fsSectors)
    return std::nullopt;
  TargetLayout shifted = *this;
  shifted.startSector += sectors;
  shifted.fsSectors -= sectors;
  shifted.clusterCount = std::min(clusterCount, (shifted.fsSectors - 1) / sectorsPerCluster);
  const uint64_t needed = shifted.Overhead() + required[0];
  if (shifted.clusterCount < needed)
    return std::nullopt;
  shifted.freeClusters = shifted.clusterCount - needed;
  return shifted;
}

BlockMap::BlockMap(const SourceLayout& source, const TargetLayout& target)
    : source_(source),
      target_(target),
      sourceRatio_(std::max(1U, source.volume.SectorsPerCluster() / target.sectorsPerCluster)),
      destinationRatio_(
          std::max(1U, target.sectorsPerCluster / source.volume.SectorsPerCluster())) {}

uint64_t BlockMap::RemapMFT(uint64_t firstCluster, uint64_t records) const {
  const uint64_t firstBlock = firstCluster * sourceRatio_;
  const uint64_t first = RemapBlock(firstBlock);
  const uint64_t clusters =
      DivideRoundingUp(records * source_.volume.RecordBytes(), target_.clusterBytes);
  for (uint64_t i = 1; i < clusters; ++i) {
    if (RemapBlock(firstBlock + i * destinationRatio_) != first + i)
      throw FullCopyingRequired();
  }
  return first;
}

StoredRunlist BlockMap::RemapMftRuns() const {
  const uint64_t clusters =
      DivideRoundingUp(target_.recordCount * source_.volume.RecordBytes(), target_.clusterBytes);
  StoredRunlist runs;
  for (uint64_t vcn = 0; vcn < clusters; ++vcn) {
    const Run old = *source_.volume.Mft().runs.GetLCN(vcn / sourceRatio_ * destinationRatio_);
    runs.Append(RemapBlock(old.lcn * sourceRatio_ + vcn % sourceRatio_), 1);
  }
  return runs;
}

StoredRunlist BlockMap::RegeneratedRuns(StreamRole role) const {
  uint64_t first = 0;
  for (const StreamRole earlier : kRegeneratedInOrder) {
    if (earlier == role)
      break;
    first += target_.RegeneratedClusters(earlier);
  }
  StoredRunlist runs;
  for (const uint64_t clusters = target_.RegeneratedClusters(role); runs.Clusters() < clusters;) {
    const Run run = *regenerated_.GetLCN(first + runs.Clusters());
    runs.Append(run.lcn, std::min(run.length, clusters - runs.Clusters()));
  }
  return runs;
}

// First behind the placed data, then in the holes between them.
uint64_t BlockMap::AllocateBlockForAttrlist() {
  uint64_t cluster = taken_.FindClear(nextFree_);
  if (cluster >= taken_.Size())
    cluster = taken_.FindClear();
  if (cluster >= taken_.Size())
    throw FullCopyingRequired();
  taken_.Set(cluster);
  nextFree_ = cluster + 1;
  --target_.freeClusters;
  ++target_.required[0];
  return cluster;
}

void BlockMap::ReleaseBlockOfAttrlist(uint64_t cluster) {
  taken_.Clear(cluster);
  ++target_.freeClusters;
  --target_.required[0];
}

}  // namespace resizer::ntfs
