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
  // Each clear bit stands for `scale_` clear positions in a row, and so does each beyond the end.
  const uint64_t rank = begin - Rank(begin) + n;
  return index_.SelectClear(rank / scale_) * scale_ + rank % scale_;
}

uint64_t CountedBitmap::EndOfStretch(uint64_t position, uint64_t limit) const {
  const uint64_t begin = position / scale_;
  const uint64_t end = DivideRoundingUp(limit, scale_);
  const uint64_t bit = Test(position) ? bitmap_.FindClear(begin, end) : bitmap_.FindSet(begin, end);
  return bit == kNoBit ? limit : std::min(bit * scale_, limit);
}

}  // namespace resizer::ntfs
