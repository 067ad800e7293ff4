#pragma once

#include <memory>
#include <string_view>

#include "backup/archive_callback.h"
#include "backup/filespace.h"
#include "file/dir.h"

namespace backupmedia {

// Opens the volume set `name`, a path relative to `dir`, to read it and add to its end. Null, with
// the reason in `error`, on failure. `search` is that of MultiFileArchiveReader::InitArchive.
//
// Positioning moves only the read position; writes always go to the end, into new volumes, and the
// existing ones are never touched. Flush commits them. Until then readers see the archive as it
// was, and destruction removes the new volumes again.
std::unique_ptr<rio_file> AppendMultiFileArchive(i_dir& dir, std::u16string_view name,
                                                 std::unique_ptr<ArchiveCallback> callback,
                                                 const FileSpaceParams& params,
                                                 Common::Error& error, bool search);

}  // namespace backupmedia
