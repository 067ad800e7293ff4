// Cuts a stream in the Win32 backup format into blocks for its consumers.
#pragma once

#include <cstdint>

#include "common/file_error.h"
#include "file/backup_stream.h"
#include "file/file.h"

inline constexpr uint32_t kBackupBlockSize = 64 * 1024;

class ChunkNTBackupStreamCallback {
 public:
  virtual ~ChunkNTBackupStreamCallback() = default;

  // Told the size of every chunk once it is delivered; false cancels.
  virtual bool Progress(uint64_t bytes) = 0;
};

// Delivers the data and sparse sub-streams of `source` to `dataTarget` and all others to
// `otherTarget`; a null target drops its class. Each sub-stream arrives as one chunk with its
// header, then chunks of at most kBackupBlockSize with its name and data. Object ids come last.
//
// `source` stands at its position 0 and is only read and moved forward with SeekRel.
// `resumePosition` is 0 for a fresh delivery and follows the end of the last delivered chunk: after
// a failure, a call with that value and the source from its start continues the same targets.
Common::Error ChunkNTBackupStream(file_backup_stream* dataTarget, file_backup_stream* otherTarget,
                                  ri_file& source, ChunkNTBackupStreamCallback* callback,
                                  int64_t& resumePosition);

// The same with one target. BackupFlag::kNoData and kDataOnly each drop a class.
Common::Error ChunkNTBackupStream(file_backup_stream& target, ri_file& source, uint32_t flags,
                                  ChunkNTBackupStreamCallback* callback, int64_t& resumePosition);
