// The record that names the mounted partition in its changes file, behind the parameter record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file/file.h"

namespace Kernel::KovDivedir::Mount {

// At the file's position. Throws the file's error, and MountError::BadParameterRecord for a string
// id that does not fit.
void WriteMountedItem(o_file& file, std::string_view strid);

// The string id stored at `offset`; none when no intact record lies there. Throws
// MountError::BadParameterRecord over a failed read.
std::optional<std::string> ReadMountedItem(ri_file& file, uint64_t offset);

}  // namespace Kernel::KovDivedir::Mount
