// The stored structures of ReFS. The boot sector is common to versions 1 and 3; the rest is
// version 3.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "common/endian.h"

namespace refs {

inline constexpr uint64_t kMinVolumeBytes = 512 * kMiB;
// A volume is a whole number of bands, each of which holds one container.
inline constexpr uint64_t kBandBytes = 64 * kMiB;

struct BootSector {
  static constexpr std::array<char, 8> kName = {'R', 'e', 'F', 'S'};
  static constexpr uint32_t kIdentifier = FourCharacterTag("FSRS");

  std::array<uint8_t, 3> jump;
  std::array<char, 8> name;
  std::array<uint8_t, 5> reserved1;
  le32 identifier;
  le16 checksummedLength;
  le16 checksum;
  le64 sectorCount;
  le32 bytesPerSector;
  le32 sectorsPerCluster;
  uint8_t majorVersion;
  uint8_t minorVersion;
  std::array<uint8_t, 14> reserved2;
  le64 serialNumber;
  std::array<uint8_t, 24> reserved3;
};
static_assert(sizeof(BootSector) == 88);

// Names a tree. Ids are ordered by their first half, then by their second.
struct ObjectId {
  le64 first;
  le64 second;

  constexpr bool operator==(const ObjectId& other) const {
    return first == other.first && second == other.second;
  }
  constexpr bool operator<(const ObjectId& other) const {
    return first != other.first ? first < other.first : second < other.second;
  }
};
static_assert(sizeof(ObjectId) == 16);

inline constexpr ObjectId kObjectTableId = {0, 0x2};
inline constexpr ObjectId kUpcaseTableId = {0, 0x7};
inline constexpr ObjectId kContainerTableId = {0, 0xB};
inline constexpr ObjectId kMediumAllocatorId = {0, 0x21};
inline constexpr ObjectId kVolumeInformationId = {0, 0x500};
inline constexpr ObjectId kRootDirectoryId = {0, 0x600};

enum class ChecksumKind : uint32_t { Crc32c = 0x08010000, Crc64 = 0x08020000 };

// Points at a page of one to four clusters and holds its checksum.
struct PageReference {
  std::array<le64, 4> clusters;  // Virtual, except in a self reference; the unused ones are 0.
  le32 checksumKind;
  le32 checksumLength;
  le64 checksum;
};
static_assert(sizeof(PageReference) == 48);

// Superblocks and checkpoints keep each reference at the start of a slot, whose size the length
// of the block's self reference gives: older volumes pad it to 104 bytes, those that Windows 11
// formats (version 3.14) store the bare reference.
inline constexpr uint32_t kPaddedReferenceSize = 104;
inline constexpr uint32_t kBareReferenceSize = sizeof(PageReference);

constexpr bool IsReferenceSlotSize(uint32_t size) {
  return size == kPaddedReferenceSize || size == kBareReferenceSize;
}

struct PageHeader {
  le32 signature;
  std::array<uint8_t, 28> reserved;
  std::array<le64, 4> clusters;  // The page's own.
  ObjectId tree;
};
static_assert(sizeof(PageHeader) == 80);

inline constexpr uint32_t kTreePageSignature = FourCharacterTag("MSB+");

// One cluster. Copies lie three and two clusters before the end of the volume.
struct Superblock {
  static constexpr uint32_t kSignature = FourCharacterTag("SUPB");
  static constexpr uint64_t kDistancesFromEnd[] = {3, 2};

  PageHeader header;
  std::array<uint8_t, 32> reserved1;
  le32 checkpointListOffset;  // Of an array of physical cluster numbers.
  le32 checkpointCount;
  le32 selfReferenceOffset;
  le32 selfReferenceLength;
  std::array<uint8_t, 64> reserved2;
};
static_assert(sizeof(Superblock) == 192);

// One cluster. The offsets of its root references follow it, four bytes each.
struct Checkpoint {
  static constexpr uint32_t kSignature = FourCharacterTag("CHKP");
  static constexpr uint32_t kRootCount = 13;
  static constexpr uint32_t kObjectTableRoot = 0;
  static constexpr uint32_t kMediumAllocatorRoot = 1;
  static constexpr uint32_t kContainerTableRoot = 7;
  static constexpr uint32_t kMinReferenceOffset = 152;

  PageHeader header;
  std::array<uint8_t, 8> reserved1;
  le32 selfReferenceOffset;
  le32 selfReferenceLength;
  le64 sequence;  // The newest checkpoint has the highest.
  std::array<uint8_t, 40> reserved2;
  le32 rootCount;
};
static_assert(sizeof(Checkpoint) == 148);

// A tree node starts with the offset of this header, at least 8; information about the tree may lie
// between the two. The header's offsets count from the header.
struct IndexHeader {
  static constexpr uint32_t kMinOffset = 8;

  le32 dataStart;
  le32 dataEnd;
  std::array<uint8_t, 8> reserved1;
  le32 indexOffset;  // Of an IndexEntry for each row, in key order.
  le32 rowCount;
  std::array<uint8_t, 8> reserved2;
  le32 nodeEnd;
};
static_assert(sizeof(IndexHeader) == 36);

struct IndexEntry {
  le16 rowOffset;
  le16 reserved;
};
static_assert(sizeof(IndexEntry) == 4);

// Its offsets count from the row.
struct RowHeader {
  // On the last row: the node is a branch, and each of its values is a PageReference.
  static constexpr uint16_t kLastOfBranch = 0x2;

  le32 size;
  le16 keyOffset;
  le16 keyLength;
  le16 flags;
  le16 valueOffset;
  le32 valueLength;
};
static_assert(sizeof(RowHeader) == 16);

// The start of a value of the object table, whose keys are object ids.
struct ObjectTableValue {
  std::array<uint8_t, 32> reserved;
  PageReference root;
};
static_assert(sizeof(ObjectTableValue) == 80);

// A row of the container table has this key, and this at the end of its value.
struct ContainerKey {
  le64 index;
  le64 reserved;
};
struct ContainerExtent {
  le64 firstCluster;
  le64 clusterCount;
};
static_assert(sizeof(ContainerKey) == 16 && sizeof(ContainerExtent) == 16);

// The start of a value of an allocator, whose first 16 bytes are also the row's key. A bitmap of
// the range's used clusters follows unless all of them are free.
struct AllocatorRange {
  static constexpr size_t kKeySize = 16;
  static constexpr uint16_t kAllFree = 0xFFFF;

  le64 firstCluster;
  le64 clusterCount;
  le16 freeCount;
  std::array<uint8_t, 6> reserved;
};
static_assert(sizeof(AllocatorRange) == 24);

// The 8-byte key, in the volume information, of the label in UTF-16.
inline constexpr uint64_t kVolumeLabelKey = 0x510;

}  // namespace refs
