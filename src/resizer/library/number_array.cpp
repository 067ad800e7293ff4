/*
 * Packs integers into 64-bit words with no more bits each than the largest one needs. NumberArray
 * keeps one flat block, while CompactMap keeps key and value pairs in pages that are allocated as
 * Append reaches them. Both reserve a word beyond the one in which the last field starts, because
 * a field may cross a word boundary.
 */
#include "resizer/library/number_array.h"

#include <bit>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

// 255 needs 8 bits and 256 needs 9; a maximum of 0 needs none, so such values take no storage.
unsigned WidthOf(uint64_t maximum) {
  return static_cast<unsigned>(std::bit_width(maximum));
}

uint64_t MaskOf(unsigned width) {
  // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
  return width == 0 ? 0 : ~uint64_t{0} >> (64 - width);
}

uint64_t CheckedProduct(uint64_t count, unsigned width) {
  if (width != 0 && count > UINT64_MAX / width) {
    throw NotEnoughMemory();
  }
  return count * width;
}

// Newton's method from above, rounded down: 10 goes through 5 to 3 and stops. The caller passes a
// quotient by 64, so value + 1 cannot overflow; 0 returns without a division.
uint64_t SquareRoot(uint64_t value) {
  uint64_t root = value;
  for (uint64_t next = (value + 1) / 2; next < root; next = (root + value / root) / 2) {
    root = next;
  }
  return root;
}

// The square root of the map's size in words keeps the page table and a page of similar size. A
// map of fewer than four words gets a single page, and an empty one gets 1 to keep the later
// divisions valid.
uint64_t EntriesPerPage(uint64_t capacity, unsigned entryBits) {
  if (capacity == 0) {
    return 1;
  }
  const uint64_t root = SquareRoot(CheckedProduct(capacity, entryBits) / 64);
  return root < 2 ? capacity : root;
}

}  // namespace

NumberArray& NumberArray::operator=(NumberArray&& other) noexcept {
  count_ = std::exchange(other.count_, 0);
  width_ = std::exchange(other.width_, 0);
  mask_ = std::exchange(other.mask_, 0);
  maximum_ = std::exchange(other.maximum_, 0);
  words_ = std::exchange(other.words_, {});
  return *this;
}

void NumberArray::Init(uint64_t count, uint64_t maximum) {
  if (count == 0) {
    maximum = 0;
  }
  const unsigned width = WidthOf(maximum);
  const uint64_t words = MemorySizeForBitCount(count, width) / sizeof(uint64_t);
  // With an equal word count the block is reused, and assign clears it.
  if (words != words_.size()) {
    *this = NumberArray();  // The old block goes first: both may be huge.
  }
  words_.assign(words, 0);
  count_ = count;
  width_ = width;
  mask_ = MaskOf(width);
  maximum_ = maximum;
}

void NumberArray::Shrink(uint64_t count) {
  if (count > count_) {
    throw InternalError("NumberArray::Shrink only shrinks");
  }
  // Only the count changes: the memory and the element width stay as they were.
  count_ = count;
}

// Ten elements of 12 bits: the last starts at bit 108, in word 1, so three words or 24 bytes are
// needed.
uint64_t NumberArray::MemorySizeForBitCount(uint64_t count, unsigned width) {
  if (count == 0 || width == 0) {
    return 0;
  }
  // The word in which the last element starts, and one more.
  return (CheckedProduct(count - 1, width) / 64 + 2) * sizeof(uint64_t);
}

void NumberArray::InvalidIndexInGet() const {
  throw InternalError(count_ == 0 ? "attempt to get element from empty array"
                                  : "invalid array index to get");
}

void NumberArray::InvalidIndexInSet() const {
  throw InternalError(count_ == 0 ? "attempt to set element in empty array"
                                  : "invalid array index to set");
}

void NumberArray::InvalidValueInSet() {
  throw InternalError("invalid array value to set");
}

// For capacity 1000 and 16-bit keys and values, an entry has 32 bits, the map 500 words, a page 22
// entries in 12 words, and there are 46 pages. The pages themselves start out empty.
CompactMap::CompactMap(uint64_t capacity, uint64_t maximumKey, uint64_t maximumValue)
    : keyBits_(WidthOf(maximumKey)),
      entryBits_(keyBits_ + WidthOf(maximumValue)),
      keyMask_(MaskOf(keyBits_)),
      valueMask_(MaskOf(WidthOf(maximumValue))),
      entriesPerPage_(EntriesPerPage(capacity, entryBits_)),
      wordsPerPage_((entryBits_ * entriesPerPage_ - WidthOf(maximumValue)) / 64 + 2),
      pages_(capacity == 0 ? 0 : (capacity - 1) / entriesPerPage_ + 1) {}

void CompactMap::Append(uint64_t key, uint64_t value) {
  const uint64_t page = count_ / entriesPerPage_;
  if (page >= pages_.size()) {
    throw InternalError("size limit exceeded");
  }
  CheckPair(key, value);
  // Allocates the page at its first entry and changes nothing for the later ones.
  pages_[page].resize(wordsPerPage_);
  // count_ is already raised when Set runs, so its index check accepts the new entry.
  Set(count_++, key, value);
}

void CompactMap::Set(uint64_t index, uint64_t key, uint64_t value) {
  CheckIndex(index);
  CheckPair(key, value);
  std::vector<uint64_t>& page = pages_[index / entriesPerPage_];
  const uint64_t keyBit = index % entriesPerPage_ * entryBits_;
  const uint64_t valueBit = keyBit + keyBits_;
  StoreBitField128(&page[keyBit / 64], keyBit % 64, keyMask_, key);
  StoreBitField128(&page[valueBit / 64], valueBit % 64, valueMask_, value);
}

uint64_t CompactMap::GetKey(uint64_t index) const {
  return Load(index, 0, keyMask_);
}

uint64_t CompactMap::GetValue(uint64_t index) const {
  return Load(index, keyBits_, valueMask_);
}

uint64_t CompactMap::Load(uint64_t index, unsigned offset, uint64_t mask) const {
  CheckIndex(index);
  const uint64_t bit = index % entriesPerPage_ * entryBits_ + offset;
  return LoadBitField128(&pages_[index / entriesPerPage_][bit / 64], bit % 64, mask);
}

void CompactMap::CheckIndex(uint64_t index) const {
  if (index >= count_) {
    throw InternalError("index out of bounds");
  }
}

void CompactMap::CheckPair(uint64_t key, uint64_t value) const {
  // Keeps a field from spilling into its neighbours. The limit is the bit width, not the exact
  // maximum: a maximumKey of 5 gives mask 7, so 6 passes.
  if (key > keyMask_ || value > valueMask_) {
    throw InternalError("value out of range");
  }
}

}  // namespace resizer
