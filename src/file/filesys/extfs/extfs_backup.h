#pragma once

#include <memory>

#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// The streams of an inode, in this order: attribute word, POSIX attributes, extended attributes
// (if it has room for any), data (of a regular file that is not empty, unless BackupFlag::kNoData),
// times and inode flags.
std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupObject(ExtfsDriver& driver,
                                                                   ExtfsInode& inode,
                                                                   uint32_t flags);

}  // namespace extfs
