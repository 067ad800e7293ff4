// The hashes of names in a directory's index.
#pragma once

#include <cstdint>
#include <string_view>

#include "file/filesys/extfs/layout.h"

namespace extfs {

// The first two take the bytes of a name as signed. The legacy versions 0 and 3 are not supported.
enum class HashVersion { HalfMd4 = 1, Tea = 2, UnsignedHalfMd4 = 4, UnsignedTea = 5 };

// An index stores only the signed versions; the superblock says when the others are meant. Throws
// FileError::NotSupported for the legacy hash and FileError::Corrupted for an unknown one.
HashVersion ChooseHashVersion(const SuperBlock& super, uint8_t rootVersion);

// Bit 0 of the result is clear. A seed of zeros stands for the default one.
uint32_t GetDirEntryHash(std::string_view name, HashVersion version, const HashSeed& seed);

}  // namespace extfs
