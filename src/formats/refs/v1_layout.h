// The stored structures of ReFS volumes of version 1, whose metadata and data lie in pages of
// 16 KiB addressed by physical page number. The boot sector is that of layout.h.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "common/endian.h"
#include "formats/refs/layout.h"

namespace refs::v1 {

inline constexpr uint32_t kPageSize = 16 * kKiB;
inline constexpr uint32_t kClusterSize = 64 * kKiB;
inline constexpr uint8_t kMajorVersion = 1;
// The last three pages of the volume hold no tree or data.
inline constexpr uint64_t kReservedTailPages = 3;

// Metadata pages are protected by this kind alone.
inline constexpr uint32_t kPageChecksumKind = 0x08020000;

struct PageHeader {
  le64 page;  // Its own number.
  le64 reserved1;
  ObjectId tree;
  std::array<uint8_t, 16> reserved2;
};
static_assert(sizeof(PageHeader) == 48);

struct PageReference {
  le64 page;
  le32 checksumKind;
  le32 checksumLength;
  le64 checksum;  // CRC-64/NVME of the whole page.
};
static_assert(sizeof(PageReference) == 24);

// Copies lie three and two pages before the end of the volume.
struct Superblock {
  static constexpr uint64_t kDistancesFromEnd[] = {3, 2};
  static constexpr uint32_t kMinOffset = 0xA0;

  PageHeader header;
  std::array<uint8_t, 32> reserved;
  le32 checkpointListOffset;  // Of an array of u64 page numbers.
  le32 checkpointCount;
  le32 selfReferenceOffset;
  le32 selfReferenceLength;
};
static_assert(sizeof(Superblock) == 96);

struct Checkpoint {
  static constexpr uint32_t kMinOffset = 0x60;
  static constexpr uint32_t kRootCount = 6;

  PageHeader header;
  std::array<uint8_t, 8> reserved1;
  le32 selfReferenceOffset;
  le32 selfReferenceLength;
  le64 sequence;  // The newest checkpoint has the highest.
  std::array<uint8_t, 16> reserved2;
  le32 rootCount;
  le32 objectTableOffset;  // Of the reference to the object table's root.
};
static_assert(sizeof(Checkpoint) == 96);

// Of a node body; its offsets count from the header. The index holds the whole offset of each row.
struct IndexHeader {
  le32 dataStart;
  le32 dataEnd;
  std::array<uint8_t, 8> reserved;
  le32 indexOffset;
  le32 rowCount;
  le32 nodeEnd;
};
static_assert(sizeof(IndexHeader) == 28);

// Where a run of a stream's pages lies, with a checksum per page where the kind says so.
struct RegionRecord {
  static constexpr uint32_t kUnchecked = 0x08000000;
  static constexpr uint32_t kPageCrc64 = 0x08020001;
  // A checked region lists fewer pages than this.
  static constexpr uint64_t kMaxCheckedPages = 2048;

  le64 firstStreamPage;
  le64 pageCount;
  le64 firstVolumePage;
  le32 checksumKind;
  le32 checksumLength;  // Of the list of u64 checksums that follows.
};
static_assert(sizeof(RegionRecord) == 32);

// Its key: the first stream page and the page count.
struct RegionKey {
  le64 firstStreamPage;
  le64 pageCount;
};
static_assert(sizeof(RegionKey) == 16);

// Rows of the volume information: the label as in version 3, and a table that has one row, which
// places the 128 KiB upper-case table in eight checked pages.
inline constexpr uint64_t kUpcaseRegionKey = 0x530;
inline constexpr uint64_t kUpcasePages = 8;
inline constexpr uint32_t kUpcaseRecordMin = 96;

}  // namespace refs::v1
