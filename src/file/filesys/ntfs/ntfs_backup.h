// Serialises a file or directory: its attributes, its times, one stream in the Win32 backup format
// and, for an encrypted one, a stream with its key and its sectors as they are stored.
#pragma once

#include <cstdint>
#include <memory>

#include "file/backup_stream.h"
#include "file/filesys/ntfs/file_object.h"
#include "file/filesys/objects.h"

namespace ntfs {

// Backs encrypted content up as it reads. To a Windows directory the same bit means the opposite.
inline constexpr uint32_t kBackupPlain = BackupFlag::kRawEncrypted;

// The other flags are BackupFlag::kNoSecurity and BackupFlag::kNoData, which here leaves out the
// unnamed stream only. A WOF-compressed file comes out as an ordinary one.
std::unique_ptr<FileSystemDriver::BackupObject> BackupFile(const NTFSFileObject& file,
                                                           uint32_t flags);
std::unique_ptr<FileSystemDriver::BackupObject> BackupDirectory(const NTFSFileObject& directory,
                                                                uint32_t flags);

}  // namespace ntfs
