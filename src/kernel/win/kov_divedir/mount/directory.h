// The directories of a mount. Failures are thrown with the given code.
#pragma once

#include <optional>

#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "kernel/win/kov_divedir/mount/reader.h"

namespace Kernel::KovDivedir::Mount {

// Without a path, `base` itself once it has proved usable.
std::unique_ptr<rio_dir> OpenSubDirectory(std::unique_ptr<rio_dir> base,
                                          std::optional<std::u16string_view> path, MountError code);
std::unique_ptr<rio_dir> OpenSubDirectoryFromCurrent(std::optional<std::u16string_view> path,
                                                     MountError code);

// The directory in which the source's names are resolved.
std::unique_ptr<rio_dir> OpenArchiveDirectory(const ArchiveSource& source);

}  // namespace Kernel::KovDivedir::Mount
