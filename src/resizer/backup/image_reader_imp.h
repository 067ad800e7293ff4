// The image reader. Its operations are spread over reader_items.cpp (queries, disks and files) and
// reader_partitions.cpp (checks, restores and browsing).
#pragma once

#include "resizer/backup/mounter.h"

namespace resizer {

// Draws on two sources: the trailer, which describes the image and its last point even before the
// key is known, and the item list, which stays empty for an encrypted image until then.
class BackupImageReaderImp final : public BackupImageReader, public BackupImageDivedirImp {
 public:
  // Takes the archive by value, so it is released if construction throws.
  explicit BackupImageReaderImp(std::unique_ptr<ri_file> archive);

  // A full PointInTime exists only in the item list; the trailer holds no more than a
  // PointIdentity.
  const PointInTime* GetLastPit() const;

  uint32_t GetItemCount() const override { return ItemCount(); }
  ImageItemType GetItemType(uint32_t index) const override;
  uint64_t GetItemListPosition() const override { return trailer_.itemList.position; }
  // A view into the trailer's own string, so a later SetName can invalidate it.
  std::u16string_view GetImageName() const override { return trailer_.name; }
  // This and the next two read the trailer, not the items, so they answer while GetItemCount is
  // still 0. Sizes of {1000, 400, 900} come back as 1000, 400 and 900 in that order.
  uint64_t GetImageFirstNameValue() const override { return trailer_.lastPointSizes.bytesPassed; }
  uint64_t GetImageDataSize() const override { return trailer_.lastPointSizes.sizeInArchive; }
  uint64_t GetImageLastNameValue() const override {
    return trailer_.lastPointSizes.partitionDataBytes;
  }
  PointKind GetLastPitKind() const override;
  uint32_t GetLastPitTime() const override { return UtcTime(LastIdentity()); }
  const ImageId* GetLastPitId() const override;
  bool LastPitHasFlaggedPartition() const override;

  PointKind GetPitKind(uint32_t index) const override;
  std::u16string_view GetPitName(uint32_t index) const override;
  // Find gives null for an index past the end or an item of another type, and UtcTime has to turn
  // that null into the 0 that the interface promises.
  uint32_t GetPitTime(uint32_t index) const override { return UtcTime(Find<PointInTime>(index)); }
  int32_t GetPitTimeZoneBias(uint32_t index) const override;
  const ImageId* GetPitId(uint32_t index) const override;
  const ImageId* GetPitSecondaryId(uint32_t index) const override;
  // Sizes likewise has to give zeros for an item that is no point, since its result is used here
  // unchecked.
  uint64_t GetPitFirstNameValue(uint32_t index) const override { return Sizes(index).bytesPassed; }
  uint64_t GetPitDataSize(uint32_t index) const override { return Sizes(index).sizeInArchive; }
  uint64_t GetPitLastNameValue(uint32_t index) const override {
    return Sizes(index).partitionDataBytes;
  }
  Common::Error GetMetaInformation(uint32_t index, std::string& text) override;
  Common::Error GetPitVolumeInfos(uint32_t index,
                                  std::vector<backupmedia::VolumeInfoRequest>& volumes) override;
  bool EnsurePitExists(uint32_t index) override;
  void ReleasePreloadedRegions() override;
  Common::Error IndexToStrid(uint32_t index, std::string& strid) const override;
  // The distance counts from the point, not from the list's start. Item 5 under a point at 3 has
  // relindex(2); once removals have moved that point to 1, the same string means index 3.
  Common::Error StridToIndex(std::string_view strid, uint32_t& index) const override;

  Common::Error GetHardDiskImageParameters(uint32_t index, HardDiskDescription& description,
                                           Region& map) const override;
  Common::Error GetVolumeGroupParameters(uint32_t index,
                                         VolumeGroupDescription& description) const override;
  Common::Error GetExtraFileImageParameters(uint32_t index, ExtraFileDescription& description,
                                            Region& map) const override;
  std::unique_ptr<Fdisk::SimpleDisk> OpenHardDisk(uint32_t index) override;
  std::unique_ptr<ri_file> OpenExtraFile(uint32_t index) override;
  Common::Error CopyHardDisk(uint32_t index, Fdisk::SimpleDisk& target, const CancelFlag* cancel,
                             ProgressSink* sink, uint64_t* counter) override;

