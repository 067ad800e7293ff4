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
// two checkpoints; the checkpoint keeps its 13 roots in slots of the padded form.
Bytes Superblock(uint64_t cluster, uint32_t slot, const std::array<uint64_t, 2>& checkpoints);
Bytes Checkpoint(uint64_t cluster, uint64_t sequence,
                 const std::vector<refs::PageReference>& roots);

// A reference to the four clusters from `first` on, with a CRC-64 of `page`.
refs::PageReference Refer(uint64_t first, ConstByteSpan page);

// A tree page of four clusters: "MSB+", its clusters from `first` on, the tree and the node.
Bytes TreePage(uint64_t first, const refs::ObjectId& tree, ConstByteSpan node);

// A value of the object table, `length` bytes (80 or more), with the root's reference at 32.
Bytes ObjectTableValue(const refs::PageReference& root, size_t length);

// Of version 1, one page of 16 KiB, sealed by CRC-64 over the page with its 24-byte self
// reference zeroed. The checkpoint names its six roots, the object table's first.
Bytes V1Superblock(uint64_t page, const std::array<uint64_t, 2>& checkpoints);
Bytes V1Checkpoint(uint64_t page, uint64_t sequence, const std::array<uint64_t, 6>& roots);

}  // namespace refs_samples
