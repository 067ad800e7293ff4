/*
 * Stores bits in 64-bit words, and adds an index that answers rank and select without scanning
 * from the start. Storage may be longer than the bitmap and may hold set bits beyond its size, so
 * queries cut their ranges at the size, comparison masks the last word, and growing clears the
 * bits it takes in. The index keeps a running count of set bits per group, finds the group from
 * those counts and scans only from there. It is computed once, so a later change to the bitmap
 * makes it stale.
 */
#include "resizer/library/bitmap.h"

#include <algorithm>
#include <bit>
#include <ranges>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

uint64_t WordsFor(uint64_t bits) {
  // Written without `bits + 63`, which could overflow.
  return bits == 0 ? 0 : (bits - 1) / 64 + 1;
}

}  // namespace

Bitmap::Bitmap(uint64_t bits, bool value) {
  Init(bits);
  if (value) {
    SetRange(0, bits, true);
  }
}

Bitmap::Bitmap(ConstByteSpan bytes, uint64_t bits) {
  Init(bits);
  const ByteSpan data = Data();
  std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
  // The copied bytes may carry more than `bits` bits: 2 bytes copied for a size of 10 bring 6
  // extra ones.
  ClearBitRange(data, bits, data.size() * 8);
}

void Bitmap::Init(uint64_t bits, uint64_t reserveBytes) {
  *this = Bitmap();
  words_.resize(std::max(WordsFor(bits), reserveBytes / 8 + (reserveBytes % 8 != 0 ? 1 : 0)));
  size_ = bits;
}

void Bitmap::Shrink(uint64_t bits) {
  if (bits > size_) {
    throw InternalError("Bitmap::Shrink only shrinks");
  }
  // Only the last word in use is cleaned; words after it keep their contents and stay allocated.
  // Shrinking to 70 clears bits 70 to 127.
  ClearBitRange(Data(), bits, WordsFor(bits) * 64);
  size_ = bits;
}

void Bitmap::Resize(uint64_t bits) {
  if (bits <= size_) {
    Shrink(bits);
    return;
  }
  // Shrinking, or a read into the reserve, may have left set bits beyond the end.
  ClearBitRange(Data(), size_, std::min(WordsFor(bits), words_.size()) * 64);
  // Never gives up reserved words. Words added here start as zero, so only the old storage needed
  // clearing.
  words_.resize(std::max(WordsFor(bits), words_.size()));
  size_ = bits;
}

void Bitmap::SetRange(uint64_t first, uint64_t last, bool value) {
  if (first >= last) {
    return;
  }
  CheckIndex(last - 1);
  if (value) {
    SetBitRange(Data(), first, last);
  } else {
    ClearBitRange(Data(), first, last);
  }
}

uint64_t Bitmap::Count(uint64_t begin, uint64_t end) const {
  return CountBits(Data(), begin, std::min(end, size_));
}

uint64_t Bitmap::FindSet(uint64_t begin, uint64_t end) const {
  return FindNthSetBit(Data(), begin, std::min(end, size_));
}

uint64_t Bitmap::FindClear(uint64_t begin, uint64_t end) const {
  return FindNthClearBit(Data(), begin, std::min(end, size_));
}

uint64_t Bitmap::SetBitsEnd() const {
  // For size 0 the subtraction wraps and the shift is 0, which is harmless as the loop does not
  // run. For size 70 the mask keeps 6 bits of word 1, and lower words are taken whole.
  uint64_t mask = ~uint64_t{0} >> (63 - (size_ - 1) % 64);
  for (uint64_t index = WordsFor(size_); index-- > 0; mask = ~uint64_t{0}) {
    if (const uint64_t word = words_[index] & mask; word != 0) {
      return index * 64 + std::bit_width(word);
    }
  }
  return 0;
}

bool Bitmap::operator==(const Bitmap& other) const {
  const uint64_t whole = size_ / 64;
  if (size_ != other.size_ ||
      !std::equal(words_.data(), words_.data() + whole, other.words_.data())) {
    return false;
  }
  // Shifting the difference left drops the bits beyond the end. A multiple of 64 must stop before
  // that, since the word may not exist and the shift would be 64.
  return size_ % 64 == 0 || ((words_[whole] ^ other.words_[whole]) << (64 - size_ % 64)) == 0;
}

void Bitmap::InvalidBitmapIndex() {
  throw InternalError("invalid bitmap index");
}

// 300 bits give 4 entries: the counts before bits 0, 128 and 256, then the total. At an exact
// multiple of the group size the last group is empty, which lets Rank look up the end position.
BitmapIndex::BitmapIndex(const Bitmap& bitmap)
    : bitmap_(&bitmap), setBefore_(bitmap.Size() / kGroupBits + 2) {
  for (uint64_t group = 0; group + 1 < setBefore_.size(); ++group) {
    const uint64_t first = group * kGroupBits;
    setBefore_[group + 1] = setBefore_[group] + bitmap.Count(first, first + kGroupBits);
  }
}

uint64_t BitmapIndex::Rank(uint64_t position) const {
  position = std::min(position, bitmap_->Size());
  const uint64_t group = position / kGroupBits;
  return setBefore_[group] + bitmap_->Count(group * kGroupBits, position);
}

uint64_t BitmapIndex::Select(uint64_t rank) const {
  if (rank >= setBefore_.back()) {
    return kNoBit;
  }
  // Taking the last group whose count is not above the rank passes over groups without set bits:
  // counts 0, 5, 5, 9 and rank 5 give group 2.
  const auto group =
      static_cast<uint64_t>(std::ranges::upper_bound(setBefore_, rank) - setBefore_.begin() - 1);
  return FindNthSetBit(bitmap_->Data(), group * kGroupBits, bitmap_->Size(),
                       rank - setBefore_[group]);
}

uint64_t BitmapIndex::SelectClear(uint64_t rank) const {
  // The clear bits before a group never decrease from one group to the next. The last entry
  // counts the whole bitmap rather than the bits before a group, so it takes no part.
  const auto groups = std::views::iota(uint64_t{1}, setBefore_.size() - 1);
  const auto firstBeyond = std::ranges::partition_point(
      groups, [&](uint64_t group) { return group * kGroupBits - setBefore_[group] <= rank; });
  // Groups are numbered from 1 here, so the distance is itself the last group that fits, or 0 if
  // none does. With 28 and 56 clear bits before groups 1 and 2, rank 30 gives group 1 and 2 more
  // clear bits to pass.
  const auto group = static_cast<uint64_t>(firstBeyond - groups.begin());
  return FindNthClearBit(bitmap_->Data(), group * kGroupBits, bitmap_->Size(),
                         rank - (group * kGroupBits - setBefore_[group]));
}

uint64_t BitmapIndex::Rank(uint64_t begin, uint64_t end) const {
  return begin < end ? Rank(end) - Rank(begin) : 0;
}

uint64_t BitmapIndex::Select(uint64_t begin, uint64_t end, uint64_t rank) const {
  // Without the test, a rank too high for the range would find a set bit beyond `end`.
  return rank < Rank(begin, end) ? Select(Rank(begin) + rank) : kNoBit;
}

}  // namespace resizer
