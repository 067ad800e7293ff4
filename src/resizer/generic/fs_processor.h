#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "fdisk/ver2/simple_disk.h"
#include "resizer/generic/fs_parameters.h"
#include "resizer/generic/partition_information.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/cancel.h"
#include "resizer/library/number_array.h"
#include "resizer/library/progress.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace resizer {

class FileEnumerator;

// Where a processor works: an extent of a drive, or, without a drive, a layout on paper.
struct Placement {
  Fdisk::SimpleDisk* drive = nullptr;
  uint32_t sectorSize = 0;  // 0 takes the drive's.
  uint64_t startSector = 0;
  uint64_t sectors = 0;
  const CancelFlag* cancelFlag = nullptr;
  uint64_t trackedSector = 0;
};

// Reads, checks, copies, resizes or formats one file system. After SetPlacement a processor is
// either a source (ReadSuperblock, ReadControlStructures, queries) or a destination
// (CalculateParameters, then Format or Resize). Failures are thrown.
//
// During a copy a worker thread may call the destination's Write and WriteBlocks while the caller
// reads through the source; nothing else is concurrent.
class FSProcessor {
 public:
  static constexpr uint64_t kNoSnapshotSector = UINT64_MAX;

  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;
  virtual ~FSProcessor();

  virtual FSType GetFSType() const = 0;

  // Throws InvalidFileSystem for a volume of another kind, ErrorInSuperblock for a damaged one.
  virtual void ReadSuperblock() = 0;
  // Reads and checks the metadata. Each processor gives `mode` (0 to 3) its own meaning. `stored`
  // is a complete earlier record of this volume, or null.
  virtual void ReadControlStructures(uint32_t mode, const PartitionInformation* stored) = 0;
  // The same from a snapshot volume, in the order that the volume asks for.
  virtual void ReadControlStructuresSnapshot();

  // Computes the layout of this placement for a copy of `source`, or for a format without one.
  virtual void CalculateParameters(const FSParameters& parameters, FSProcessor* source) = 0;
  // Copies `source` onto this placement.
  virtual void Resize(FSProcessor& source) = 0;
  virtual void Format() = 0;
  // Adapts the volume to the placement that it has been restored to.
  virtual void FixBootSector(const FSParameters& parameters);
  virtual void SetVolumeLabel(const FSParameters& parameters);

  // Replaces the whole record; it is not marked complete.
  virtual void StoreInformation(PartitionInformation& record);
  // Takes over findings without reading the drive or changing the placement.
  virtual void LoadInformation(const PartitionInformation& record);

  // One bit per block.
  virtual void GetUsedBlocks(Bitmap& used) = 0;
  virtual void GetUsedBlocksSnapshot(Bitmap& used);
  // The ascending sector offsets at which the spans of the layout begin; blocks start at the last.
  virtual void GetRegionBoundaries(NumberArray& boundaries);
  // A view of the volume with its journal replayed, or null.
  virtual Fdisk::SimpleDisk* GetJournalReplayDrive();
  // Leaves paging, hibernation and swap files out of the used blocks.
  virtual void SetExcludePagefiles(bool exclude);

  // `hashed` has a bit per hashed object and `hashes` its 16-byte digests in order: the previous
  // backup's on entry, this volume's on return. `unchanged` receives the blocks that are the same.
  virtual void GetIncrementalHash(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged);
  // The second bitmap is built only at a bitmap level of 2 or more.
  virtual void GetFSBitmaps(Bitmap& first, Bitmap& second);

  // Lets `enumerator` select files; its items carry `identifier`. `lazy` allows reusing an earlier
  // read of the metadata.
  virtual void TraverseDirectoryTree(FileEnumerator& enumerator, uint32_t identifier, bool lazy);
  // A selection in the processor's own numbering, to keep and to apply again.
  virtual void GetFilterBitmap(Bitmap& filter);
  virtual void SetFileFilterBitmap(const Bitmap& filter);

  void SetPlacement(const Placement& placement);
  void StorePlacement(PartitionInformation& record) const;
  void SetBitmapLevel(uint32_t level) { bitmapLevel_ = level; }
  // For steps that would leave a volume half-written if interrupted.
  void DisableCancel() { cancelFlag_ = nullptr; }

  // Sector I/O within the file system, relative to the start of the partition. The buffer must be
  // aligned to the sector size; a null one only announces a read to a snapshot volume. Cancellation
  // is noticed after the transfer.
  void Read(uint64_t firstSector, uint64_t count, void* buffer);
  void Write(uint64_t firstSector, uint64_t count, const void* buffer);
  // `buffer` holds the listed blocks back to back; consecutive numbers make one transfer.
  void ReadBlocks(std::span<const uint64_t> blocks, void* buffer);
  // Also moves the progress position to the sectors written.
  void WriteBlocks(std::span<const uint64_t> blocks, const void* buffer);

  // Sets the sectors to copy and starts the progress over them.
  void StartCopy(uint64_t sectors);
  // Moves the progress position to the sectors written.
  void ReportSectorsWritten() { progress_.SetPosition(sectorsWritten_); }
  void CheckSectorsCopied() const;

  // For a drive that is an Fdisk::SnapshotVolume; any failure, or another drive, is SnapshotError.
  void SetSnapshotBitmap(bool reset, uint32_t originSector, uint32_t sectorsPerBit,
                         uint64_t bitCount, ConstByteSpan bits = {});
  // The sector that the snapshot wants read next, or kNoSnapshotSector.
  uint64_t GetNextSnapshotSector();
  std::span<const uint64_t> GetOpenFiles();

  // For a boot sector: sectors per track in the low half, heads in the high half.
  uint32_t GetGeometryWord() const;
  // Seconds since 1970 UTC.
  static uint32_t GetCurrentTime32();

  Fdisk::SimpleDisk* Drive() const { return drive_; }
  uint32_t SectorSize() const { return sectorSize_; }
  uint64_t StartSector() const { return startSector_; }
  uint64_t PartitionSectors() const { return partitionSectors_; }
  uint64_t FsSectors() const { return fsSectors_; }
  uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  uint64_t BlockBytes() const { return uint64_t{sectorsPerBlock_} * sectorSize_; }
  uint64_t BlockCount() const { return blockCount_; }
  uint64_t TrackedSector() const { return trackedSector_; }
  uint64_t SectorsWritten() const { return sectorsWritten_; }
  Progress& GetProgress() { return progress_; }

 protected:
  FSProcessor();

  Fdisk::SimpleDisk* drive_ = nullptr;
  uint32_t sectorSize_ = 0;
  uint64_t startSector_ = 0;
  uint64_t partitionSectors_ = 1;
  uint64_t fsSectors_ = 1;  // The extent that Read and Write accept.
  uint64_t trackedSector_ = 0;
  const CancelFlag* cancelFlag_ = nullptr;

  uint32_t sectorsPerBlock_ = 1;
  uint64_t blockCount_ = 0;
  uint64_t freeBlocks_ = 0;
  uint64_t badBlocks_ = 0;
  uint32_t conditionFlags_ = 0;
  std::u16string volumeLabel_;
  PartitionInformation::VolumeId volumeId_{};  // Random until a volume's own is read.
  uint64_t fileCount_ = 0;
  uint64_t directoryCount_ = 0;
  uint64_t fileBytes_ = 0;
  uint32_t bitmapLevel_ = 0;

  uint64_t sectorsWritten_ = 0;
  uint64_t sectorsToCopy_ = 0;
  Progress progress_;

 private:
  Fdisk::SnapshotVolume& Snapshot() const;
};

}  // namespace resizer
