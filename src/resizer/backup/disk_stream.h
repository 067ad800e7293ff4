// The stored sectors of a hard disk. A chunk is a series of records, each the low half of a
// sector's number and the sector; the high half is that of the chunk's first sector.
#pragma once

#include <memory>

#include "file/file.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_lock.h"
#include "resizer/library/cancel.h"
#include "resizer/library/progress.h"

namespace resizer {

// The caller of either function holds the image lock.

std::unique_ptr<Fdisk::SimpleDisk> OpenDiskStream(ri_file& archive, std::shared_ptr<ImageLock> lock,
                                                  const HardDiskItem& disk);

// Each run of consecutive sectors within a chunk takes one write.
void CopyDiskSectors(ri_file& archive, const HardDiskItem& disk, Fdisk::SimpleDisk& target,
                     const CancelFlag* cancel, Progress& progress);

}  // namespace resizer
