#pragma once

#include <optional>
#include <string_view>

#include "file/filesys/extfs/extfs_entries.h"

namespace extfs {

// Finds a name through a directory's hashed index, which holds neither "." nor "..". Throws
// FileError::Corrupted or FileError::NotSupported when the index is of no use.
std::optional<DirEntry> LookupInDXTree(ExtfsDriver& driver, ExtfsInode& directory,
                                       std::string_view name);

}  // namespace extfs
