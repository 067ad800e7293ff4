// Hard-disk sectors and extra files. They are compressed on the calling thread and always stored
// in full.
#pragma once

#include <memory>
#include <vector>

#include "resizer/backup/builder/build_context.h"

namespace resizer {

struct HardDiskAdditions final : ImageItemAdditions {
  uint32_t id = 0;
  Fdisk::SimpleDisk* disk = nullptr;
  std::vector<Fdisk::SectorRegion> ranges;
};

struct ExtraFileAdditions final : ImageItemAdditions {
  std::unique_ptr<i_file> source;
};

// Both give the item its map and the amount that was stored. With nothing to store there is no map.
void DoBackupHardDisk(BuildContext& context, const HardDiskAdditions& source, HardDiskItem& item);
void DoBackupExtraFile(BuildContext& context, i_file& source, ExtraFileItem& item);

}  // namespace resizer
