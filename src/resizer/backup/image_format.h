// The stored forms that the image reader and the image builder share. docs/image-format.md shows
// how they fit together.
#pragma once

#include <array>
#include <cstdint>

#include "common/endian.h"

namespace resizer {

using ImageId = std::array<uint8_t, 16>;
// The MD5 of a chunk (its bitmap, then its used blocks) or of one deduplicated block.
using BlockDigest = std::array<uint8_t, 16>;

// A byte range of the archive. Size 0 means that the thing is absent.
struct Region {
  uint64_t position = 0;
  uint64_t size = 0;

  bool Empty() const { return size == 0; }
  uint64_t End() const { return position + size; }
  bool operator==(const Region&) const = default;
};

// Where a partition's metadata lies.
struct PartitionRegions {
  Region map;             // A sequential chunk map, or the header of a tree-type one.
  Region digests;         // One BlockDigest for each chunk of the map.
  Region filterBitmap;    // A set bit is a file that was kept.
  Region fileHashes;      // A bitmap, then one digest for each set bit.
  Region metadataChunks;  // One bit for each chunk of the map.
  Region blockBitmap;     // Compressed: the used blocks of every chunk's span, back to back.
  Region bootEntries;
  Region extraStore;  // A record store; see extra_record.

  bool operator==(const PartitionRegions&) const = default;
};

// A region is stored as two records: its position under `record`, its size under the next id.
struct PartitionRegionField {
  uint32_t record;
  Region PartitionRegions::*region;
};

inline constexpr std::array<PartitionRegionField, 8> kPartitionRegionFields = {{
    {0, &PartitionRegions::map},
    {93, &PartitionRegions::digests},
    {204, &PartitionRegions::filterBitmap},
    {147, &PartitionRegions::fileHashes},
    {32771, &PartitionRegions::metadataChunks},
    {32778, &PartitionRegions::blockBitmap},
    {32783, &PartitionRegions::bootEntries},
    {32781, &PartitionRegions::extraStore},
}};

// Follows the record store of the trailer and of the encryption header.
struct TrailerFooter {
  static constexpr uint32_t kMagic = 0x94E18A2B;

  le32 storeSize;
  le32 magic;
};
static_assert(sizeof(TrailerFooter) == 8);

// Records of the trailer and of the entries of the item list.
namespace list_record {
inline constexpr uint32_t kRegion = 0;  // Of the item list, or of an item's map.
inline constexpr uint32_t kBlockSize = 3;
inline constexpr uint32_t kIgnoredSize = 18;
inline constexpr uint32_t kIsHardDisk = 72;
inline constexpr uint32_t kIgnoredDescriptor = 89;
inline constexpr uint32_t kSectorBySector = 90;
inline constexpr uint32_t kCreationTime = 96;  // Its presence marks a point in time.
inline constexpr uint32_t kName = 97;          // BOCU-1, then optionally a zero and a nested store.
inline constexpr uint32_t kOldDescriptor = 98;
inline constexpr uint32_t kIsVolumeGroup = 105;
inline constexpr uint32_t kTimeZoneBias = 136;
inline constexpr uint32_t kValue157 = 157;
inline constexpr uint32_t kPointId = 160;
inline constexpr uint32_t kPadding = 198;
inline constexpr uint32_t kEncryptionDescriptor = 201;
inline constexpr uint32_t kUtf16Name = 203;
inline constexpr uint32_t kStartPosition = 211;
inline constexpr uint32_t kMetaInformation = 214;  // A region.
inline constexpr uint32_t kIsExtraFile = 233;
inline constexpr uint32_t kPartitionDataBytes = 32768;
inline constexpr uint32_t kBytesPassed = 32769;
inline constexpr uint32_t kSizeInArchive = 32775;
inline constexpr uint32_t kSecondaryId = 32777;
}  // namespace list_record

// Records in the header of a chunk map.
namespace map_record {
inline constexpr uint32_t kSectorSize = 2;
inline constexpr uint32_t kSectorsPerBlock = 3;
inline constexpr uint32_t kChunkSize = 4;  // In the map's unit: sectors, bytes or blocks.
inline constexpr uint32_t kFirstSectorOffset = 5;
inline constexpr uint32_t kChunkCount = 6;
inline constexpr uint32_t kIgnored = 7;
inline constexpr uint32_t kWordsPerChunk = 20;
inline constexpr uint32_t kSectorsPerArchiveBlock = 140;
inline constexpr uint32_t kIsTree = 155;
inline constexpr uint32_t kRootBlock = 156;
inline constexpr uint32_t kWideDiskEntries = 199;
inline constexpr uint32_t kSecondRootBlock = 210;
inline constexpr uint32_t kBlockDedup = 212;
inline constexpr uint32_t kOldWideChunkSize = 244;
inline constexpr uint32_t kSectorBySector = 246;
inline constexpr uint32_t kChunkDedup = 247;
inline constexpr uint32_t kWideChunkSize =
    250;  // kChunkSize of a map whose entries hold positions.
inline constexpr uint32_t kOldVariableLayout = 32790;
inline constexpr uint32_t kVariableLayout = 32799;
}  // namespace map_record

// Records of a partition's extra store.
namespace extra_record {
// Without a tracking id, either of these two says that the file hashes are not to be trusted.
inline constexpr uint32_t kOldTrackingMark = 32776;
inline constexpr uint32_t kOtherOldTrackingMark = 32786;
inline constexpr uint32_t kChangeTrackingId = 32787;
}  // namespace extra_record

}  // namespace resizer
