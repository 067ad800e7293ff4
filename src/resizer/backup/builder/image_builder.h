// Adding backup points to the disk image in an archive, and removing them.
//
// The first Add..., BackupEditedPartition or DuplicatePointInTime begins a point; CommitBackup
// reads what was selected and stores it. The stored image changes only with the last write of an
// operation, so a failure leaves every earlier point as it was. A builder whose writing was cut
// short refuses to write again: open the archive anew. One thread at a time may call a builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/crypt/encrypted_object.h"
#include "fdisk/ver2/snapshot_volume.h"
#include "file/file.h"
#include "resizer/backup/boot_entries.h"
#include "resizer/backup/image_list.h"
#include "resizer/library/cancel.h"

class BackupImageReader;
class ProgressSink;

namespace resizer {

class FileEnumerator;
struct BlockReference;

// Where a chunk is looked for before it is stored. A machine is what an image changes id names.
enum class DeduplicationScope : uint32_t {
  None = 0,    // Only at its own position in the parent partition.
  Parent = 1,  // In the new point and in the parent partitions.
  LastPointOfEachMachine = 2,
  FirstAndLastPointOfEachMachine = 3,
  AllPoints = 4,
};

// The last two need a local journal and end in ResizerError::InconsistentBackup. The chunks that
// were written until then serve the next attempt.
enum class ReadErrorMode : uint32_t {
  Fail = 0,
  ContinueWithoutSnapshot = 1,  // After the first failed read.
  StartWithoutSnapshot = 2,
};

// The store, outside the archive, that takes deduplicated data. Both functions throw on failure.
class HashStorage {
 public:
  virtual ~HashStorage() = default;

  // Called from several threads at once. The data is valid only during the call.
  virtual void StoreBlocks(std::span<const BlockReference> blocks) = 0;
  // Called before an image list that refers to the blocks is saved.
  virtual void Flush() = 0;
};

class VolumeWrapper {
 public:
  virtual ~VolumeWrapper() = default;

  // May put another volume in the place of one that has been analysed and is about to be read.
  [[nodiscard]] virtual Common::Error Wrap(std::unique_ptr<Fdisk::SnapshotVolume>& volume,
                                           uint32_t partitionId) = 0;
};

// What a progress sink may hear during a commit. Both have the fields "volume" and "fstype".
enum class BackupWarning : uint32_t {
  ForcedSectorBySector = 0x7002e,
  ExclusionNotSupported = 0x7002f,
};

enum class BackupStage : uint32_t { HardDisk = 0, Partition = 1, ExtraFile = 2 };

class StageCallback {
 public:
  virtual ~StageCallback() = default;

  // An extra file has no id.
  virtual void OnStage(BackupStage stage, std::optional<uint32_t> id) = 0;
};

}  // namespace resizer

// An encrypted image has no items, and takes none, until Crypto::SetPassword succeeds on it.
// SetEncryptionParameters encrypts a new image.
class BackupImageBuilder : public virtual Crypto::EncryptedObject {
 public:
  struct Parameters {
    uint32_t compression = resizer::compression::kFastZip;
    uint32_t compressionLevel = 2;  // The percent of CreateCompressor.
    uint32_t chunkSize = 256 * kKiB;
    bool variableLayout = false;  // Let chunks start where files do.
    // Full also leaves out the digests, so the point cannot be the parent of another.
    resizer::PointKind pointKind = resizer::PointKind::Incremental;
    bool excludePagefiles = true;
    // Where no tracker tells, take a file whose metadata is unchanged as unchanged.
    bool useFileHashes = true;
    bool changeTracking = true;
    uint32_t snapshotFlags = 0;    // Unless 0, sent to every volume before the first is read.
    bool groupVolumeSets = false;  // Read volumes that were captured together in one pass.
    resizer::DeduplicationScope deduplication = resizer::DeduplicationScope::None;
    bool keepBlockBitmaps = false;
    resizer::FileEnumerator* exclusionFilter = nullptr;
    resizer::VolumeWrapper* volumeWrapper = nullptr;
    uint32_t releaseThreshold = 10;  // The percentage of the archive that is worth freeing.
    resizer::ReadErrorMode readErrorMode = resizer::ReadErrorMode::ContinueWithoutSnapshot;
    // With a hash storage: give it chunks of file-system metadata too; give it whole chunks.
    bool deduplicateMetadata = false;
    bool wholeChunkDeduplication = false;
    uint32_t alignment = 0;  // Of the chunks in an unencrypted archive without a hash storage.

    bool operator==(const Parameters&) const = default;
  };

  // ---- Settings ----

