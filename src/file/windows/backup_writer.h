#pragma once

#include "file/file.h"
#include "file/windows/backup_context.h"

// Writes the backup stream `source` into an open file. Security data that a network path refuses
// and alternate streams that the file system lacks are put to the context's callback. A short read
// or FileError::EndOfFile ends the source. Throws Common::Error.
void DoBackupWrite(HANDLE file, i_file& source, BackupContext& context, bool processSecurity);
