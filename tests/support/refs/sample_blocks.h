// Single ReFS structures laid out field by field, at the offsets and with the values that volumes
// of other writers hold, for the tests that hold the readers' layouts and checksum spans against
// them. The offsets are written out here rather than taken from the readers' declarations: a
// reader that looks for a field in the wrong place, or checksums another span, refuses these.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "formats/refs/layout.h"

namespace refs_samples {

inline constexpr uint32_t kSectorSize = 512;
inline constexpr uint32_t kCluster = 4096;
inline constexpr uint32_t kV1Page = 16 * kKiB;

// Where version 3 superblocks and checkpoints keep their self reference, and version 1 ones.
inline constexpr uint32_t kSuperblockSelf = 0xD0;
inline constexpr uint32_t kCheckpointSelf = 0xD0;
inline constexpr uint32_t kV1SuperblockSelf = 0xB0;
inline constexpr uint32_t kV1CheckpointSelf = 0x80;

struct BootFields {
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint64_t sectorCount;
  uint32_t sectorsPerCluster;
};

// A sector of 512 bytes whose checksum covers bytes 0x03 to 0x15 and 0x18 to its end.
Bytes BootSector(const BootFields& fields);

// Of version 3, one cluster of 4 KiB, sealed by CRC-32C over the block with its self reference's
// slot zeroed: 0x68 bytes in the older form, 0x30 in the form of Windows 11. The superblock lists
// two checkpoints; the checkpoint keeps its 13 roots in slots of the padded form, whose bytes past
// the reference are not zero.
Bytes Superblock(uint64_t cluster, uint32_t slot, const std::array<uint64_t, 2>& checkpoints);
Bytes Checkpoint(uint64_t cluster, uint64_t sequence,
                 const std::vector<refs::PageReference>& roots);

// A reference to the four clusters from `first` on, with a CRC-64 of `page`.
refs::PageReference Refer(uint64_t first, ConstByteSpan page);

// A row of a tree node: its header, then the key and the value at their offsets from the row's
// start. The value may lie inside the key, as in rows of directory attributes.
Bytes Row(uint16_t flags, uint16_t keyOffset, ConstByteSpan key, uint16_t valueOffset,
          ConstByteSpan value);

// The body of a tree node, as a tree page or a row holds it. The root information, which is read
// only for embedded roots, fills the bytes between its first four and the index header.
struct NodeFields {
  uint32_t headerOffset = 8;
  std::vector<Bytes> rows;         // One after another from the data start, as stored.
  std::vector<uint16_t> keyOrder;  // Which stored row each index entry names; empty: as stored.
  uint32_t freeInData = 0;         // Unused bytes that the data area ends with.
  uint32_t freeBeforeIndex = 0;    // Between the end of the data and the index.
};
Bytes Node(const NodeFields& fields);

// A tree page of four clusters: "MSB+", its clusters from `first` on, the tree and the node.
Bytes TreePage(uint64_t first, const refs::ObjectId& tree, ConstByteSpan node);

// A value of the object table, `length` bytes (80 or more), with the root's reference at 32.
Bytes ObjectTableValue(const refs::PageReference& root, size_t length);

// Of version 1, one page of 16 KiB, sealed by CRC-64 over the page with its 24-byte self
// reference zeroed. The checkpoint names its six roots, the object table's first.
Bytes V1Superblock(uint64_t page, const std::array<uint64_t, 2>& checkpoints);
Bytes V1Checkpoint(uint64_t page, uint64_t sequence, const std::array<uint64_t, 6>& roots);

}  // namespace refs_samples
