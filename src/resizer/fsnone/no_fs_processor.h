#pragma once

#include <memory>

#include "resizer/generic/fs_processor.h"

namespace resizer {

// Handles a partition as plain sectors: one without a known file system, or any that is to be
// copied sector by sector, also onto itself or onto another sector size. The copy of an NTFS, HPFS
// or FAT volume gets the geometry and hidden sectors of its new place.
std::unique_ptr<FSProcessor> CreateNoFSProcessor();
void RegisterNoFSProcessor();

}  // namespace resizer
