/*
 * Computes a 16-bit sum that can be continued through its seed, and a table-driven CRC-64.
 */
#include "formats/refs/checksums.h"

#include <array>
#include <bit>

#include "common/checksum.h"

namespace resizer {
namespace {

constexpr uint64_t kReflectedPolynomial = 0x9A6C9329AC4BC9B5;

constexpr auto kCrc64Tables = MakeSlicedCrcTables(kReflectedPolynomial);

}  // namespace

uint16_t RotateAddChecksum16(uint16_t seed, ConstByteSpan data) {
  for (const uint8_t byte : data) {
    // A seed of 1 rotates to 0x8000; the cast drops any carry beyond 16 bits.
    seed = static_cast<uint16_t>(std::rotr(seed, 1) + byte);
  }
  return seed;
}

uint64_t TableChecksum64(ConstByteSpan data) {
  return ~UpdateReflectedCrc(kCrc64Tables, ~uint64_t{0}, data);
}

}  // namespace resizer
