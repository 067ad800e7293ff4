#pragma once

#include <cstdint>
#include <memory>

#include "file/filesys/hfsplus/metadata.h"
#include "file/filesys/objects.h"

namespace hfsplus {

// The backup streams of a folder or file; a hard link gives those of its indirect node file, taken
// as a regular file whatever its mode. In order: the attributes word, a regular file's data
// (decompressed, and left out for BackupFlag::kNoData), the POSIX attributes, the times, and as
// extended attributes the Finder information, the resource fork and the named attributes. All
// metadata is read here; the object reads only forks. What the streams cannot express throws
// FileError::Backup.
std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupObject(HFSPlusMetadata& metadata,
                                                                   uint32_t id, uint32_t flags);

}  // namespace hfsplus
