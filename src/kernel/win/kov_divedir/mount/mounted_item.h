// The small file beside a changes file that names the mounted partition by its string id, which
// survives the removal of other points. Only this library reads it, so every byte of the changes
// file stays as the driver reads and writes it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/endian.h"
#include "file/file.h"

namespace Kernel::KovDivedir::Mount {

struct MountedItemRecord {
  static constexpr uint32_t kMagic = FourCharacterTag("VSTI");

  le32 magic;
  le32 stridSize;
  le32 stridChecksum;  // CRC-32C
  std::array<char, 84> strid;
};
static_assert(sizeof(MountedItemRecord) == 96);

// The mounted item's file of the changes file at `changesFile`.
std::u16string MountedItemPath(std::u16string_view changesFile);

// At the file's position. Throws the file's error, and MountError::BadParameterRecord for a string
// id that does not fit.
void WriteMountedItem(o_file& file, std::string_view strid);

// The string id that the file holds from its start; none when no intact record lies there. Throws
// MountError::BadParameterRecord over a failed read.
std::optional<std::string> ReadMountedItem(ri_file& file);

}  // namespace Kernel::KovDivedir::Mount
