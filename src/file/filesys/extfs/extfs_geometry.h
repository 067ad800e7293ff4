#pragma once

#include <cstdint>

#include "file/filesys/extfs/layout.h"
#include "resizer/generic/fs_type.h"

namespace extfs {

// What a checked superblock says about the shape of the volume.
struct Geometry {
  uint64_t FirstBlockOf(uint32_t group) const {
    return uint64_t{group} * blocksPerGroup + firstDataBlock;
  }

  resizer::FSType type = resizer::FSType::Ext2;
  bool is64Bit = false;

  uint32_t blockSize = 0;
  uint32_t sectorsPerBlock = 0;
  uint64_t blockCount = 0;
  uint32_t firstDataBlock = 0;

  uint32_t groupCount = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t groupsPerFlexGroup = 1;
  uint32_t descriptorSize = 0;
  uint32_t descriptorsPerBlock = 0;
  uint32_t descriptorBlocks = 0;  // Those that follow the superblock; meta groups hold the rest.

  uint32_t inodeSize = 0;
  uint32_t inodesPerBlock = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t inodeTableBlocks = 0;
  uint32_t inodeCount = 0;
  uint32_t firstFreeableInode = 0;  // The index of the first one that is not reserved.
};

// Throws FileError::NotSupported for a volume that the driver cannot read, and
// FileError::Corrupted for numbers that contradict each other or the size of the disk.
Geometry DeriveGeometry(const SuperBlock& super, uint32_t sectorSize, uint64_t sectorCount);

// Whether the driver can change the volume and keep all its features intact.
bool AllowsChanges(const SuperBlock& super);

uint64_t FreeBlocksOf(const SuperBlock& super);

}  // namespace extfs
