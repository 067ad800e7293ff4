// Reading the disk image in an archive: what the mount layer and other callers see of it.
//
// A reader may be used from several threads; whatever reads the archive runs under one lock. The
// disks and files that it hands out may outlive it, and then fail with ArchiveClosed. Nothing here
// throws. An index that names no item of the needed type is InvalidFileSystem, unless stated.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_object.h"
#include "fdisk/ver2/change_block_tracker.h"
#include "fdisk/ver2/simple_disk.h"
#include "file/file.h"
#include "resizer/backup/boot_entries.h"
#include "resizer/backup/image_list.h"
#include "resizer/generic/fs_parameters.h"
#include "resizer/library/cancel.h"

namespace resizer {

class DedupSource;
class FileEnumerator;

// A restore whose FSParameters name no file system puts the stored blocks where they were, and
// knows only the first two modes. One that names a file system lays it out anew for the target.
enum class RestoreMode : int32_t {
  // With a file system: its processor copies straight from the image.
  Plain = 0,
  // Leaves alone the chunks that the target already holds.
  ChangesOnly = 1,
  // Puts the blocks where they were, then resizes in place, reading from the image again what lay
  // beyond the target's end.
  ResizeInPlace = 2,
  // The same, but reads the image only once if those chunks, compressed, fit in the target's tail.
  ResizeInOnePass = 3,
};

}  // namespace resizer

// A stored partition as a read-only disk of the file system's size. Sectors that were not stored
// read as zeros.
class VirtualPartitionImage : public Fdisk::SimpleDisk {
 public:
  // The filter bitmap recorded with the partition; null when there is none.
  virtual const uint8_t* GetBlockBitmap() const = 0;
  virtual uint64_t GetBlockBitmapBitCount() const = 0;
  // A key by which to sort reads so that they go through the archive in order; 0 on failure.
  virtual uint64_t GetPhysicalLocation(uint64_t sector) = 0;
  // Announces a read. Returns after how many sectors to announce again, or 0 for never.
  virtual uint64_t AdviseSequential(uint64_t sector, uint64_t count) = 0;

 protected:
  using SimpleDisk::SimpleDisk;
};

// An encrypted image has no items until Crypto::SetPassword succeeds on it, which has to happen
// before other threads use the object.
class BackupImageDivedir : public virtual Crypto::EncryptedObject {
 public:
  [[nodiscard]] virtual Common::Error GetPartitionImageParameters(
      uint32_t index, PartitionInformation& information,
      resizer::PartitionImageParameters& parameters) = 0;
  // With `preload` the archive opens every volume that the partition needs, and keeps them open.
  [[nodiscard]] virtual Common::Error GetVirtualPartition(
      uint32_t index, std::unique_ptr<VirtualPartitionImage>& partition, bool preload) = 0;
};

class BackupImageBuilder;

class BackupImageReader : public virtual BackupImageDivedir {
 public:
  struct Selection {
    uint32_t index = 0;
    std::unique_ptr<VirtualPartitionImage> image;  // Answer.
  };

  // ---- The image, and its last point in time, which an encrypted image shows without the key ----

  virtual uint32_t GetItemCount() const = 0;
  virtual resizer::ImageItemType GetItemType(uint32_t index) const = 0;
  virtual uint64_t GetItemListPosition() const = 0;
  virtual std::u16string_view GetImageName() const = 0;
  // The three resizer::PointSizes of the last point.
  virtual uint64_t GetImageFirstNameValue() const = 0;
  virtual uint64_t GetImageDataSize() const = 0;
  virtual uint64_t GetImageLastNameValue() const = 0;
  virtual resizer::PointKind GetLastPitKind() const = 0;
  virtual uint32_t GetLastPitTime() const = 0;
  virtual const resizer::ImageId* GetLastPitId() const = 0;
  // Whether one of its partitions was stored sector by sector.
  virtual bool LastPitHasFlaggedPartition() const = 0;

  // ---- Points in time. For any other item the getters give 0, null or kNoTimeZoneBias ----

  virtual resizer::PointKind GetPitKind(uint32_t index) const = 0;
  virtual std::u16string_view GetPitName(uint32_t index) const = 0;
  // Seconds since 1970, UTC.
  virtual uint32_t GetPitTime(uint32_t index) const = 0;
  virtual int32_t GetPitTimeZoneBias(uint32_t index) const = 0;
  virtual const resizer::ImageId* GetPitId(uint32_t index) const = 0;
  virtual const resizer::ImageId* GetPitSecondaryId(uint32_t index) const = 0;
  virtual uint64_t GetPitFirstNameValue(uint32_t index) const = 0;
  virtual uint64_t GetPitDataSize(uint32_t index) const = 0;
  virtual uint64_t GetPitLastNameValue(uint32_t index) const = 0;

  // For any other item these two fail with an internal error.
  [[nodiscard]] virtual Common::Error GetMetaInformation(uint32_t index, std::string& text) = 0;
  // The volumes of the archive that hold the point; FileError::NotSupported without volumes.
  [[nodiscard]] virtual Common::Error GetPitVolumeInfos(
      uint32_t index, std::vector<backupmedia::VolumeInfoRequest>& volumes) = 0;
  // Opens those volumes, and tells whether that worked.
  virtual bool EnsurePitExists(uint32_t index) = 0;
  virtual void ReleasePreloadedRegions() = 0;

  // A string id names an item by its point in time, so it survives the removal of other points.
  [[nodiscard]] virtual Common::Error IndexToStrid(uint32_t index, std::string& strid) const = 0;
  [[nodiscard]] virtual Common::Error StridToIndex(std::string_view strid,
                                                   uint32_t& index) const = 0;

