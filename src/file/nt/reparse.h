// Reparse points: what they make of a directory entry, and the data of junctions and links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"
#include "file/dir.h"

namespace ReparseTag {
inline constexpr uint32_t kMountPoint = 0xA0000003;
inline constexpr uint32_t kSymbolicLink = 0xA000000C;
inline constexpr uint32_t kClusterSharedVolume = 0x80000009;
inline constexpr uint32_t kDeduplicated = 0x80000013;
inline constexpr uint32_t kNameSurrogateBit = 0x20000000;
}  // namespace ReparseTag

inline constexpr size_t kMaxReparseDataSize = 16384;

// How the data of a junction or a symbolic link begins. The names follow, in a symbolic link after
// an le32 of flags; offsets and sizes are bytes within the names.
struct ReparseLinkHeader {
  le32 tag;
  le16 dataSize;  // Of all that follows `reserved`.
  le16 reserved;
  le16 substituteOffset;
  le16 substituteSize;
  le16 printOffset;
  le16 printSize;
};
static_assert(sizeof(ReparseLinkHeader) == 16);

// The kind of an entry with these Windows attributes. The tag counts only for a reparse point that
// is not offline.
EntryKind EntryKindFromAttributes(uint32_t attributes, uint32_t reparseTag);

// Whether such an entry is a junction or a symbolic link.
bool HasLinkTarget(uint32_t attributes, uint32_t reparseTag);

// The target of a junction or a symbolic link as a Win32 path, relative if the link is. Throws
// FileError::Open for any other data.
std::u16string ParseLinkTarget(ConstByteSpan reparseData);

// The data of a junction to `target`, a path in the normal form of CombinePath; nothing if it would
// be too large.
std::optional<Bytes> MakeJunctionData(std::u16string_view target);