  virtual Parameters GetParameters() const = 0;
  virtual void SetParameters(const Parameters& parameters) = 0;
  // The image's name, which is also that of its last point.
  [[nodiscard]] virtual Common::Error SetName(std::u16string_view name) = 0;
  // A text to store with the point.
  [[nodiscard]] virtual Common::Error SetMetaInformation(std::string_view text) = 0;
  [[nodiscard]] virtual Common::Error SetPartitionBootEntries(
      uint32_t partitionId, std::span<const resizer::PartitionBootEntry> entries) = 0;
  // Borrowed.
  virtual void SetHashStorage(resizer::HashStorage* storage) = 0;

  // The id of the point that is begun, or of the next: random unless it was set before the point
  // was begun. A commit forgets both ids.
  virtual const resizer::ImageId& GetImageUniqueID() = 0;
  [[nodiscard]] virtual Common::Error SetImageUniqueID(const resizer::ImageId& id) = 0;
  [[nodiscard]] virtual Common::Error SetImageChangesId(const resizer::ImageId& id) = 0;

  // The archive, or the encryption layer over it.
  virtual file_object* GetArchiveFile() = 0;
  // A flag for the caller's own use.
  virtual void SetFlag(bool flag) = 0;
  virtual bool GetFlag() const = 0;

  // ---- The content of the point. The Add functions throw; disks are borrowed until the commit
  // ----

  // Stores the sectors of `ranges`, which may overlap and come in any order.
  virtual resizer::ImageItem& AddHardDisk(uint32_t id, Fdisk::SimpleDisk& disk,
                                          const resizer::HardDiskDescription& description,
                                          std::span<const Fdisk::SectorRegion> ranges) = 0;
  virtual resizer::ImageItem& AddVolumeGroup(
      const resizer::VolumeGroupDescription& description) = 0;
  // `information` comes from resizer::CheckFileSystem; the parent partition is recognised by it.
  virtual resizer::ImageItem& AddPartition(uint32_t id,
                                           std::unique_ptr<Fdisk::SnapshotVolume> volume,
                                           const PartitionInformation& information,
                                           const resizer::VolumeDescription& description,
                                           bool backUpFirst) = 0;
  // Reads the record's own drive, which must not change meanwhile.
  virtual resizer::ImageItem& AddPartitionFromDisk(uint32_t id,
                                                   const PartitionInformation& information,
                                                   const resizer::VolumeDescription& description,
                                                   bool backUpFirst) = 0;
  virtual resizer::ImageItem& AddExtraFile(const resizer::ExtraFileDescription& description,
                                           std::unique_ptr<i_file> source) = 0;

  // The string id of a stored item, as the reader gives it: a save checks by it that `index`
  // still names the partition that was mounted.
  [[nodiscard]] virtual Common::Error IndexToStrid(uint32_t index, std::string& strid) const = 0;

  // Makes the point a copy of the one that holds the partition item `index`, but for that
  // partition, which is read from `disk`. The tracker tells where the disk differs from the item.
  // Further partitions of the same point may follow; no other point may, on this builder.
  [[nodiscard]] virtual Common::Error BackupEditedPartition(uint32_t index, Fdisk::SimpleDisk& disk,
                                                            Fdisk::ChangeBlockTracker* tracker) = 0;
  // Begins a point with the time, name and ids of one in another image.
  [[nodiscard]] virtual Common::Error DuplicatePointInTime(const BackupImageReader& reader,
                                                           uint32_t index) = 0;

  [[nodiscard]] virtual Common::Error CommitBackup(const resizer::CancelFlag* cancel = nullptr,
                                                   resizer::StageCallback* stages = nullptr,
                                                   ProgressSink* sink = nullptr) = 0;

  // ---- Maintenance of the stored points; neither works while a point is begun ----

  // Removes the points at these item indices, with their items, and stores the shorter list. The
  // space that no remaining point refers to is then freed when that is worth it; failing to free
  // it is only a warning to the sink. Indices may repeat; at least one point must remain.
  [[nodiscard]] virtual Common::Error RemovePoints(std::span<const uint32_t> indices,
                                                   ProgressSink* sink = nullptr) = 0;
  // Frees all the space that no point refers to, and leaves the list as it is.
  [[nodiscard]] virtual Common::Error ForceSparse() = 0;
};

// The builder owns `archive`, which is open for appending, and `journal`, which may be null. With
// a journal a backup that was interrupted need not write its chunks again.
[[nodiscard]] Common::Error CreateBackupImageBuilder(std::unique_ptr<rio_file> archive,
                                                     std::unique_ptr<rio_file> journal,
                                                     std::unique_ptr<BackupImageBuilder>& builder);
