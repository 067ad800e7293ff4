#pragma once

#include "common/bytes.h"

namespace ntfs::XpressDecompression {

// Decodes one chunk in the LZ77+Huffman variant of Xpress: 256 bytes of code lengths, then the bit
// stream. Fills the whole output or throws FileError::Corrupted. Input left over is ignored.
void DecompressImpl(ConstByteSpan input, ByteSpan output);

}  // namespace ntfs::XpressDecompression
