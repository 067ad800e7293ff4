// Opens existing container archives.
//
// `name` is a path relative to `folder`; that of any volume will do for a split container.
// `exclusive` opens the files without sharing and takes no locks. On failure the result is null
// and `error` says why. Only a null folder or name is thrown, as FileError::InvalidUsage, and only
// then does the caller keep the callback.

#pragma once

#include <memory>
#include <string_view>

#include "backup/archive_callback.h"
#include "backup/filespace.h"
#include "file/dir.h"

namespace backupmedia {

// The archive keeps showing the state that it had when it was opened.
std::unique_ptr<rio_file> OpenContainerArchive(rio_dir* folder, std::u16string_view name,
                                               std::unique_ptr<ArchiveCallback>&& callback,
                                               Common::Error& error, bool exclusive);

// One position serves reading and writing, and it starts at 0. Flush commits. Of `params` only the
// commit interval counts. Fails while another writer has the container open.
std::unique_ptr<rio_file> AppendContainerArchive(rio_dir* folder, std::u16string_view name,
                                                 std::unique_ptr<ArchiveCallback>&& callback,
                                                 const FileSpaceParams& params,
                                                 Common::Error& error, bool exclusive);

}  // namespace backupmedia
