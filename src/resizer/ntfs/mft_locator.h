// From the boot sector to the whole MFT, which can only be read through itself.
#pragma once

#include <cstdint>

#include "resizer/ntfs/volume.h"

namespace resizer::ntfs {

// Completes the volume's MftLayout, which has what the boot sector says.
void LocateMft(Volume& volume);

// One bit per record. Those of the metafiles must be set.
Bitmap LoadMftBitmap(const Volume& volume);

struct ContiguousStart {
  uint64_t clusters = 0;  // Of the first run.
  uint64_t dataSize = 0;
};

// For a metafile whose data must begin at `cluster`; else CorruptFileRecord.
ContiguousStart FindContiguousStart(const Volume& volume, uint64_t recordNumber, uint64_t cluster);

}  // namespace resizer::ntfs
