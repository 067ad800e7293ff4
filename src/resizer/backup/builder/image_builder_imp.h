// The image builder. Its operations are spread over image_builder.cpp (opening, settings and the
// content of a point), commit.cpp and remove_points.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "resizer/backup/builder/build_context.h"
#include "resizer/backup/imglist_reader.h"
#include "resizer/backup/imglist_writer.h"

namespace resizer {

class Parents;

class BackupImageBuilderImp final : public BackupImageBuilder,
                                    public ImageListReader,
                                    public ImageListWriter {
 public:
  // `output` is the file that `archive` owns.
  BackupImageBuilderImp(std::unique_ptr<rio_file> archive, rio_file& output,
                        std::unique_ptr<LocalJournal> journal);

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;

  Parameters GetParameters() const override { return parameters_; }
  void SetParameters(const Parameters& parameters) override { parameters_ = parameters; }
  Common::Error SetName(std::u16string_view name) override;
  Common::Error SetMetaInformation(std::string_view text) override;
  Common::Error SetPartitionBootEntries(uint32_t partitionId,
                                        std::span<const PartitionBootEntry> entries) override;
  void SetHashStorage(HashStorage* storage) override { hashStorage_ = storage; }
  const ImageId& GetImageUniqueID() override;
  Common::Error SetImageUniqueID(const ImageId& id) override;
  Common::Error SetImageChangesId(const ImageId& id) override;
  file_object* GetArchiveFile() override { return &Stream().Writer(); }
  void SetFlag(bool flag) override { flag_ = flag; }
  bool GetFlag() const override { return flag_; }

  ImageItem& AddHardDisk(uint32_t id, Fdisk::SimpleDisk& disk,
                         const HardDiskDescription& description,
                         std::span<const Fdisk::SectorRegion> ranges) override;
  ImageItem& AddVolumeGroup(const VolumeGroupDescription& description) override;
  ImageItem& AddPartition(uint32_t id, std::unique_ptr<Fdisk::SnapshotVolume> volume,
                          const PartitionInformation& information,
                          const VolumeDescription& description, bool backUpFirst) override;
  ImageItem& AddPartitionFromDisk(uint32_t id, const PartitionInformation& information,
                                  const VolumeDescription& description, bool backUpFirst) override;
  ImageItem& AddExtraFile(const ExtraFileDescription& description,
                          std::unique_ptr<i_file> source) override;
  Common::Error IndexToStrid(uint32_t index, std::string& strid) const override;
  Common::Error BackupEditedPartition(uint32_t index, Fdisk::SimpleDisk& disk,
                                      Fdisk::ChangeBlockTracker* tracker) override;
  Common::Error DuplicatePointInTime(const BackupImageReader& reader, uint32_t index) override;
  Common::Error CommitBackup(const CancelFlag* cancel, StageCallback* stages,
                             ProgressSink* sink) override;
  Common::Error RemovePoints(std::span<const uint32_t> indices, ProgressSink* sink) override;
  Common::Error ForceSparse() override;

  // What follows is for the library's own operations, and throws.

  bool HasOpenPoint() const { return pointIndex_.has_value(); }
  // The image must be unlocked, and must not have been left half written.
  void RequireWritable();
  BuildContext MakeContext(const CancelFlag* cancel, ProgressSink* sink);
  // Lets the data of the point at that index follow the archive's end.
  void BeginWritePit(uint32_t index);
  // Makes the list in memory the stored one.
  void SaveList();

 private:
  // The stored point that an edited one copies: its index, and that of the next point.
  struct EditedPoint {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  void InitEncryption(ConstByteSpan key) override;
  uint64_t GetIncompleteVolumeId();
  void LoadOrResume();
  void LimitJournal();

  void RequireUnlocked();
  void AddPointInTime();
  void BeginEditedPoint(uint32_t partitionIndex);
  PointInTime& OpenPoint() { return *Find<PointInTime>(*pointIndex_); }

  void MoveToEnd();
  void Commit(BuildContext& context);
  std::vector<PartitionAdditions*> CollectPartitions();
  void LoadParents(Parents& parents, std::span<PartitionAdditions* const> partitions);
  void WriteHardDisks(BuildContext& context);
  void WritePartitions(BuildContext& context, Parents& parents,
                       std::vector<PartitionAdditions*> partitions);
  void WriteExtraFiles(BuildContext& context);
  void WriteMetaInformation(const BuildContext& context);
  void EndPoint();
  // Of the ranges that may be freed.
  int64_t ReleaseAlignment();

  rio_file& output_;
  std::unique_ptr<LocalJournal> journal_;
  std::optional<uint64_t> resumedSize_;  // What an interrupted backup left of the archive.
  Parameters parameters_;
  HashStorage* hashStorage_ = nullptr;
  HashTables tables_;
  bool unsavedData_ = false;  // Something has been written after the last list.

  std::optional<uint32_t> pointIndex_;
  std::optional<EditedPoint> edited_;
  std::optional<ImageId> uniqueId_;
  ImageId changesId_{};
  std::string metaInformation_;
  std::map<uint32_t, Bytes> bootEntries_;  // As stored, by partition id.
  bool flag_ = false;
};

ImageId RandomImageId();

}  // namespace resizer
