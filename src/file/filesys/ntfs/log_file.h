// The restart pages of $LogFile. The driver keeps no log and replays none; it only keeps Windows
// from applying old log records to a volume that has changed since they were written.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "file/filesys/ntfs/attribute.h"

namespace ntfs {

struct RestartPage {
  uint64_t position = 0;
  Bytes bytes;  // Without protection. Only the first 512 of a damaged page left by a disk check.
};

// The first usable page at `position` or at one of its doublings.
std::optional<RestartPage> FindRestartPage(const Attribute& log, uint64_t position);

// False, with nothing written, for a page that is not sound or has no client in use.
bool WriteRestartPage(const Attribute& log, RestartPage page);

// Clears the restart points of the file system's own client in both restart pages. A log that is
// missing or damaged is left as it is.
void ResetLogFile(Volume& volume);

}  // namespace ntfs
