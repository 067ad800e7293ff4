#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/bytes.h"
#include "file/filesys/hfsplus/extents.h"

namespace hfsplus {

// The volume's bit arrays count from the most significant bit of each byte; a set bit means used.
bool TestBit(ConstByteSpan bits, uint64_t bit);
void SetBit(ByteSpan bits, uint64_t bit, bool value);

// The first bit in [begin, end) that has the value, or `end`.
uint64_t FindBit(ConstByteSpan bits, uint64_t begin, uint64_t end, bool value);

// A bit array with an index of its free runs, so that no allocation scans the bits.
class Bitmap {
 public:
  // Throws FileError::NotSupported when there are no bits or too few bytes for them.
  Bitmap(Bytes bytes, uint32_t bitCount);

  ConstByteSpan RawData() const { return bytes_; }
  uint32_t FreeCount() const { return freeCount_; }

  // Whether the area lies inside the bitmap with every bit set.
  bool IsUsed(Extent area) const;

  // Both throw FileError::Corrupted, with nothing changed, unless every bit of the area flips.
  void SetAreaAsUsed(Extent area);
  void SetAreaAsFree(Extent area);

  std::optional<uint32_t> FindZero() const;
  Extent LongestFreeArea() const;

  // A free run inside the area, of at least `wanted` bits if the search meets one. It prefers the
  // area's first run, then an exact fit, and settles for the longest run that it has seen.
  Extent FindFreeAreaInArea(uint32_t wanted, Extent area) const;

 private:
  using RunsByStart = std::map<uint32_t, uint32_t>;

  // The first run that ends after `bit`.
  RunsByStart::const_iterator RunAtOrAfter(uint32_t bit) const;
  void InsertRun(Extent run);
  void EraseRun(Extent run);
  void SetBits(Extent area, bool value);

  Bytes bytes_;
  uint32_t bitCount_;
  uint32_t freeCount_ = 0;
  // Both hold exactly the maximal runs of clear bits.
  RunsByStart byStart_;                               // start -> length
  std::set<std::pair<uint32_t, uint32_t>> byLength_;  // (length, start)
};

}  // namespace hfsplus
