#pragma once

#include "file/filesys/filesys.h"

namespace xfs {

// The read-only driver of XFS volumes of version 4 and 5; null when the volume is none that it
// reads. It knows no filter: a filtered mount gets no driver.
Ref<FileSystemMountHandler> CreateXFSDriver(const MountParameters& parameters);

}  // namespace xfs
