// A small FAT12 volume made in code, for targets that back it up at every input.
#pragma once

#include <cstdint>

#include "common/bytes.h"

// 200 sectors of 512 bytes: the boot sector, then one sector each of FAT and root, then four files
// `A` to `D` of five clusters of one sector each. Only `B` changes from one state to the next, in
// its data and its write time. `D` has the newest write time, so that it alone is written too
// recently for its digest to vouch for it.
Bytes MadeFatVolume(uint32_t state);

inline constexpr uint32_t kMadeFatSectors = 200;
// The first sector of the files' data, after the boot sector, FAT and root.
inline constexpr uint32_t kMadeFatDataSector = 3;
// The sectors that hold the boot sector, FAT, root and files; the rest of the volume is free.
inline constexpr uint32_t kMadeFatUsedSectors = kMadeFatDataSector + 4 * 5;
