// Which old log files go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kernel::UserMode::Diagnostics {

// Times are in the 100 ns ticks of Windows.
struct LogFileRecord {
  std::u16string path;
  uint64_t size = 0;
  uint64_t creationTime = 0;
};

struct LogRetention {
  // Those that have expired and, of the rest, all but the newest that stay below the size limit.
  std::vector<std::u16string> FilesToDelete(std::vector<LogFileRecord> files) const;

  uint32_t expiryDays = 0;
  uint64_t sizeLimit = 0;
  uint64_t now = 0;
};

}  // namespace Kernel::UserMode::Diagnostics
