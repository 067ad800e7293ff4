#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace ntfs {

// The largest file record and the largest index block.
inline constexpr uint32_t kMaxProtectedSize = 64 * kKiB;

// What the boot sector says about a volume. Sizes are in bytes.
struct Geometry {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterSize = 0;
  uint32_t fileRecordSize = 0;
  uint32_t indexBlockSize = 0;
  uint64_t totalSectors = 0;
  uint64_t clusterCount = 0;
  uint64_t mftCluster = 0;
};

// Throws FileError::Corrupted unless the sector starts an NTFS volume that fits its partition.
// The disk's sector size is used; the one in the boot sector is ignored.
Geometry ParseBootSector(ConstByteSpan sector, uint32_t sectorSize, uint64_t partitionSectors);

}  // namespace ntfs
