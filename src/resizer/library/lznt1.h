#pragma once

#include "common/bytes.h"

namespace resizer {

// Expands the LZNT1 data of an NTFS compression unit and always fills `output` completely: where
// the input is damaged or ends, the rest of the chunk or of the output becomes zeros.
void DecompressLZNT1(ByteSpan output, ConstByteSpan input);

}  // namespace resizer
