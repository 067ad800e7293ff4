// The names of a mount's own files in its working folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kernel::KovDivedir::Mount {

// The most that one name in a path may hold: 255 UTF-16 units on Windows, 255 bytes on the file
// systems below Wine, which counts them in UTF-8. A name of at most 255 UTF-8 bytes fits both.
inline constexpr size_t kMaxNameBytes = 255;

// The changes file of volume `volumeId` of the archive whose first file is named `baseName`: the
// base name, a dot, the id and ".mount". Where the mounted item's name beside it would not fit one
// name, the base name is cut short between two characters and followed by "~" and a digest of the
// whole, so that an archive of any name is mounted.
std::u16string ChangesFileName(std::u16string_view baseName, uint32_t volumeId);

}  // namespace Kernel::KovDivedir::Mount
