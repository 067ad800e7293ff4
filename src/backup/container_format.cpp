/*
 * Turns container headers and metadata blocks into checked structures and back, and computes where
 * a numbered block lies among the volumes. A volume header yields the geometry, which in turn
 * bounds the numbers that a metadata block may hold. Of the two metadata copies, the valid one
 * with the higher generation is current: State unpacks it, and Successor builds the next
 * generation from a changed state. Everything happens in memory; reading and writing the blocks is
 * left to the caller.
 */
#include "backup/container_format.h"

#include <algorithm>
#include <limits>

#include "backup/archive_name.h"
#include "common/byte_view.h"
#include "common/checksum.h"
#include "common/random.h"

namespace backupmedia {
namespace {

constexpr uint64_t kMaxOffset = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxVolumes = ArchiveNameGenerator::kBaseName - 1;
// A header without `highWaterMark`, the last 8 of the 56 bytes.
constexpr uint32_t kMinMetadataHeaderSize = 48;
constexpr uint32_t kRootAreas = 3;
constexpr uint32_t kLegacyBlockSize = 4096;
constexpr uint32_t kLegacyHeaderSize = 40;

struct LegacyMetadataHeader {
  le32 checksum;
  le32 generation;
  le32 headerSize;
  le32 rootAreaSize;
};
static_assert(sizeof(LegacyMetadataHeader) == 16);

uint32_t ChecksumOf(ConstByteSpan block) {
  return Adler32(block.subspan(sizeof(le32)));
}

// 0 for a block that is not valid.
uint32_t GenerationOf(ConstByteSpan block) {
  const auto header = ByteView(block).Read<MetadataHeader>();
  // The header size is checked before it is subtracted, as the difference would wrap otherwise.
  // Dividing the space that remains, rather than multiplying the area size, keeps a huge stored
  // value from overflowing.
  const bool valid = header.headerSize >= kMinMetadataHeaderSize &&
                     header.headerSize <= block.size() &&
                     header.rootAreaSize <= (block.size() - header.headerSize) / kRootAreas &&
                     header.checksum == ChecksumOf(block);
  return valid ? header.generation.Value() : 0;
}

bool IsLegacy(ConstByteSpan block) {
  const auto header = ByteView(block).Read<LegacyMetadataHeader>();
  return block.size() == kLegacyBlockSize && header.headerSize == kLegacyHeaderSize &&
         header.rootAreaSize == (kLegacyBlockSize - kLegacyHeaderSize) / kRootAreas &&
         header.generation != 0 && header.checksum == ChecksumOf(block);
}

}  // namespace

bool ContainerGeometry::IsValid() const {
  // A split container needs three blocks per volume so that the header and both metadata copies
  // fit in the first.
  return IsPowerOfTwo(blockSize) && blockSize >= kMinBlockSize && blockSize <= kMaxBlockSize &&
         (!IsSplit() || volumeBlocks >= kFirstDataBlock);
}

uint64_t ContainerGeometry::BlockEnd() const {
  const uint64_t addressable = kMaxOffset / blockSize;
  return IsSplit() ? std::min(addressable, kMaxVolumes * (volumeBlocks - 1) + 1) : addressable;
}

// With 4096-byte blocks and 4 blocks per volume, the payload is 12288 bytes. Block 4 begins at
// offset 16384, which is 12288 past block 0, so it lies in volume 1 at offset 4096 with 12288
// bytes of room. An offset inside block 0 would wrap in the subtraction.
ContainerGeometry::Place ContainerGeometry::Locate(uint64_t offset) const {
  if (!IsSplit())
    return {0, offset, kMaxOffset - offset};
  const uint64_t payload = uint64_t{volumeBlocks - 1} * blockSize;
  const uint64_t inPayload = (offset - blockSize) % payload;
  return {static_cast<uint32_t>((offset - blockSize) / payload), blockSize + inPayload,
          payload - inPayload};
}

uint32_t ContainerGeometry::VolumesFor(uint64_t blockEnd) const {
  // Looks up block 2 at least, so an empty container still counts the volume of its metadata.
  return Locate((std::max(blockEnd, kFirstDataBlock) - 1) * blockSize).volume + 1;
}

ContainerGeometry GeometryOf(const LongVolumeHeader& header) {
  return {.blockSize = header.base.dataOffset, .volumeBlocks = header.volumeBlocks};
}

LongVolumeHeader ParseContainerHeader(ConstByteSpan bytes) {
  auto header = ByteView(bytes).Read<LongVolumeHeader>();
  const VolumeHeader& base = header.base;
  if (base.magic != kTapeVolumeMagic || base.headerSize < sizeof base ||
      base.headerSize > sizeof header || !base.IsContainer()) {
    throw MakeError(FileError::Corrupted);
  }
  // A shorter header leaves bytes in the struct that are not its own. Zeroing them before the
  // geometry is read makes a missing `volumeBlocks` mean a single file.
  FillBytes(AsWritableBytes(header).subspan(base.headerSize), 0);
  if (!GeometryOf(header).IsValid() || base.checksum != header.ComputeChecksum())
    throw MakeError(FileError::Corrupted);
  return header;
}

LongVolumeHeader MakeContainerHeader(uint64_t archiveId, uint32_t volumeNumber,
                                     const ContainerGeometry& geometry) {
  LongVolumeHeader header{MakeVolumeHeader(archiveId, volumeNumber, 0), geometry.volumeBlocks};
  header.base.headerSize = sizeof header;
  header.base.flags = VolumeHeader::kContainerFlag;
  header.base.dataOffset = geometry.blockSize;
  header.base.checksum = header.ComputeChecksum();
  return header;
}

// The blank block has generation 0, which Successor raises to 1 while adding the checksum. Its
// zeroed root areas load as empty trees of level 0. With 4096-byte blocks each area takes (4096 -
// 56) / 3 = 1346 bytes.
MetadataBlock MetadataBlock::Initial(uint32_t blockSize) {
  const MetadataHeader header{
      .headerSize = sizeof header,
      .rootAreaSize = static_cast<uint32_t>((blockSize - sizeof header) / kRootAreas),
      .highWaterMark = ContainerGeometry::kFirstDataBlock};
  MetadataBlock blank{Bytes(blockSize)};
  CopyBytes(blank.bytes_, AsBytes(header));
  return blank.Successor(blank.State({.blockSize = blockSize}), /*recycle=*/false);
}

MetadataBlock MetadataBlock::ChooseCurrent(ConstByteSpan copies, uint32_t& slot,
                                           std::optional<uint64_t>& passedOver) {
  const ConstByteSpan first = copies.first(copies.size() / 2);
  const ConstByteSpan second = copies.last(copies.size() / 2);
  const uint32_t firstGeneration = GenerationOf(first);
  const uint32_t secondGeneration = GenerationOf(second);
  // An invalid copy counts as generation 0, so slot 1 implies a valid second copy, while slot 0
  // still has to be checked.
  slot = secondGeneration > firstGeneration ? 1 : 0;
  // Either copy may have held the newest commit: its generation cannot be trusted any more.
  if ((firstGeneration == 0) != (secondGeneration == 0)) {
    passedOver = ContainerGeometry::kFirstMetadataBlock + (firstGeneration == 0 ? 0 : 1);
  }
  if (slot == 1)
    return MetadataBlock(second);
  if (firstGeneration != 0)
    return MetadataBlock(first);
  if (IsLegacy(first) || IsLegacy(second)) {
    throw Common::Error(Common::ErrorSite(), kLegacyContainerError,
                        MessageOf(FileError::Corrupted));
  }
  throw MakeError(FileError::Corrupted);
}

MetadataHeader MetadataBlock::Header() const {
  auto header = ByteView(bytes_).Read<MetadataHeader>();
  // In a 48-byte header these bytes already belong to the first root area.
  if (header.headerSize < sizeof header)
    header.highWaterMark = 0;
  return header;
}

ConstByteSpan MetadataBlock::HeaderBytes() const {
  return Data().first(std::min<size_t>(Header().headerSize, sizeof(MetadataHeader)));
}

bool MetadataBlock::HasSameHeader(const MetadataBlock& other) const {
  return EqualBytes(HeaderBytes(), other.HeaderBytes());
}

ContainerState MetadataBlock::State(const ContainerGeometry& geometry) const {
  const MetadataHeader header = Header();
  if (header.size > kMaxOffset || header.sparseMark > kMaxOffset ||
      header.cursor > geometry.BlockEnd() || header.highWaterMark > geometry.BlockEnd()) {
    throw MakeError(FileError::Corrupted);
  }
  const auto rootArea = [&](uint64_t number) {
    const ConstByteSpan area =
        Data().subspan(header.headerSize + number * header.rootAreaSize, header.rootAreaSize);
    return Bytes(area.begin(), area.end());
  };
  // Blocks 0 to 2 hold the header and the metadata, so allocation must start no lower than 3.
  return {.cursor = std::max<uint64_t>(header.cursor, ContainerGeometry::kFirstDataBlock),
          .size = header.size,
          .sparseMark = header.sparseMark,
          .highWaterMark = header.highWaterMark,
          .fileMapRoot = rootArea(0),
          .usedMapRoot = rootArea(1),
          .committedMapRoot = rootArea(2)};
}

MetadataBlock MetadataBlock::Successor(const ContainerState& state, bool recycle) const {
  MetadataHeader header = Header();
  // A counter that wraps continues at 1, because 0 marks an invalid copy.
  header.generation = std::max(header.generation + 1, 1u);
  GenerateRandomBytes(AsWritableBytes(header.nonce), /*strict=*/false);
  if (recycle)
    header.commitCounter += 1;
  // Recycling restarts the search and, below, stores the used-space map as the committed one,
  // which opens up the blocks freed since. Otherwise the old committed map stays and keeps them
  // reserved.
  header.cursor = recycle ? ContainerGeometry::kFirstDataBlock : state.cursor;
  header.size = state.size;
  header.sparseMark = state.sparseMark;
  header.highWaterMark = state.highWaterMark;

  MetadataBlock next;
  Bytes& bytes = next.bytes_;
  Append(bytes, AsBytes(header));
  // Keeps the stored header size: a 48-byte header drops `highWaterMark` again, and a longer one
  // is padded with zeros. The areas follow without gaps, so each must be exactly `rootAreaSize`
  // bytes long for State to find it.
  bytes.resize(header.headerSize);
  Append(bytes, state.fileMapRoot);
  Append(bytes, state.usedMapRoot);
  Append(bytes, recycle ? state.usedMapRoot : state.committedMapRoot);
  bytes.resize(bytes_.size());
  MutableByteView(bytes).At<MetadataHeader>().checksum = ChecksumOf(bytes);
  return next;
}

}  // namespace backupmedia
