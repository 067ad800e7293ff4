#pragma once

#include <cstdint>

#include "formats/fat/allocation_table.h"
#include "formats/fat/directory_entry.h"

namespace resizer {

// The condition flags of a FAT volume's partition record.
namespace fat_condition {
inline constexpr uint32_t kNeedsRepair = 0x01;
inline constexpr uint32_t kDifferentFatCopies = 0x02;
inline constexpr uint32_t kOrphanLongNames = 0x04;
inline constexpr uint32_t kTruncatedFat = 0x40;
}  // namespace fat_condition

// Where the parts of a FAT volume lie, in sectors from its start. Throughout the processor a
// "cluster" is an index from 0: the number that the volume stores, minus 2.
struct FatLayout {
  static constexpr uint32_t kNoCluster = 0xFFFFFFFF;
  static constexpr uint32_t kFixedRoot = 0xFFFFFFFE;  // The root region of FAT12 and FAT16.
  static constexpr uint32_t kInvalidCluster = 0xFFFFFFFD;

  static constexpr uint32_t kMaxSectorsPerCluster = 128;
  static constexpr uint32_t kMaxFatCount = 127;
  static constexpr uint32_t kMaxRootEntries = 0xFFFF;
  static constexpr uint32_t kEntryBytes = sizeof(fat::DirectoryEntry);

  static bool IsValidSectorSize(uint32_t bytes) {
    return IsPowerOfTwo(bytes) && bytes >= 512 && bytes <= 4096;
  }
  static bool IsValidClusterSize(uint32_t sectors) {
    return IsPowerOfTwo(sectors) && sectors <= kMaxSectorsPerCluster;
  }

  uint32_t MaxClusters() const { return isFat32 ? fat::kMaxFat32Clusters : fat::kMaxFat16Clusters; }
  uint32_t EntryBitsFor(uint64_t clusters) const {
    return isFat32 ? 32 : clusters <= fat::kMaxFat12Clusters ? 12 : 16;
  }
  uint32_t EntryBits() const { return EntryBitsFor(clusterCount); }
  bool IsFat12() const { return EntryBits() == 12; }
  // The size of one FAT that describes so many clusters.
  uint32_t GetFATSectors(uint64_t clusters) const {
    const uint64_t bits = EntryBitsFor(clusters) * (clusters + fat::kFirstCluster);
    return static_cast<uint32_t>(DivideRoundingUp(bits, 8 * sectorSize));
  }

  uint64_t FatStart(uint32_t copy) const { return reservedSectors + uint64_t{copy} * fatSectors; }
  uint64_t RootStart() const { return FatStart(fatCount); }
  uint64_t GetFirstDataSector() const { return RootStart() + rootSectors; }
  uint64_t ClusterSector(uint32_t cluster) const {
    return GetFirstDataSector() + uint64_t{cluster} * sectorsPerCluster;
  }
  uint64_t TotalSectors() const { return ClusterSector(clusterCount); }

  uint32_t ClusterBytes() const { return sectorsPerCluster * sectorSize; }
  uint32_t EntriesPerSector() const { return sectorSize / kEntryBytes; }
  uint32_t SectorsForEntries(uint32_t entries) const {
    return static_cast<uint32_t>(DivideRoundingUp(entries, EntriesPerSector()));
  }
  uint32_t ClustersForEntries(uint32_t entries) const {
    return static_cast<uint32_t>(DivideRoundingUp(SectorsForEntries(entries), sectorsPerCluster));
  }

  // A cluster of the volume or one of the three values above. A directory without one is the root.
  uint32_t GetEntryCluster(const fat::DirectoryEntry& entry) const {
    const uint32_t number = entry.FirstCluster(isFat32);
    if (number == fat::kFreeCluster) {
      return entry.IsDirectory() ? rootCluster : kNoCluster;
    }
    const uint32_t cluster = number - fat::kFirstCluster;
    return cluster < clusterCount ? cluster : kInvalidCluster;
  }

  bool isFat32 = false;
  uint32_t sectorSize = 0;  // Bytes.
  uint32_t sectorsPerCluster = 1;
  uint32_t clusterCount = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatSectors = 0;
  uint32_t fatCount = 0;
  uint32_t activeFat = 0;
  bool mirrored = true;      // The other FATs are meant to equal the active one.
  uint32_t rootSectors = 0;  // 0 on FAT32.
  uint32_t rootCluster = kFixedRoot;
};

}  // namespace resizer