  // Keeps only the pointer; the caller still owns the source and must keep it alive while streams
  // use it.
  void SetDedupSource(DedupSource* source) override { dedupSource_ = source; }
  Common::Error GetPartitionBootEntries(uint32_t index,
                                        std::vector<PartitionBootEntry>& entries) override;
  Common::Error GetImageChangesId(uint32_t index, std::string& id) override;
  Common::Error CheckPartition(uint32_t index, PartitionInformation& result) override;
  Common::Error CalculatePartitionParameters(uint32_t index, PartitionInformation& target,
                                             const FSParameters& parameters) override;
  Common::Error RestorePartition(uint32_t index, PartitionInformation& target,
                                 const FSParameters& parameters, RestoreMode mode,
                                 Fdisk::ChangeBlockTracker* tracker) override;
  Common::Error RestorePartitionChanges(uint32_t index, uint32_t baseIndex,
                                        std::string_view changesId, PartitionInformation& target,
                                        const FSParameters& parameters,
                                        Fdisk::ChangeBlockTracker* tracker) override;
  Common::Error FixPartitionAfterRestore(uint32_t index, const PartitionInformation& target,
                                         const FSParameters& parameters) override;

  Common::Error TraverseDirectoryTree(uint32_t index, FileEnumerator* enumerator,
                                      uint32_t identifier) override;
  Common::Error CacheFSMetadata(std::span<const uint32_t> indexes) override;
  // The span is writable because each selection's `image` is an answer, which the caller then
  // owns.
  Common::Error CacheRestoreDataForSelection(std::span<Selection> selections,
                                             FileEnumerator& enumerator) override;

  Common::Error ReturnNoError() const override { return {}; }

  // With points at 0 and 3 of 5 items, indices {0} covers items 0 to 2. RunCheck takes the
  // opposite set, so there the bits of 3 and 4 are set.
  Common::Error CheckArchive(std::span<const uint32_t> indices, const CancelFlag* cancel,
                             ProgressSink* sink) override;
  Common::Error CheckArchive(const CancelFlag* cancel, ProgressSink* sink) override;
  Common::Error ClonePoints(BackupImageBuilder& target, std::span<const uint32_t> indices,
                            const CancelFlag* cancel, ProgressSink* sink,
                            bool newImageIds) override;

 private:
  // Returns a reference, so it can refuse an item that is no point only by throwing. The public
  // operations promise not to throw and have to turn that into their own result.
  const PointInTime& RequirePoint(uint32_t index) const;
  // Returns the base type because a point from the list and the bare identity in the trailer both
  // fit it.
  const PointIdentity* LastIdentity() const;
  // A bias of kNoTimeZoneBias marks a local time and is no number of minutes; such a time needs
  // `localBiasSeconds_` to become UTC. Mind the units: stored biases are in minutes, that field in
  // seconds.
  uint32_t UtcTime(const PointIdentity* point) const;
  PointSizes Sizes(uint32_t index) const;
  // From the point's start to that of the volume in which the next point starts.
  backupmedia::PreloadRequest PointExtent(uint32_t index);
  // Looks up by position in the archive, not by item index. The extent above ends where such a
  // volume starts: with volumes at 0, 500 and 1000, a point at 100 followed by one at 1200 gives
  // 100 to 1000.
  backupmedia::VolumeInfoRequest FindVolume(uint64_t position);
  // Items whose bit is set are left out.
  void RunCheck(const std::vector<bool>& skip, const CancelFlag* cancel, ProgressSink* sink);

  // Taken once, so that a point keeps its time when the clocks change.
  const int64_t localBiasSeconds_;
};

}  // namespace resizer
