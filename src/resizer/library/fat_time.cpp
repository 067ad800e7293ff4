/*
 * Converts between milliseconds since 1970 and the packed date and time of FAT. ConvertFATTime and
 * ConvertToFATTime go through the C library and so depend on the machine's time zone, while
 * CountFATSeconds does plain calendar arithmetic without one.
 */
#include "resizer/library/fat_time.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/clock.h"

namespace {

// Counted from 1900, as in std::tm.
constexpr int kFirstYear = 80;
// The year has seven bits in the packed date, hence 127.
constexpr int kLastYear = kFirstYear + 127;

// The two library functions take their arguments in opposite order and report failure differently.
bool ToLocalTime(std::time_t seconds, std::tm& local) {
#ifdef _WIN32
  return localtime_s(&local, &seconds) == 0;
#else
  return localtime_r(&seconds, &local) != nullptr;
#endif
}

}  // namespace

int64_t ConvertFATTime(uint16_t date, uint16_t time, uint8_t centiseconds) {
  if (date == 0 && time == 0) {
    return 0;
  }
  std::tm local{};
  local.tm_sec = (time & 31) * 2;
  local.tm_min = time >> 5 & 63;
  local.tm_hour = time >> 11;
  local.tm_mday = date & 31;
  local.tm_mon = (date >> 5 & 15) - 1;
  local.tm_year = (date >> 9) + kFirstYear;
  // A negative value makes mktime find out whether daylight saving applied on that date.
  local.tm_isdst = -1;
  return std::mktime(&local) * kMsPerSecond + centiseconds * 10;
}

uint64_t CountFATSeconds(uint16_t date, uint16_t time) {
  using namespace std::chrono;
  // A day beyond its month's end counts on into the next; a month out of range gives some value.
  const year_month_day day{year(1980 + (date >> 9)), month(date >> 5 & 15), std::chrono::day(1)};
  const int64_t days = (sys_days(day) - sys_days(1980y / January / 1)).count() + (date & 31) - 1;
  const int64_t seconds =
      days * 86400 + (time >> 11) * 3600 + (time >> 5 & 63) * 60 + (time & 31) * 2;
  // A day field of 0 in January 1980 counts as the day before the first; the negative total must
  // not wrap to a huge unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>(seconds, 0));
}

std::optional<FATTime> ConvertToFATTime(int64_t milliseconds) {
  std::tm local{};
  if (!ToLocalTime(milliseconds / kMsPerSecond, local) || local.tm_year < kFirstYear ||
      local.tm_year > kLastYear) {
    return std::nullopt;
  }
  const int date = (local.tm_year - kFirstYear) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday;
  const int time = local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2;
  // `time` holds only even seconds, so the odd one goes here: 5250 ms past the minute become step
  // 2 and 125 centiseconds.
  return FATTime{static_cast<uint16_t>(date), static_cast<uint16_t>(time),
                 static_cast<uint8_t>(milliseconds % (2 * kMsPerSecond) / 10)};
}
