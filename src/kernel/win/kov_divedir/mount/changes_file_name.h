// The names of a mount's own files in its working folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kernel::KovDivedir::Mount {

// The changes file of volume `volumeId` of the archive whose first file is named `baseName`: the
// base name, a dot, the id and ".mount". Where the mounted item's name beside it would not fit one
// name, the base name is cut short between two characters and followed by "~" and a digest of the
// whole, so that an archive of any name is mounted.
std::u16string ChangesFileName(std::u16string_view baseName, uint32_t volumeId);

}  // namespace Kernel::KovDivedir::Mount
