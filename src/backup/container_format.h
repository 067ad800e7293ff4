// The stored layout of a container archive. docs/archive.md describes it as a whole.

#pragma once

#include <cstdint>
#include <optional>

#include "backup/archive_struct_helper.h"
#include "common/bytes.h"
#include "common/endian.h"

namespace backupmedia {

// The code, with the text of FileError::Corrupted, for metadata in a form that is no longer read.
inline constexpr uint32_t kLegacyContainerError = 0x2870001;

// Where blocks lie. Block 0 is the first volume's header. The other volumes begin with a header
// too, but it has no block number.
struct ContainerGeometry {
  static constexpr uint32_t kMinBlockSize = 512;
  static constexpr uint32_t kMaxBlockSize = 256 * kKiB;
  static constexpr uint64_t kFirstMetadataBlock = 1;
  static constexpr uint64_t kFirstDataBlock = 3;

  struct Place {
    uint32_t volume = 0;  // Counted from 0.
    uint64_t offset = 0;
    uint64_t room = 0;  // The bytes from there to the end of the volume.
  };

  bool IsValid() const;
  bool IsSplit() const { return volumeBlocks != 0; }
  // The blocks below this have an offset below 2^63 and a volume that can be named.
  uint64_t BlockEnd() const;
  // Of byte `offset` of the blocks, which is in block 1 or later.
  Place Locate(uint64_t offset) const;
  // The number of volumes that the blocks below `blockEnd` take.
  uint32_t VolumesFor(uint64_t blockEnd) const;

  bool operator==(const ContainerGeometry&) const = default;

  uint32_t blockSize = 0;
  uint32_t volumeBlocks = 0;  // With the header's; 0 for a single file of any size.
};

ContainerGeometry GeometryOf(const LongVolumeHeader& header);

// The header at the start of `bytes`. Throws FileError::Corrupted unless it is a container's.
LongVolumeHeader ParseContainerHeader(ConstByteSpan bytes);
LongVolumeHeader MakeContainerHeader(uint64_t archiveId, uint32_t volumeNumber,
                                     const ContainerGeometry& geometry);

// The start of a metadata block. Three root areas follow at `headerSize`.
struct MetadataHeader {
  le32 checksum;       // Adler-32 of the rest of the block.
  le32 generation;     // The valid copy with the higher one is current. Never 0.
  le32 nonce;          // Tells apart two writers' blocks of the same generation.
  le32 commitCounter;  // Counts the commits that recycled space.
  le32 headerSize;
  le32 rootAreaSize;
  le64 cursor;  // Where the search for free blocks begins.
  le64 size;
  le64 sparseMark;
  le64 highWaterMark;  // The highest cursor so far. A header of less than 56 bytes has none.
};
static_assert(sizeof(MetadataHeader) == 56);

// What a commit records.
struct ContainerState {
  uint64_t cursor = 0;
  uint64_t size = 0;
  uint64_t sparseMark = 0;
  uint64_t highWaterMark = 0;  // 0 when the block stores none.
  Bytes fileMapRoot;
  Bytes usedMapRoot;
  Bytes committedMapRoot;
};

// One valid copy of the metadata.
class MetadataBlock {
 public:
  MetadataBlock() = default;

  // The first generation of a container that holds nothing.
  static MetadataBlock Initial(uint32_t blockSize);

  // The current one of the two adjacent copies, and which that is; the first wins a tie.
  // Throws when neither is valid. When only one is, `passedOver` is the block of the other: it
  // may have held a newer commit, which the archive has then lost.
  static MetadataBlock ChooseCurrent(ConstByteSpan copies, uint32_t& slot,
                                     std::optional<uint64_t>& passedOver);

  ConstByteSpan Data() const { return bytes_; }
  MetadataHeader Header() const;
  // Whether the two are the same commit, as far as their headers tell.
  bool HasSameHeader(const MetadataBlock& other) const;

  // Throws FileError::Corrupted for numbers that `geometry` cannot address.
  ContainerState State(const ContainerGeometry& geometry) const;

  // The next generation. Recycling makes all that is free now available for allocation.
  MetadataBlock Successor(const ContainerState& state, bool recycle) const;

  bool operator==(const MetadataBlock&) const = default;

 private:
  explicit MetadataBlock(ConstByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  ConstByteSpan HeaderBytes() const;

  Bytes bytes_;
};

}  // namespace backupmedia
