// The two built-in images of the boot area. They hold the places of the loaders of two generations
// of Windows, but only print that the volume does not boot.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace resizer::ntfs {

enum class BootLoader { Ntldr, Bootmgr };

// Begins with a boot sector whose volume-specific fields are zero.
Bytes BootCodeImage(BootLoader loader);

// The image whose second sector begins like `secondSector`; empty when there is none.
Bytes RecognizeBootCode(ConstByteSpan secondSector);

// Replaces the part of a boot area that begins at `offset`, apart from the volume's parameters.
void ReplaceBootCode(ByteSpan part, uint64_t offset, ConstByteSpan image);

}  // namespace resizer::ntfs
