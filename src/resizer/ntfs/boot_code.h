// The two built-in images of the boot area, of 3,362 and 4,037 bytes. Both keep the layout of a
// boot area (parameters, code, continuation in the following sectors) but only print that the
// volume does not boot.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace resizer::ntfs {

enum class BootImage { Short, Long };

// Begins with a boot sector whose volume-specific fields are zero.
Bytes BootCodeImage(BootImage kind);

// The image whose second sector begins like `secondSector`; empty when there is none.
Bytes RecognizeBootCode(ConstByteSpan secondSector);

// Replaces the part of a boot area that begins at `offset`, apart from the volume's parameters.
void ReplaceBootCode(ByteSpan part, uint64_t offset, ConstByteSpan image);

}  // namespace resizer::ntfs
