#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "resizer/library/bit_range.h"

namespace resizer {

// A growable byte buffer.
using Buffer = Bytes;

// An array of bits in the byte order of bit_range.h, stored in whole 64-bit words. An index beyond
// the end throws an internal error. A bitmap that was moved from is empty.
class Bitmap {
 public:
  Bitmap() = default;
  explicit Bitmap(uint64_t bits, bool value = false);
  // The first `bits` bits of `bytes`; those that `bytes` lacks are clear.
  Bitmap(ConstByteSpan bytes, uint64_t bits);
  Bitmap(const Bitmap&) = default;
  Bitmap& operator=(const Bitmap&) = default;
  Bitmap(Bitmap&& other) noexcept { *this = std::move(other); }
  Bitmap& operator=(Bitmap&& other) noexcept {
    size_ = std::exchange(other.size_, 0);
    words_ = std::exchange(other.words_, {});
    return *this;
  }

  // Starts again with `bits` clear bits. Data() is then at least `reserveBytes` long, so that
  // whole sectors can be read into it.
  void Init(uint64_t bits, uint64_t reserveBytes = 0);
  // Drops the bits from `bits` on and clears the rest of the last word.
  void Shrink(uint64_t bits);
  // Shrinks, or appends clear bits.
  void Resize(uint64_t bits);

  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The whole storage: at least the words that hold Size() bits.
  ByteSpan Data() { return {reinterpret_cast<uint8_t*>(words_.data()), words_.size() * 8}; }
  ConstByteSpan Data() const {
    return {reinterpret_cast<const uint8_t*>(words_.data()), words_.size() * 8};
  }

  bool Test(uint64_t bit) const {
    CheckIndex(bit);
    return ((words_[bit / 64] >> (bit % 64)) & 1) != 0;
  }
  void Set(uint64_t bit) {
    CheckIndex(bit);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  void Clear(uint64_t bit) {
    CheckIndex(bit);
    words_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  }
  // Sets or clears [first, last).
  void SetRange(uint64_t first, uint64_t last, bool value);

  // Ranges of these queries are cut at Size().
  uint64_t Count(uint64_t begin = 0, uint64_t end = kNoBit) const;
  // kNoBit when there is none.
  uint64_t FindSet(uint64_t begin = 0, uint64_t end = kNoBit) const;
  // The end of the range (or `begin`, if greater) when there is none.
  uint64_t FindClear(uint64_t begin = 0, uint64_t end = kNoBit) const;
  // One past the highest set bit; 0 when no bit is set.
  uint64_t SetBitsEnd() const;

  bool operator==(const Bitmap& other) const;

  [[noreturn]] static void InvalidBitmapIndex();

 private:
  void CheckIndex(uint64_t bit) const {
    if (bit >= size_) {
      InvalidBitmapIndex();
    }
  }

  uint64_t size_ = 0;
  std::vector<uint64_t> words_;
};

// A bitmap whose bit 0 stands for position `base`. Positions outside it read as clear.
struct BitmapWindow {
  const Bitmap* bitmap = nullptr;
  uint64_t base = 0;

  bool Test(uint64_t position) const {
    return position - base < bitmap->Size() && bitmap->Test(position - base);
  }
};

// Rank and select over a bitmap, which must outlive the index and stay unchanged.
class BitmapIndex {
 public:
  explicit BitmapIndex(const Bitmap& bitmap);

  // The number of set bits below `position`; all of them for a position beyond the end.
  uint64_t Rank(uint64_t position) const;
  // The position of the set bit of that rank, or kNoBit.
  uint64_t Select(uint64_t rank) const;
  // The position of the clear bit of that rank, where every bit from the end on counts as clear.
  uint64_t SelectClear(uint64_t rank) const;

  // The same within [begin, end).
  uint64_t Rank(uint64_t begin, uint64_t end) const;
  uint64_t Select(uint64_t begin, uint64_t end, uint64_t rank) const;

  uint64_t MemorySize() const { return setBefore_.size() * sizeof(uint64_t); }

 private:
  static constexpr uint64_t kGroupBits = 128;

  const Bitmap* bitmap_;
  std::vector<uint64_t> setBefore_;  // For each group, and once more for the end.
};

}  // namespace resizer
