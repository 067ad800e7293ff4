#include "kernel/win/framework/usermode/diagnostics/log_retention.h"

#include "common/clock.h"
#include "common/sort.h"

namespace Kernel::UserMode::Diagnostics {

std::vector<std::u16string> LogRetention::FilesToDelete(std::vector<LogFileRecord> files) const {
  constexpr uint64_t kTicksPerDay = 24 * 60 * kMsPerMinute * kNtTicksPerMs;
  SortStably(files, &LogFileRecord::creationTime);
  std::vector<std::u16string> doomed;
  uint64_t total = 0;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    const bool expired =
        file->creationTime <= now && (now - file->creationTime) / kTicksPerDay >= expiryDays;
    total += file->size;
    if (expired || total >= sizeLimit) {
      doomed.push_back(file->path);
    }
  }
  return doomed;
}

}  // namespace Kernel::UserMode::Diagnostics
