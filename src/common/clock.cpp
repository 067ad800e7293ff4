#include "common/clock.h"

#include <chrono>

uint64_t GetCurrentTimeMs() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}
