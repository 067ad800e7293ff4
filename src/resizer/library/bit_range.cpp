/*
 * Counts, searches and fills bit ranges in byte bitmaps. Counting and searching share one walk
 * over 64-bit words, and a search for clear bits is the search for set bits on inverted words.
 * Filling works on bytes instead, with masks for the two edge bytes.
 */
#include "resizer/library/bit_range.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace resizer {
namespace {

// Calls visit(position of the word's bit 0, word) for the 64-bit words of a range that is not
// empty, each XORed with `flip` and cleared outside the range, until it returns true.
template <typename Visit>
void VisitWords(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t flip, Visit visit) {
  const uint64_t bytes = (end - 1) / 8 + 1;
  const uint8_t* data = bitmap.first(bytes).data();
  const uint64_t lastWord = (end - 1) / 64;
  // Hides the bits below `begin` in the first word only. If the range lies within one word, the
  // loop is skipped and this mask is combined with the end mask below.
  uint64_t mask = ~uint64_t{0} << (begin % 64);
  for (uint64_t index = begin / 64; index < lastWord; ++index) {
    uint64_t word;
    std::memcpy(&word, data + index * 8, 8);
    if (visit(index * 64, (word ^ flip) & mask)) {
      return;
    }
    mask = ~uint64_t{0};
  }
  // Built from single bytes so that nothing after the range's last byte is read. With `end` 70,
  // `bytes` is 9 and only byte 8 is loaded; the end mask then keeps the low 6 bits, 64 to 69.
  uint64_t word = 0;
  for (uint64_t byte = lastWord * 8; byte < bytes; ++byte) {
    word |= uint64_t{data[byte]} << (byte % 8 * 8);
  }
  mask &= ~uint64_t{0} >> (63 - (end - 1) % 64);
  visit(lastWord * 64, (word ^ flip) & mask);
}

// The position of the bit of rank `n` that differs from `flip`. Without one, kNoBit, and `n` is
// reduced by the bits that were passed.
uint64_t FindNth(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t flip, uint64_t& n) {
  uint64_t found = kNoBit;
  if (begin >= end) {
    return found;
  }
  VisitWords(bitmap, begin, end, flip, [&](uint64_t position, uint64_t word) {
    if (word == 0) {
      return false;
    }
    // Words that hold too few matches are skipped by their count. Past this test `n` is below the
    // count, so dropping the lowest set bit `n` times leaves the wanted bit lowest: 0b10110 with
    // `n` 1 becomes 0b10100, offset 2.
    if (n != 0 && n >= static_cast<uint64_t>(std::popcount(word))) {
      n -= std::popcount(word);
      return false;
    }
    for (; n != 0; --n) {
      word &= word - 1;
    }
    found = position + std::countr_zero(word);
    return true;
  });
  return found;
}

void FillBitRange(ByteSpan bitmap, uint64_t begin, uint64_t end, uint8_t fill) {
  if (begin >= end) {
    return;
  }
  const auto fillByte = [&](uint64_t index, unsigned mask) {
    bitmap[index] = static_cast<uint8_t>((bitmap[index] & ~mask) | (fill & mask));
  };
  const uint64_t firstByte = begin / 8;
  const uint64_t lastByte = (end - 1) / 8;
  const unsigned firstMask = 0xFFU << (begin % 8);
  const unsigned lastMask = 0xFFU >> (7 - (end - 1) % 8);
  if (firstByte == lastByte) {
    // Both edges fall in one byte, so the masks are intersected: bits 3 to 5 give 0xF8 & 0x3F =
    // 0x38 in the low byte.
    fillByte(firstByte, firstMask & lastMask);
    return;
  }
  fillByte(firstByte, firstMask);
  fillByte(lastByte, lastMask);
  // For adjacent edge bytes the length is 0, and the index is still that of the last byte, so it
  // stays inside the bitmap.
  std::memset(&bitmap[firstByte + 1], fill, lastByte - firstByte - 1);
}

}  // namespace

void SetBitRange(ByteSpan bitmap, uint64_t begin, uint64_t end) {
  FillBitRange(bitmap, begin, end, 0xFF);
}

void ClearBitRange(ByteSpan bitmap, uint64_t begin, uint64_t end) {
  FillBitRange(bitmap, begin, end, 0);
}

uint64_t CountBits(ConstByteSpan bitmap, uint64_t begin, uint64_t end) {
  uint64_t count = 0;
  if (begin < end) {
    VisitWords(bitmap, begin, end, 0, [&](uint64_t, uint64_t word) {
      count += std::popcount(word);
      return false;
    });
  }
  return count;
}

uint64_t FindNthSetBit(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t n) {
  return FindNth(bitmap, begin, end, 0, n);
}

uint64_t FindNthClearBit(ConstByteSpan bitmap, uint64_t begin, uint64_t end, uint64_t n) {
  // A failed search leaves in `n` the clear bits still to pass, counted from the end: 3 clear bits
  // in [0, 8) and rank 5 leave 2, which gives position 10.
  const uint64_t found = FindNth(bitmap, begin, end, ~uint64_t{0}, n);
  if (found != kNoBit) {
    return found;
  }
  const uint64_t beyond = std::max(begin, end);
  // Compared by subtraction because `beyond + n` could wrap around.
  return n > kNoBit - beyond ? kNoBit : beyond + n;
}

}  // namespace resizer