  // ---- Hard disks, volume groups and extra files ----

  [[nodiscard]] virtual Common::Error GetHardDiskImageParameters(
      uint32_t index, resizer::HardDiskDescription& description, resizer::Region& map) const = 0;
  [[nodiscard]] virtual Common::Error GetVolumeGroupParameters(
      uint32_t index, resizer::VolumeGroupDescription& description) const = 0;
  [[nodiscard]] virtual Common::Error GetExtraFileImageParameters(
      uint32_t index, resizer::ExtraFileDescription& description, resizer::Region& map) const = 0;
  // Null on any failure. Reading a sector of the disk that was not stored is SectorNotStored.
  virtual std::unique_ptr<Fdisk::SimpleDisk> OpenHardDisk(uint32_t index) = 0;
  virtual std::unique_ptr<ri_file> OpenExtraFile(uint32_t index) = 0;
  // Writes the stored sectors, and no others.
  [[nodiscard]] virtual Common::Error CopyHardDisk(uint32_t index, Fdisk::SimpleDisk& target,
                                                   const resizer::CancelFlag* cancel,
                                                   ProgressSink* sink, uint64_t* counter) = 0;

  // ---- Partitions ----

  // Borrowed, and used by the streams that are opened afterwards.
  virtual void SetDedupSource(resizer::DedupSource* source) = 0;
  // Appends to `entries`.
  [[nodiscard]] virtual Common::Error GetPartitionBootEntries(
      uint32_t index, std::vector<resizer::PartitionBootEntry>& entries) = 0;
  // The state of the source's change tracking when the partition was stored; may be empty.
  [[nodiscard]] virtual Common::Error GetImageChangesId(uint32_t index, std::string& id) = 0;

  // Checks the stored file system, once, with the cancel flag of `result`.
  [[nodiscard]] virtual Common::Error CheckPartition(uint32_t index,
                                                     PartitionInformation& result) = 0;
  // The layout that a restore would give a target of that sector size and extent.
  [[nodiscard]] virtual Common::Error CalculatePartitionParameters(
      uint32_t index, PartitionInformation& target, const FSParameters& parameters) = 0;
  // `target` gives the placement and receives the description of the restored volume. The tracker,
  // which may be null, is that of the target partition. A failure leaves it partly written.
  [[nodiscard]] virtual Common::Error RestorePartition(uint32_t index, PartitionInformation& target,
                                                       const FSParameters& parameters,
                                                       resizer::RestoreMode mode,
                                                       Fdisk::ChangeBlockTracker* tracker) = 0;
  // For a target that held the partition `baseIndex` when its tracker was in the state `changesId`;
  // 0 means no such base. The caller runs FixPartitionAfterRestore. `parameters` name no file
  // system, here and below.
  [[nodiscard]] virtual Common::Error RestorePartitionChanges(
      uint32_t index, uint32_t baseIndex, std::string_view changesId, PartitionInformation& target,
      const FSParameters& parameters, Fdisk::ChangeBlockTracker* tracker) = 0;
  // Makes a whole volume of the stored blocks on `target`: adds the copies that are not stored,
  // such as the second FAT, and deletes the files that were left out.
  [[nodiscard]] virtual Common::Error FixPartitionAfterRestore(uint32_t index,
                                                               const PartitionInformation& target,
                                                               const FSParameters& parameters) = 0;

  // ---- Browsing. An archive without a cache ignores the requests to fill it ----

  [[nodiscard]] virtual Common::Error TraverseDirectoryTree(uint32_t index,
                                                            resizer::FileEnumerator* enumerator,
                                                            uint32_t identifier) = 0;
  [[nodiscard]] virtual Common::Error CacheFSMetadata(std::span<const uint32_t> indexes) = 0;
  // Caches the chunks of the files that the enumerator selects. Each image's bitmap is that choice.
  [[nodiscard]] virtual Common::Error CacheRestoreDataForSelection(
      std::span<Selection> selections, resizer::FileEnumerator& enumerator) = 0;

  [[nodiscard]] virtual Common::Error ReturnNoError() const = 0;

  // Reads every stored chunk of the chosen items, decompresses it and compares it with its map,
  // restoring nothing. An index of a point chooses the point and its items.
  [[nodiscard]] virtual Common::Error CheckArchive(std::span<const uint32_t> indices,
                                                   const resizer::CancelFlag* cancel,
                                                   ProgressSink* sink) = 0;
  // The same for every item.
  [[nodiscard]] virtual Common::Error CheckArchive(const resizer::CancelFlag* cancel,
                                                   ProgressSink* sink) = 0;

  // Copies the points at these item indices, with their items, into the image that `target` has
  // open, where they become its newest points; chunks that the target holds already are not copied
  // again. All points must come from one machine (one image changes id), and the target must have
  // no point begun. The target's list is saved after each point when its archive takes several
  // commits, else once at the end; a failure leaves it as last saved.
  [[nodiscard]] virtual Common::Error ClonePoints(BackupImageBuilder& target,
                                                  std::span<const uint32_t> indices,
                                                  const resizer::CancelFlag* cancel,
                                                  ProgressSink* sink, bool newImageIds) = 0;
};

// The reader owns the archive. On failure it is null and the archive is released.
[[nodiscard]] Common::Error CreateBackupImageReader(std::unique_ptr<ri_file> archive,
                                                    std::unique_ptr<BackupImageReader>& reader);
