#pragma once

#include <string_view>

#include "resizer/backup/mounter.h"
#include "resizer/backup/restore_target.h"

namespace resizer {

// See BackupImageReader::RestorePartition and RestorePartitionChanges.
struct RestoreOptions {
  uint32_t index = 0;
  uint32_t baseIndex = 0;
  std::string_view changesId;
  RestoreMode mode = RestoreMode::Plain;
  // A complete restore: it applies the stored filter, runs the fix-up and may compare digests.
  bool useStoredFilter = false;
  Fdisk::ChangeBlockTracker* tracker = nullptr;
};

// Holds the image lock throughout.
void DoRestorePartition(BackupImageDivedirImp& image, const RestoreOptions& options,
                        PartitionInformation& target, const FSParameters& parameters);

}  // namespace resizer
