#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "resizer/backup/builder/build_context.h"
#include "resizer/generic/operations.h"

namespace resizer {

// Finds out which sectors of a partition have to be stored: those that its file system uses or,
// when that cannot be read, all. It keeps the partition's item up to date with its findings.
class VolumeContent {
 public:
  // Announces to the volume what is going to be read, as far as that is known by now.
  VolumeContent(const BuildContext& context, PartitionAdditions& partition);

  // Examines the files as well; see GetFileSystemBitmaps. When that fails it returns false and
  // leaves all as it was.
  bool AnalyzeFiles(FileSystemBitmaps& bitmaps, uint32_t bitmapLevel);
  // Settles the answers below.
  void Finish();

  bool IsFileSystemAware() const { return aware_; }
  uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  uint64_t BlockCount() const { return blockCount_; }
  // The sector at which block 0 starts.
  uint64_t BlockOrigin() const { return boundaries_.back(); }
  // The sectors before the origin that hold data, and those between them that do not.
  Fdisk::SectorRegions HeadExtents() const { return Spans(0); }
  Fdisk::SectorRegions HeadGaps() const { return Spans(1); }
  // The files that the exclusion filter kept; empty when none was applied.
  const Bitmap& FilterBitmap() const { return filter_; }

  // Hands over the used blocks. `unwanted` receives those that were announced in vain.
  Bitmap TakeUsedBlocks(Fdisk::SectorRegions& unwanted);

 private:
  std::optional<PartitionInformation> SourceRecordUnlessRestated() const;
  bool PastTheEndHoldsMoreThanAMountServes(const PartitionInformation& edited) const;
  Common::Error Examine(const std::function<void(PartitionInformation&)>& operation);
  void GetBitmap();
  bool VolumeAcceptsBlockSize(const PartitionInformation& record) const;
  void Adopt(UsedBlocks used);
  void SetSectorBySectorMode();
  void ClaimThePartition();
  Fdisk::SectorRegions Spans(size_t first) const;

  const BuildContext& context_;
  PartitionAdditions& partition_;
  PartitionInformation& record_;
  bool aware_ = false;
  uint32_t sectorsPerBlock_ = 1;
  uint64_t blockCount_ = 0;
  std::vector<uint64_t> boundaries_ = {0};
  Bitmap used_;
  std::optional<Bitmap> stillUsed_;  // A second opinion, from AnalyzeFiles.
  Bitmap filter_;
};

}  // namespace resizer
