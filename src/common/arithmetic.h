// Rounding and range arithmetic, in 64 bits. A unit need not be a power of two but is never 0.
#pragma once

#include <bit>
#include <cstdint>

constexpr uint64_t DivideRoundingUp(uint64_t value, uint64_t unit) {
  return value / unit + (value % unit != 0 ? 1 : 0);
}

constexpr uint64_t AlignDown(uint64_t value, uint64_t unit) {
  return value - value % unit;
}

constexpr uint64_t AlignUp(uint64_t value, uint64_t unit) {
  return DivideRoundingUp(value, unit) * unit;
}

constexpr bool IsPowerOfTwo(uint64_t value) {
  return std::has_single_bit(value);
}

// The index of the highest set bit; 0 for 0.
constexpr uint32_t Log2(uint64_t value) {
  return value == 0 ? 0 : static_cast<uint32_t>(std::bit_width(value)) - 1;
}

// Whether [offset, offset + size) lies inside [0, limit), without overflow.
constexpr bool RangeFits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}
