// Records of the master file table and the attribute records inside them.
#pragma once

#include <cstdint>

#include "common/endian.h"
#include "formats/ntfs/fixups.h"

namespace ntfs {

// Records with a fixed meaning.
inline constexpr uint64_t kMftRecord = 0;
inline constexpr uint64_t kMftMirrorRecord = 1;
inline constexpr uint64_t kLogFileRecord = 2;
inline constexpr uint64_t kVolumeRecord = 3;
inline constexpr uint64_t kAttrDefRecord = 4;
inline constexpr uint64_t kRootRecord = 5;
inline constexpr uint64_t kBitmapRecord = 6;
inline constexpr uint64_t kBootRecord = 7;
inline constexpr uint64_t kBadClustersRecord = 8;
inline constexpr uint64_t kSecureRecord = 9;  // $Quota before version 3.0.
inline constexpr uint64_t kUpcaseRecord = 10;
inline constexpr uint64_t kExtendRecord = 11;
inline constexpr uint64_t kFirstMftExtensionRecord = 15;
inline constexpr uint64_t kMetafileRecordCount = 16;
inline constexpr uint64_t kFirstUserRecord = 24;

// A file reference is a record number (48 bits) below the record's sequence number (16 bits).
constexpr uint64_t RecordNumberOf(uint64_t reference) {
  return reference & ((uint64_t{1} << 48) - 1);
}
constexpr uint16_t SequenceNumberOf(uint64_t reference) {
  return static_cast<uint16_t>(reference >> 48);
}
constexpr uint64_t MakeFileRef(uint64_t recordNumber, uint16_t sequenceNumber) {
  return RecordNumberOf(recordNumber) | uint64_t{sequenceNumber} << 48;
}

inline constexpr uint32_t kFileRecordMagic = 0x454C4946;  // "FILE"

// FileRecordHeader::flags.
inline constexpr uint16_t kRecordInUse = 0x0001;
inline constexpr uint16_t kRecordIsDirectory = 0x0002;
inline constexpr uint16_t kRecordHasViewIndex = 0x0008;

// The update sequence array follows, then the attribute records in ascending type order and an end
// marker. Version 3.1 may put a FileRecordNumberField before the array.
struct FileRecordHeader {
  MultiSectorHeader protection;
  le64 logSequenceNumber;
  le16 sequenceNumber;
  le16 linkCount;
  le16 firstAttributeOffset;
  le16 flags;
  le32 bytesInUse;  // With the end marker's kEndMarkerSize bytes.
  le32 bytesAllocated;
  le64 baseReference;  // Zero in a base record.
  le16 nextAttributeId;
};
static_assert(sizeof(FileRecordHeader) == 42);

struct FileRecordNumberField {
  le16 reserved;
  le32 recordNumber;
};
static_assert(sizeof(FileRecordNumberField) == 6);

// Where the attributes begin when the update sequence array directly follows the header.
constexpr uint32_t FirstAttributeOffset(uint32_t recordSize) {
  return (uint32_t{sizeof(FileRecordHeader)} + 2 * UpdateSequenceCount(recordSize) + 7) & ~7u;
}

enum class AttributeType : uint32_t {
  None = 0,
  StandardInformation = 0x10,
  AttributeList = 0x20,
  FileName = 0x30,
  ObjectId = 0x40,  // $VOLUME_VERSION before version 3.0.
  SecurityDescriptor = 0x50,
  VolumeName = 0x60,
  VolumeInformation = 0x70,
  Data = 0x80,
  IndexRoot = 0x90,
  IndexAllocation = 0xA0,
  Bitmap = 0xB0,
  ReparsePoint = 0xC0,  // $SYMBOLIC_LINK before version 3.0.
  EaInformation = 0xD0,
  Ea = 0xE0,
  LoggedUtilityStream = 0x100,
  End = 0xFFFFFFFF,
};

// An AttributeType as it is stored.
class StoredAttributeType {
 public:
  StoredAttributeType() = default;
  StoredAttributeType(AttributeType type) { code_ = static_cast<uint32_t>(type); }
  operator AttributeType() const { return static_cast<AttributeType>(uint32_t{code_}); }

 private:
  le32 code_;
};
static_assert(sizeof(StoredAttributeType) == 4);

// The type AttributeType::End and four bytes without meaning.
inline constexpr uint32_t kEndMarkerSize = 8;
inline constexpr uint32_t kAttributeAlignment = 8;

// AttributeHeader::flags.
inline constexpr uint16_t kAttributeCompressed = 0x0001;
inline constexpr uint16_t kAttributeCompressionMask = 0x00FF;
inline constexpr uint16_t kAttributeEncrypted = 0x4000;
inline constexpr uint16_t kAttributeSparse = 0x8000;
inline constexpr uint16_t kAttributeCompressedOrSparse =
    kAttributeCompressionMask | kAttributeSparse;

// What resident and non-resident attribute records begin with. Offsets count from its start.
struct AttributeHeader {
  StoredAttributeType type;
  le32 length;
  uint8_t nonResident;
  uint8_t nameLength;  // In UTF-16 units.
  le16 nameOffset;
  le16 flags;
  le16 id;  // Unique within one file record.
};
static_assert(sizeof(AttributeHeader) == 16);

struct ResidentHeader : AttributeHeader {
  le32 valueLength;
  le16 valueOffset;
  uint8_t indexed;
  uint8_t reserved;
};
static_assert(sizeof(ResidentHeader) == 24);

// One segment of a non-resident attribute. Only the segment at VCN 0 holds the sizes.
struct NonResidentHeader : AttributeHeader {
  le64 firstVcn;
  le64 lastVcn;  // firstVcn - 1, modulo 2^64, when the segment maps nothing.
  le16 mappingPairsOffset;
  uint8_t compressionUnit;  // log2 of the clusters in a unit.
  uint8_t reserved[5];
  le64 allocatedSize;
  le64 dataSize;
  le64 initializedSize;
};
static_assert(sizeof(NonResidentHeader) == 64);

// The first segment of a compressed or sparse attribute.
struct CompressedHeader : NonResidentHeader {
  le64 compressedSize;
};
static_assert(sizeof(CompressedHeader) == 72);

// One entry of an $ATTRIBUTE_LIST value. The attribute's name follows.
struct AttributeListEntry {
  StoredAttributeType type;
  le16 length;
  uint8_t nameLength;
  uint8_t nameOffset;
  le64 firstVcn;
  le64 reference;  // Of the file record that holds the attribute record.
  le16 id;
};
static_assert(sizeof(AttributeListEntry) == 26);

}  // namespace ntfs
