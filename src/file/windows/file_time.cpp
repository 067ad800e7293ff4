#include "file/windows/file_time.h"

#include "common/clock.h"

FILETIME MsToFileTime(uint64_t ms) {
  const uint64_t ticks = ms != 0 ? MsToNtTime(ms) : 0;
  return {LowHalf(ticks), HighHalf(ticks)};
}

uint64_t FileTimeToMs(const FILETIME& time) {
  constexpr uint64_t kMsFrom1970To1980 = 315'532'800'000;
  static const uint64_t localDosEpoch = MsToNtTime(kMsFrom1970To1980 + GetTimeZoneBiasMs());
  const uint64_t ticks = JoinHalves(time.dwHighDateTime, time.dwLowDateTime);
  return ticks != localDosEpoch ? EntryTimeToMs(ticks) : 0;
}

uint64_t EntryTimeToMs(uint64_t time) {
  return time != 0 ? NtTimeToMs(time) : 0;
}
