#pragma once

// What the image layer and the file-system drivers ask of a volume. Each call picks the registered
// processor for the record and runs on the caller's thread. Those that do not return an error
// throw it. An empty `filter` selects every file.

#include <cstdint>
#include <optional>

#include "fdisk/ver2/simple_disk.h"
#include "resizer/generic/fs_parameters.h"
#include "resizer/generic/partition_information.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/number_array.h"

namespace resizer {

class FileEnumerator;

// Which sectors of a volume hold data.
struct UsedBlocks {
  NumberArray regionBoundaries;  // Sector offsets; blocks start at the last one.
  Bitmap blocks;                 // Left as it is for a partition without a file system.
};

// What an incremental backup needs to know of a volume; see FSProcessor::GetIncrementalHash and
// FSProcessor::GetFSBitmaps.
struct FileSystemBitmaps {
  Bitmap hashed;  // In and out, as are the hashes.
  Buffer hashes;
  Bitmap unchangedBlocks;
  Bitmap first;
  Bitmap second;
};

// Checks the volume and replaces the record's findings, marking them complete.
void CheckFileSystem(PartitionInformation& record, const Bitmap& filter = {});

// Adapts a restored volume to its placement and deletes the files that the filter leaves out.
void FixPartition(const PartitionInformation& record, const FSParameters& target,
                  const Bitmap& filter = {});

// Replaces the record's findings with what the volume that fills `drive` states of itself, its
// control structures unread.
void DescribeFileSystem(Fdisk::SimpleDisk* drive, PartitionInformation& record);

// What the processor of the record's file system holds against the boot sector of the volume that
// fills `drive`: that it is not of its kind, or states a size, version or limit that it cannot
// take. Nothing where it takes the boot sector, or where the record states a file system without a
// processor. A failed read, a lack of memory or a cancellation says nothing of the boot sector and
// is thrown.
std::optional<Common::Error> RefusalOfBootSector(Fdisk::SimpleDisk* drive,
                                                 const PartitionInformation& record);

// These three examine the volume that fills `drive` and replace the record's findings.
void GetUsedBlocks(Fdisk::SimpleDisk* drive, PartitionInformation& record, UsedBlocks& used,
                   bool excludePagefiles);
void GetFileSystemBitmaps(Fdisk::SimpleDisk* drive, PartitionInformation& record, UsedBlocks& used,
                          bool excludePagefiles, FileSystemBitmaps& bitmaps, uint32_t bitmapLevel);
// Covers only the files that `enumerator` selects; `filter` receives the selection.
void GetFilteredFileSystemBitmaps(Fdisk::SimpleDisk* drive, PartitionInformation& record,
                                  UsedBlocks& used, bool excludePagefiles,
                                  FileSystemBitmaps& bitmaps, uint32_t bitmapLevel,
                                  FileEnumerator& enumerator, uint32_t identifier, Bitmap& filter);

// Replaces `destination` with the layout that a copy of `source` would have in its sector size and
// extent. No drive is touched, and the result has neither a drive nor a start sector.
[[nodiscard]] Common::Error CalculatePartitionParameters(PartitionInformation& destination,
                                                         const PartitionInformation& source,
                                                         const FSParameters& target);

// Copies or resizes the volume onto the placement of `destination` and describes the copy there.
// The source record's cancel flag applies.
void CopyPartition(PartitionInformation& destination, const PartitionInformation& source,
                   const FSParameters& target, const Bitmap& filter = {}, uint32_t firstTick = 0,
                   uint32_t lastTick = 1000);

void TraverseFSDirectoryTree(const PartitionInformation& record, const Bitmap& filter,
                             FileEnumerator& enumerator, uint32_t identifier);

// `journalDrive` receives a view of the volume with its journal replayed, or null.
[[nodiscard]] Common::Error GetJournalReplayDrive(const PartitionInformation& record,
                                                  Fdisk::SimpleDisk*& journalDrive);

// The first data sector of a FAT or exFAT volume; 0 for any other.
uint64_t GetFATDataStart(const PartitionInformation& record);

// The sector past an NTFS's clusters into which its fix-up after restore writes a copy of the boot
// sector: the partition's last, where one lies beyond the clusters and the volume keeps no such
// copy in its middle. A volume kept whole (`FSParameters::keepSectorsPastFileSystem`) has its own.
std::optional<uint64_t> GetNTFSSpareBootSector(uint64_t partitionSectors, uint64_t clusterSectors,
                                               bool backupBootInMiddle);
// The same for the record of any file system; only NTFS writes past its clusters.
std::optional<uint64_t> GetSpareBootSector(const PartitionInformation& record);

// For the length of the scope, places the record on the whole of another drive.
class SetDrive {
 public:
  SetDrive(PartitionInformation& record, Fdisk::SimpleDisk* drive);
  SetDrive(const SetDrive&) = delete;
  SetDrive& operator=(const SetDrive&) = delete;
  ~SetDrive();

 private:
  PartitionInformation& record_;
  Fdisk::SimpleDisk* const drive_;
  const uint64_t startSector_;
  const uint64_t partitionSectors_;
};

}  // namespace resizer
