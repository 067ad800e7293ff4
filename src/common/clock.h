// Times in the library are milliseconds since 1970-01-01 UTC. Earlier times wrap around.
#pragma once

#include <cstdint>

inline constexpr int64_t kMsPerSecond = 1000;
inline constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;

// Windows, NTFS and ReFS count ticks of 100 ns since 1601-01-01 UTC.
inline constexpr uint64_t kNtTicksPerMs = 10'000;
inline constexpr uint64_t kMsFrom1601To1970 = 11'644'473'600'000;

constexpr uint64_t NtTimeToMs(uint64_t ticks) {
  return ticks / kNtTicksPerMs - kMsFrom1601To1970;
}

constexpr uint64_t MsToNtTime(uint64_t ms) {
  return (ms + kMsFrom1601To1970) * kNtTicksPerMs;
}

uint64_t GetCurrentTimeMs();

// UTC minus local time, as of now: negative east of Greenwich, 0 when the zone is unknown.
int64_t GetTimeZoneBiasMs();
