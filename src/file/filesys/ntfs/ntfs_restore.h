#pragma once

#include <cstdint>
#include <memory>

#include "file/filesys/ntfs/file_object.h"
#include "file/filesys/objects.h"

namespace ntfs {

// Gives an existing file or directory the attributes, times, security, reparse point and streams
// of a backup. Holes become written zeros, object ids are skipped, and a raw encrypted stream is
// FileError::Decipher. The flags are RestoreFlag::kNoSecurity and RestoreFlag::kNoTimes; without
// the latter, `object` stops updating its times.
std::unique_ptr<FileSystemDriver::RestoreObject> CreateRestoreObject(NTFSFileObject& object,
                                                                     uint32_t flags);

}  // namespace ntfs
