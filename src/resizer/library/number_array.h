#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "resizer/library/bit_range.h"

namespace resizer {

// Unsigned numbers packed at the smallest width that holds a declared maximum. A bad index or a
// value above the maximum throws an internal error. An array that was moved from is empty.
class NumberArray {
 public:
  NumberArray() = default;
  NumberArray(uint64_t count, uint64_t maximum) { Init(count, maximum); }
  NumberArray(const NumberArray&) = default;
  NumberArray& operator=(const NumberArray&) = default;
  NumberArray(NumberArray&& other) noexcept { *this = std::move(other); }
  NumberArray& operator=(NumberArray&& other) noexcept;

  // Starts again with `count` zeros.
  void Init(uint64_t count, uint64_t maximum);
  // Drops the elements from `count` on, keeping their memory.
  void Shrink(uint64_t count);

  uint64_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  uint64_t Maximum() const { return maximum_; }
  unsigned Width() const { return width_; }
  uint64_t MemorySize() const { return words_.size() * sizeof(uint64_t); }

  uint64_t Get(uint64_t index) const {
    if (index >= count_) {
      InvalidIndexInGet();
    }
    const uint64_t bit = index * width_;
    return width_ == 0 ? 0 : LoadBitField128(&words_[bit / 64], bit % 64, mask_);
  }

  void Set(uint64_t index, uint64_t value) {
    if (index >= count_) {
      InvalidIndexInSet();
    }
    if (value > maximum_) {
      InvalidValueInSet();
    }
    if (width_ != 0) {
      const uint64_t bit = index * width_;
      StoreBitField128(&words_[bit / 64], bit % 64, mask_, value);
    }
  }

  // The bytes that `count` elements of `width` bits take. Throws NotEnoughMemory on overflow.
  static uint64_t MemorySizeForBitCount(uint64_t count, unsigned width);

 private:
  [[noreturn]] void InvalidIndexInGet() const;
  [[noreturn]] void InvalidIndexInSet() const;
  [[noreturn]] static void InvalidValueInSet();

  uint64_t count_ = 0;
  unsigned width_ = 0;
  uint64_t mask_ = 0;
  uint64_t maximum_ = 0;
  std::vector<uint64_t> words_;
};

// An append-only array of packed (key, value) pairs. Pages of about the square root of the full
// size are allocated as they are reached, so a generous capacity costs next to nothing.
class CompactMap {
 public:
  CompactMap(uint64_t capacity, uint64_t maximumKey, uint64_t maximumValue);

  // Fails once the last page is full, which may be a little after `capacity` entries.
  void Append(uint64_t key, uint64_t value);
  // Keys and values must fit the widths of their declared maximums.
  void Set(uint64_t index, uint64_t key, uint64_t value);
  uint64_t GetKey(uint64_t index) const;
  uint64_t GetValue(uint64_t index) const;
  uint64_t Size() const { return count_; }

 private:
  void CheckIndex(uint64_t index) const;
  void CheckPair(uint64_t key, uint64_t value) const;
  uint64_t Load(uint64_t index, unsigned offset, uint64_t mask) const;

  unsigned keyBits_;
  unsigned entryBits_;
  uint64_t keyMask_;
  uint64_t valueMask_;
  uint64_t entriesPerPage_;
  uint64_t wordsPerPage_;
  std::vector<std::vector<uint64_t>> pages_;
  uint64_t count_ = 0;
};

}  // namespace resizer
