#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "formats/fat/allocation_table.h"

// The layout of a FAT volume. Positions and sizes are in sectors unless named otherwise.
struct FATGeometry {
  enum class Type { Fat12, Fat16, Fat32 };

  // Throws FileError::Corrupted unless the boot sector describes a FAT volume that has the given
  // sector size and fits into `volumeSectors`.
  static FATGeometry FromBootSector(ConstByteSpan sector, uint32_t sectorSize,
                                    uint64_t volumeSectors);

  bool IsFat32() const { return type == Type::Fat32; }

  // Any other value in the FAT ends a chain.
  bool IsValidCluster(uint32_t value) const { return value - fat::kFirstCluster < clusterCount; }
  uint32_t EndCluster() const { return clusterCount + fat::kFirstCluster; }

  uint32_t ClusterBytes() const { return sectorsPerCluster * sectorSize; }
  uint64_t ClusterSector(uint32_t cluster) const {
    return uint64_t{cluster - fat::kFirstCluster} * sectorsPerCluster + dataStart;
  }
  uint32_t RootStart() const { return dataStart - rootSectors; }

  Type type = Type::Fat12;
  uint32_t sectorSize = 0;  // Bytes.
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterCount = 0;
  uint32_t reservedSectors = 0;
  uint32_t fsInfoSector = 0;  // 0 without one.
  uint32_t fatSectors = 0;
  uint32_t fatCount = 0;
  uint32_t activeFatStart = 0;
  bool mirrorFats = false;
  uint32_t rootSectors = 0;  // The fixed root of FAT12 and FAT16.
  uint32_t rootCluster = 0;  // FAT32.
  uint32_t dataStart = 0;
};
