// Checksums. To continue one over more data, pass the previous result as `running`.
#pragma once

#include <array>
#include <cstddef>

#include "common/bytes.h"

// RFC 1950.
uint32_t Adler32(ConstByteSpan data, uint32_t running = 1);

// The CRC-32 of zlib.
uint32_t Crc32(ConstByteSpan data, uint32_t running = 0);

// The standard CRC-32C, inversions included: "123456789" gives 0xE3069283.
uint32_t Crc32c(ConstByteSpan data, uint32_t running = 0);

// The table of a reflected CRC, one entry for each byte, for the polynomial in reflected form.
template <class Word>
constexpr std::array<Word, 256> ReflectedCrcTable(Word polynomial) {
  std::array<Word, 256> table{};
  for (size_t byte = 0; byte < table.size(); ++byte) {
    auto crc = static_cast<Word>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<Word>(crc >> 1 ^ ((crc & 1) != 0 ? polynomial : 0));
    }
    table[byte] = crc;
  }
  return table;
}
