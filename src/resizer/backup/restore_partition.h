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

// Whether a fix-up of `source` on `target` leaves the sectors past its file system as they are: a
// partition stored whole, on a target of its own size, comes back as its writer left it, a host's
// writes beyond a file system smaller than the partition included.
bool KeepsSectorsPastFileSystem(const PartitionItem& source, const PartitionInformation& target);

// Holds the image lock throughout.
void DoRestorePartition(BackupImageDivedirImp& image, const RestoreOptions& options,
                        PartitionInformation& target, const FSParameters& parameters);

}  // namespace resizer
