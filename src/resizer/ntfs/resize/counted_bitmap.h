#pragma once

#include <cstdint>

#include "resizer/library/bitmap.h"

namespace resizer::ntfs {

// Rank and select over a bitmap in which every bit stands for `scale` positions. Positions beyond
// it are clear. The bitmap must outlive this object and stay unchanged.
class CountedBitmap {
 public:
  explicit CountedBitmap(const Bitmap& bitmap, uint32_t scale = 1)
      : bitmap_(bitmap), index_(bitmap), scale_(scale) {}

  uint64_t Size() const { return bitmap_.Size() * scale_; }
  bool Test(uint64_t position) const {
    return position < Size() && bitmap_.Test(position / scale_);
  }

  // The set positions below `end`, and those in [begin, end).
  uint64_t Rank(uint64_t end) const;
  uint64_t Count(uint64_t begin, uint64_t end) const { return Rank(end) - Rank(begin); }

  // Counting from 0 at or after `begin`. The first answers kNoBit when there are too few.
  uint64_t NthSet(uint64_t begin, uint64_t n) const;
  uint64_t NthClear(uint64_t begin, uint64_t n) const;

  // Where the stretch of equal positions that holds `position` ends, at `limit` at the latest.
  uint64_t EndOfStretch(uint64_t position, uint64_t limit) const;

 private:
  const Bitmap& bitmap_;
  BitmapIndex index_;
  uint32_t scale_;
};

}  // namespace resizer::ntfs
