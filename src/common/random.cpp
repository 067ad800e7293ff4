#include "common/random.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "common/platform.h"
#include "common/threads.h"

bool GenerateRandomBytes(ByteSpan buffer, bool strict) {
  if (Common::platform::SystemRandomBytes(buffer)) {
    return true;
  }
  if (strict) {
    return false;
  }
  static Common::Mutex mutex;
  static std::mt19937 fallback(static_cast<uint32_t>(std::time(nullptr)));
  const std::lock_guard lock(mutex);
  for (uint8_t& byte : buffer) {
    byte = static_cast<uint8_t>(fallback());
  }
  return true;
}

bool GenerateGuid(Guid& guid, uint64_t reserved) {
  constexpr uint16_t kVersion4 = 0x4000;
  constexpr uint8_t kRfc4122Variant = 0x80;
  if (reserved != 0) {
    return false;
  }
  GenerateRandomBytes(AsWritableBytes(guid), /*strict=*/false);
  guid.data3 = (guid.data3 & 0x0FFF) | kVersion4;
  guid.data4[0] = (guid.data4[0] & 0x3F) | kRfc4122Variant;
  return true;
}

std::string GuidToString(const Guid& guid) {
  const auto& tail = guid.data4;
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                guid.data1.Value(), guid.data2.Value(), guid.data3.Value(), tail[0], tail[1],
                tail[2], tail[3], tail[4], tail[5], tail[6], tail[7]);
  return text;
}
