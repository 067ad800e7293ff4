// Between the system's file times (100 ns since 1601) and ours (milliseconds since 1970). On both
// sides 0 stands for no time. Times before 1970 wrap around and survive a round trip.
#pragma once

#include <cstdint>

#include "file/windows/handle.h"

FILETIME MsToFileTime(uint64_t ms);

// The start of 1980 in local time, which file systems of DOS descent store for "no time", gives 0.
uint64_t FileTimeToMs(const FILETIME& time);

// Without that exception.
uint64_t EntryTimeToMs(uint64_t time);

inline uint64_t JoinHalves(DWORD high, DWORD low) {
  return uint64_t{high} << 32 | low;
}
inline DWORD HighHalf(uint64_t value) {
  return static_cast<DWORD>(value >> 32);
}
inline DWORD LowHalf(uint64_t value) {
  return static_cast<DWORD>(value);
}
