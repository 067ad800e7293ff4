#pragma once

#include <cstdint>
#include <optional>

// A time as FAT directory entries keep it, in the machine's time zone.
struct FATTime {
  uint16_t date = 0;
  uint16_t time = 0;
  uint8_t centiseconds = 0;  // Within the two-second step of `time`.
};

// Milliseconds since 1970 UTC; 0 when date and time are both 0.
int64_t ConvertFATTime(uint16_t date, uint16_t time, uint8_t centiseconds = 0);

// Seconds since 1980 on the clock that wrote the time, whatever its zone: for comparing the times
// of one volume with each other.
uint64_t CountFATSeconds(uint16_t date, uint16_t time);

// Nothing for a time outside the years 1980 to 2107.
std::optional<FATTime> ConvertToFATTime(int64_t milliseconds);
