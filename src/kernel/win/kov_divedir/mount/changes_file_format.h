// The changes file of a mounted volume, which the library and the driver both write:
//
//   | parameter record | changed sectors, as first written | region table | trailer |
#pragma once

#include "common/endian.h"

namespace Kernel::KovDivedir::Mount {

// Followed by the location and `fileCount` names, each a 16-bit length and that many UTF-16 units,
// and by zeros up to `recordSize`.
struct MountParameterRecord {
  static constexpr uint32_t kMagic = FourCharacterTag("VSTA");
  static constexpr uint32_t kAlignment = 32;

  le32 magic;
  sle32 recordSize;
  le32 volumeId;
  sle32 fileCount;
  le64 startSector;
  le64 sectorCount;
};
static_assert(sizeof(MountParameterRecord) == 32);

// An entry of the region table, which is sorted by sector. Regions are never merged.
struct ChangedRegion {
  uint64_t End() const { return startSector + sectorCount; }
  bool Overlaps(uint64_t first, uint64_t end) const {
    return first < end && startSector < end && first < End();
  }

  le64 startSector;
  le64 sectorCount;
  le64 fileOffset;
};
static_assert(sizeof(ChangedRegion) == 24);

struct RegionTableTrailer {
  le64 fileSize;
  sle32 tableSize;
  le32 sectorSize;
};
static_assert(sizeof(RegionTableTrailer) == 16);

}  // namespace Kernel::KovDivedir::Mount
