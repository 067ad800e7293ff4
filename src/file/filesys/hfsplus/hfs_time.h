// Stored times are unsigned seconds since 1904-01-01 00:00.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace hfsplus {

constexpr int64_t kSecondsFrom1904To1970 = 2'082'844'800;

// Milliseconds before 1970 are negative numbers, wrapped around.
constexpr uint64_t HFSTimeToMs(uint32_t time) {
  return static_cast<uint64_t>((time - kSecondsFrom1904To1970) * kMsPerSecond);
}

constexpr uint32_t MsToHFSTime(uint64_t ms) {
  return static_cast<uint32_t>(static_cast<int64_t>(ms) / kMsPerSecond + kSecondsFrom1904To1970);
}

inline uint32_t CurrentHFSTime() {
  return MsToHFSTime(GetCurrentTimeMs());
}

}  // namespace hfsplus
