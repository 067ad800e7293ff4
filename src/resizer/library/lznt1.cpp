/*
 * Expands LZNT1 data chunk by chunk, each with a two-byte header and at most 4096 bytes of output.
 * DecompressLZNT1 reads the headers, copies stored chunks and passes compressed ones to
 * DecompressLZNT1Chunk, whose byte count tells it how much to fill with zeros. Bounds are checked
 * before CopyMatch, which has no checks of its own.
 */
#include "resizer/library/lznt1.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace {

constexpr size_t kChunkSize = 4096;
constexpr unsigned kChunkCompressed = 0x8000;
constexpr unsigned kChunkSizeMask = 0x0FFF;  // The size of the chunk's data, less one.
constexpr size_t kMinMatchLength = 3;

unsigned Load16(const uint8_t* bytes) {
  return bytes[0] | unsigned{bytes[1]} << 8;
}

void CopyMatch(uint8_t* out, size_t displacement, size_t length) {
  const uint8_t* from = out - displacement;
  if (displacement >= length) {
    std::memcpy(out, from, length);
  } else if (displacement == 1) {
    std::memset(out, *from, length);
  } else {
    // The ranges overlap, so the copy must run forward and reread what it has just written:
    // displacement 2 and length 5 after "ab" give "ababa".
    for (size_t i = 0; i < length; ++i) {
      out[i] = from[i];
    }
  }
}

// Returns the number of bytes produced before the input ended or turned out to be damaged.
size_t DecompressLZNT1Chunk(ByteSpan output, ConstByteSpan input) {
  uint8_t* const out = output.data();
  const uint8_t* in = input.data();
  const uint8_t* const inEnd = in + input.size();
  size_t position = 0;
  unsigned lengthBits = 12;
  while (in != inEnd) {
    const unsigned flags = *in++;
    // Eight literals in a row are copied at once; near either end the loop below takes over, which
    // checks every item.
    if (flags == 0 && inEnd - in >= 8 && output.size() - position >= 8) {
      std::memcpy(out + position, in, 8);
      in += 8;
      position += 8;
      continue;
    }
    for (unsigned item = 0; item < 8; ++item) {
      const bool isMatch = (flags >> item & 1) != 0;
      if (position == output.size() || inEnd - in < (isMatch ? 2 : 1)) {
        return position;
      }
      if (!isMatch) {
        out[position++] = *in++;
        continue;
      }
      // The displacement takes just enough of the token's bits to reach the chunk's start.
      while ((size_t{0x10000} >> lengthBits) < position) {
        // At position 16 twelve length bits still suffice, as 0x10000 >> 12 is 16; position 17
        // needs eleven. A chunk's 4096 bytes never take it below 4.
        --lengthBits;
      }
      const unsigned token = Load16(in);
      in += 2;
      // Displacement is stored less one and length less three: with twelve length bits, token
      // 0x1003 means displacement 2 and length 6.
      const size_t displacement = (token >> lengthBits) + 1;
      if (displacement > position) {
        return position;
      }
      const size_t length =
          std::min((token & ((1U << lengthBits) - 1)) + kMinMatchLength, output.size() - position);
      CopyMatch(out + position, displacement, length);
      position += length;
    }
  }
  return position;
}

}  // namespace

void DecompressLZNT1(ByteSpan output, ConstByteSpan input) {
  while (!output.empty() && input.size() >= 3) {
    const unsigned header = Load16(input.data());
    const bool compressed = (header & kChunkCompressed) != 0;
    const size_t declaredSize = (header & kChunkSizeMask) + 1;
    // A zero header also ends here: it reads as a stored chunk of size 1.
    if (!compressed && declaredSize != kChunkSize) {
      break;
    }
    const ConstByteSpan data = input.subspan(2, std::min(declaredSize, input.size() - 2));
    const ByteSpan chunk = output.first(std::min(kChunkSize, output.size()));
    size_t produced = std::min(data.size(), chunk.size());
    if (compressed) {
      produced = DecompressLZNT1Chunk(chunk, data);
    } else {
      std::memcpy(chunk.data(), data.data(), produced);
    }
    // Keeps the next chunk at its 4096-byte boundary even when this one came out short.
    std::ranges::fill(chunk.subspan(produced), uint8_t{0});
    input = input.subspan(2 + data.size());
    output = output.subspan(chunk.size());
  }
  std::ranges::fill(output, uint8_t{0});
}

}  // namespace resizer
