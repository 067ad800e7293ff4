// Multi-sector protection, by which a torn write of a file record, an index block or a log page is
// noticed. On disk the last two bytes of every 512-byte block hold one update sequence number; the
// bytes they displace follow that number in the update sequence array.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/endian.h"

namespace ntfs {

// Whatever the sector size.
inline constexpr uint32_t kFixupStride = 512;

// The lowest offset at which each kind of structure can have its array.
inline constexpr uint32_t kFileRecordArrayOffset = 42;
inline constexpr uint32_t kIndexBlockArrayOffset = 40;
inline constexpr uint32_t kRestartPageArrayOffset = 30;

struct MultiSectorHeader {
  le32 magic;
  le16 arrayOffset;
  le16 arrayCount;  // The sequence number and one saved word for each block.
};
static_assert(sizeof(MultiSectorHeader) == 8);

constexpr uint32_t UpdateSequenceCount(uint32_t recordSize) {
  return recordSize / kFixupStride + 1;
}

// Whether the array has one word for each block of `record`, begins at or after
// `minimumArrayOffset` and ends before the first block's last word.
bool HasValidUpdateSequenceArray(ConstByteSpan record, uint32_t minimumArrayOffset);

// Removes the protection after a read. False when the array is invalid, which leaves the record
// untouched, or when a block is torn, which leaves the blocks before it restored. The magic is not
// looked at.
[[nodiscard]] bool TryUnpatchRecord(ByteSpan record, uint32_t minimumArrayOffset);

// Applies the protection before a write, with the next sequence number (never zero). False, with
// the record untouched, when the array is invalid.
[[nodiscard]] bool TryPatchRecord(ByteSpan record);

// The same two, throwing FileError::Corrupted in place of answering false.
void UnpatchRecord(ByteSpan record, uint32_t minimumArrayOffset);
void PatchRecord(ByteSpan record);

}  // namespace ntfs
