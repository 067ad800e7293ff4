// The record of a file system on a test disk, for the operations that take one.
#pragma once

#include "resizer/generic/partition_information.h"
#include "support/disk/test_disk.h"

// The record of a file system that fills its partition.
inline PartitionInformation PartitionOn(TestDisk& disk, uint64_t start, uint64_t sectors,
                                        resizer::FSType type = resizer::FSType::None) {
  return {.drive = &disk,
          .sectorSize = disk.GetBlockSize(),
          .startSector = start,
          .partitionSectors = sectors,
          .fsType = type,
          .fsSectors = sectors,
          .sectorsPerBlock = 1};
}
