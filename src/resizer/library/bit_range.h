#pragma once

// Counting, searching and filling in byte bitmaps: bit i is bit i % 8 of byte i / 8. Ranges are
// [begin, end), empty unless begin < end. The bitmap must hold bit end - 1; no byte after that
// one is touched. Nothing here allocates or fails.

#include <cstdint>

#include "common/arithmetic.h"
#include "common/bytes.h"

namespace resizer {

inline constexpr uint64_t kNoBit = UINT64_MAX;

inline bool TestBit(ConstByteSpan bitmap, uint64_t bit) {
  return ((bitmap[bit / 8] >> (bit % 8)) & 1) != 0;
}
inline void SetBit(ByteSpan bitmap, uint64_t bit) {
  bitmap[bit / 8] |= static_cast<uint8_t>(1U << (bit % 8));
}
inline void ClearBit(ByteSpan bitmap, uint64_t bit) {
  bitmap[bit / 8] &= static_cast<uint8_t>(~(1U << (bit % 8)));
}

void SetBitRange(ByteSpan bitmap, uint64_t begin, uint64_t end);
void ClearBitRange(ByteSpan bitmap, uint64_t begin, uint64_t end);

uint64_t CountBits(ConstByteSpan bitmap, uint64_t begin, uint64_t end);

// The set bit that has `n` set bits of the range before it, or kNoBit.
uint64_t FindNthSetBit(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t n = 0);

// Likewise for clear bits, but every bit from `end` on counts as clear: a range without a clear
// bit gives `end`. kNoBit only when the position does not fit in 64 bits.
uint64_t FindNthClearBit(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t n = 0);

// The field `mask << shift % 64` of the 128-bit number words[0] + 2^64 * words[1]. The second word
// is touched only if the field reaches it. `value` has no bits outside `mask`.
inline void StoreBitField128(uint64_t* words, unsigned shift, uint64_t mask, uint64_t value) {
  shift %= 64;
  words[0] = (words[0] & ~(mask << shift)) | (value << shift);
  if (shift != 0 && (mask >> (64 - shift)) != 0) {
    words[1] = (words[1] & ~(mask >> (64 - shift))) | (value >> (64 - shift));
  }
}
inline uint64_t LoadBitField128(const uint64_t* words, unsigned shift, uint64_t mask) {
  shift %= 64;
  uint64_t value = words[0] >> shift;
  if (shift != 0 && (mask >> (64 - shift)) != 0) {
    value |= words[1] << (64 - shift);
  }
  return value & mask;
}

}  // namespace resizer
