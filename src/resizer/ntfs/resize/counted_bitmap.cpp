#include "resizer/ntfs/resize/counted_bitmap.h"

#include <algorithm>

namespace resizer::ntfs {

uint64_t CountedBitmap::Rank(uint64_t end) const {
  return index_.Rank(end / scale_) * scale_ + (Test(end) ? end % scale_ : 0);
}

uint64_t CountedBitmap::NthSet(uint64_t begin, uint64_t n) const {
  const uint64_t rank = Rank(begin) + n;
  const uint64_t bit = index_.Select(rank / scale_);
  return bit == kNoBit ? kNoBit : bit * scale_ + rank % scale_;
}

uint64_t CountedBitmap::NthClear(uint64_t begin, uint64_t n) const {
  const uint64_t clearBefore = begin - Rank(begin) + n;
  uint64_t low = begin + n;
  uint64_t high = clearBefore + Rank(Size());
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (middle + 1 - Rank(middle + 1) > clearBefore) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

uint64_t CountedBitmap::EndOfStretch(uint64_t position, uint64_t limit) const {
  const uint64_t begin = position / scale_;
  const uint64_t end = DivideRoundingUp(limit, scale_);
  const uint64_t bit = Test(position) ? bitmap_.FindClear(begin, end) : bitmap_.FindSet(begin, end);
  return bit == kNoBit ? limit : std::min(bit * scale_, limit);
}

}  // namespace resizer::ntfs
