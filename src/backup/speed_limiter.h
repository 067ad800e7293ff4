// File wrappers that sleep between transfers, so that a backup leaves a disk or a network usable.
//
// A positive `speed` is a rate in bytes per second; transfers are then cut into pieces of one
// second's worth, rounded up to `granularity`. A speed from -1 to -99 is the percentage of the time
// to spend transferring. Any other speed returns the file itself.

#pragma once

#include <cstdint>
#include <memory>

#include "file/file.h"

namespace backupmedia {

// Time in milliseconds, on a counter that wraps around.
class TickClock {
 public:
  static TickClock& System();

  virtual uint32_t Ticks() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;

 protected:
  ~TickClock() = default;
};

std::unique_ptr<ri_file> CreateReadSpeedLimiter(std::unique_ptr<ri_file> file, int64_t speed,
                                                uint32_t granularity,
                                                TickClock& clock = TickClock::System());

std::unique_ptr<o_file> CreateWriteSpeedLimiter(std::unique_ptr<o_file> file, int64_t speed,
                                                uint32_t granularity,
                                                TickClock& clock = TickClock::System());

}  // namespace backupmedia
