#pragma once

#include <string>

#include "file/file.h"

// Whether the file at `path` already holds the backup stream that `stream` delivers. Security data
// at the start of the stream may differ. Consumes `stream`; any failure counts as a difference.
bool CompareBackupStreams(i_file& stream, const std::u16string& path);
