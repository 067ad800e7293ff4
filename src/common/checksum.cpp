#include "common/checksum.h"

#include <zlib.h>

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78;

constexpr auto kCrc32cTables = MakeSlicedCrcTables(kCastagnoliReflected);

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
  return ~UpdateReflectedCrc(kCrc32cTables, ~running, data);
}
