// The backup of one entry as a value. Failures are thrown as the directory's Common::Error.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "file/backup_stream.h"
#include "file/dir.h"

using BackupStreams = std::vector<std::pair<BackupStreamKind, Bytes>>;

// An empty name stands for the directory itself.
BackupStreams BackUpEntry(rio_dir& directory, std::u16string_view name, uint32_t flags = 0);

void RestoreEntry(rio_dir& directory, std::u16string_view name, const BackupStreams& streams,
                  uint32_t flags = 0);

// The kind of each stream, in order, as numbers that show well in a failed expectation.
std::vector<int> KindsOf(const BackupStreams& streams);
