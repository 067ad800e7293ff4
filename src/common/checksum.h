// Checksums. To continue one over more data, pass the previous result as `running`.
#pragma once

#include <array>
#include <cstddef>

#include "common/bytes.h"
#include "common/endian.h"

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

// Tables for a reflected CRC that takes eight bytes in one step: table n holds the remainder of
// each byte followed by n zero bytes.
template <class Word>
using SlicedCrcTables = std::array<std::array<Word, 256>, 8>;

template <class Word>
constexpr SlicedCrcTables<Word> MakeSlicedCrcTables(Word polynomial) {
  SlicedCrcTables<Word> tables{};
  tables[0] = ReflectedCrcTable(polynomial);
  for (size_t n = 1; n < tables.size(); ++n) {
    for (size_t byte = 0; byte < 256; ++byte) {
      const Word previous = tables[n - 1][byte];
      tables[n][byte] = static_cast<Word>(previous >> 8 ^ tables[0][previous & 0xFF]);
    }
  }
  return tables;
}

// Continues a reflected CRC over the data; the inversions, if any, are the caller's.
template <class Word>
Word UpdateReflectedCrc(const SlicedCrcTables<Word>& tables, Word crc, ConstByteSpan data) {
  for (; data.size() >= sizeof(le64); data = data.subspan(sizeof(le64))) {
    const uint64_t word = *reinterpret_cast<const le64*>(data.data()) ^ crc;
    crc = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      crc ^= tables[7 - i][word >> 8 * i & 0xFF];
    }
  }
  for (const uint8_t byte : data) {
    crc = static_cast<Word>(crc >> 8 ^ tables[0][(crc ^ byte) & 0xFF]);
  }
  return crc;
}
