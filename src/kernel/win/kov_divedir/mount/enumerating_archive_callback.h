#pragma once

#include <map>
#include <optional>
#include <span>

#include "backup/archive_callback.h"
#include "file/dir.h"

namespace Kernel::KovDivedir::Mount {

// Answers an archive that misses a volume with the listed file that holds it, whatever its name.
// Every other failure cancels.
class EnumeratingArchiveCallback final : public ArchiveCallback {
 public:
  // Skips files that are no volumes, but throws when none is.
  EnumeratingArchiveCallback(i_dir& directory, std::span<const std::u16string> fileNames);

  void HandleRequest() override;

 private:
  std::map<uint64_t, std::u16string> volumeNames_;
  std::optional<uint64_t> lastRequested_;
};

}  // namespace Kernel::KovDivedir::Mount
