#pragma once

#include <memory>

#include "file/filesys/xfs/xfs_dir.h"

namespace xfs {

// The backup items of an inode: its attribute word, its data when `withData` and the inode is a
// regular file, its POSIX record, extended attributes, times and flags.
std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupper(XFSDriver& driver,
                                                                const Ref<Inode>& inode,
                                                                bool withData);

// The extended attributes of the inode as one item of records, or null when it has none.
std::unique_ptr<FileSystemDriver::BackupObject> CreateAttributeReader(XFSDriver& driver,
                                                                      const Ref<Inode>& inode);

// An access-control list as stored here, in the POSIX form.
Bytes ConvertACL(ByteView value);

}  // namespace xfs
