// Backup and restore of one file or directory of the running system, by its long path.
#pragma once

#include <string>

#include "common/file_error.h"
#include "file/backup_stream.h"

// Sends the attributes, then the backup stream or the content of an encrypted file, then the times.
// If the callback asks for it, a failed attempt is continued where it broke off, provided that the
// file has not changed.
Common::Error BackupFile(const std::u16string& path, const BackupParameters& request);

// Rebuilds the entry from such streams; whatever comes before the attributes is passed over.
Common::Error RestoreFile(const std::u16string& path, const RestoreParameters& request);
