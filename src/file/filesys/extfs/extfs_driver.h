#pragma once

#include "file/filesys/filesys.h"

namespace extfs {

// The driver of ext2, ext3 and ext4; null when the volume is none that it can read. A filter in
// the parameters selects inodes by index and makes the mount read-only.
//
// A volume whose journal needs recovery is accepted only after resizer::RegisterNoFSProcessor.
Ref<FileSystemMountHandler> CreateExtfsDriver(const MountParameters& parameters);

}  // namespace extfs
