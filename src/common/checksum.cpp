#include "common/checksum.h"

#include <zlib.h>

#include <array>

#include "common/endian.h"

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78;

// Table n holds the remainder of each byte followed by n zero bytes, so that eight bytes are
// taken in one step.
constexpr auto kCrc32cTables = [] {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  tables[0] = ReflectedCrcTable(kCastagnoliReflected);
  for (size_t n = 1; n < tables.size(); ++n) {
    for (size_t byte = 0; byte < 256; ++byte) {
      const uint32_t previous = tables[n - 1][byte];
      tables[n][byte] = previous >> 8 ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}();

}  // namespace

// zlib takes a null pointer, which an empty span may hold, as a request for the initial value.
uint32_t Adler32(ConstByteSpan data, uint32_t running) {
  return data.empty() ? running
                      : static_cast<uint32_t>(adler32_z(running, data.data(), data.size()));
}

uint32_t Crc32(ConstByteSpan data, uint32_t running) {
  return data.empty() ? running : static_cast<uint32_t>(crc32_z(running, data.data(), data.size()));
}

uint32_t Crc32c(ConstByteSpan data, uint32_t running) {
  uint32_t crc = ~running;
  for (; data.size() >= sizeof(le64); data = data.subspan(sizeof(le64))) {
    const uint64_t word = *reinterpret_cast<const le64*>(data.data()) ^ crc;
    crc = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      crc ^= kCrc32cTables[7 - i][word >> 8 * i & 0xFF];
    }
  }
  for (const uint8_t byte : data) {
    crc = crc >> 8 ^ kCrc32cTables[0][(crc ^ byte) & 0xFF];
  }
  return ~crc;
}
