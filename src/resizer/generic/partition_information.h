#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "resizer/generic/fs_type.h"

namespace Fdisk {
class SimpleDisk;
}

// Where a partition lies and what is known of the file system on it. Processors fill it and read it
// back, and every partition of an image stores one. Fields named after a record id mean nothing to
// this system and are carried unchanged.
struct PartitionInformation {
  static constexpr size_t kMaxLabelLength = 255;
  using VolumeId = std::array<uint8_t, 16>;

  // The placement. Only the sector size, start and extent are stored in images.
  Fdisk::SimpleDisk* drive = nullptr;
  uint32_t sectorSize = 0;
  uint64_t startSector = 0;
  uint64_t partitionSectors = 0;
  uint64_t trackedSector = 0;  // A sector whose new position a copy reports.
  const std::atomic<bool>* cancelFlag = nullptr;

  resizer::FSType fsType = resizer::FSType::None;
  uint32_t candidateTypes = 0;  // FSTypeBit of each type that detection may try. Not stored.
  uint32_t conditionFlags = 0;  // Bits 0 to 6; each processor defines its own.
  uint64_t fsSectors = 0;
  uint64_t declaredSectors = 0;  // According to the boot sector. Not stored.
  uint32_t sectorsPerBlock = 0;
  uint64_t blockCount = 0;
  uint64_t freeBlocks = 0;
  uint32_t reservedSectors = 0;  // exFAT: the first data sector. NTFS: sectors of the boot file.
  uint32_t featureMask = 0;      // Bits 0 to 17.
  uint32_t sectorsPerFat = 0;
  uint8_t fatCount = 0;
  uint32_t rootDirectorySectors = 0;
  uint32_t rootEntryCount = 0;  // Live entries of a FAT root directory, the label included.
  uint32_t fileRecordBytes = 0;
  uint64_t mftRecordCount = 0;
  uint32_t value33 = 0;
  std::u16string volumeLabel;
  VolumeId volumeId{};
  // The control structures were read in full, so this record can stand in for reading them again.
  bool informationComplete = false;
  uint64_t fileBytes = 0;
  uint64_t badBlocks = 0;
  uint64_t unusedFileRecords = 0;
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;
  uint64_t extraHardLinks = 0;
  std::array<uint64_t, 5> values42To46{};
  uint64_t logFileClusters = 0;
  uint64_t value48 = 0;

  // Of the following, only the part that belongs to `fsType` is stored.
  struct Ntfs {
    // Element i: the clusters needed at a cluster size of sectorsPerBlock << i.
    std::array<uint64_t, 8> requiredClusters{};
    std::array<uint64_t, 7> indexSectors{};  // Taken by the index blocks of each size class.
    bool backupBootInMiddle = false;
  } ntfs;
  struct Fat {
    // Element i: the clusters needed at 1 << i sectors per cluster.
    std::array<uint32_t, 8> usedClusters{};
    uint8_t activeFat = 0;
  } fat;
  struct Jfs {
    uint64_t value153 = 0;
    uint64_t value154 = 0;
  } jfs;
  struct Ext {
    uint64_t value49 = 0;
    uint32_t value51 = 0;
    bool flag50 = false;
    bool flag231 = false;
  } ext;
  struct Hfs {
    uint32_t value194 = 0;
    std::array<uint64_t, 3> values216To218{};
    std::array<uint32_t, 3> values219To221{};
  } hfs;

  Common::Error status;  // What the processor's checks found.
};
