// Converts between file records, with their protection removed, and what they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "formats/ntfs/attribute_values.h"
#include "formats/ntfs/file_record.h"

namespace ntfs {

// A resident attribute, or one segment of a non-resident one.
struct AttributeRecord {
  AttributeType type = AttributeType::None;
  std::u16string name;
  uint16_t flags = 0;
  uint16_t id = 0;
  uint64_t home = 0;  // The number of the file record that holds it.
  bool nonResident = false;
  bool indexed = false;
  Bytes content;  // The value, or the mapping pairs.

  // Non-resident only. The sizes mean something in the first segment alone.
  uint64_t firstVcn = 0;
  uint64_t endVcn = 0;
  uint8_t compressionUnit = 0;
  uint64_t allocatedSize = 0;
  uint64_t dataSize = 0;
  uint64_t initializedSize = 0;
  std::optional<uint64_t> compressedSize;

  uint32_t NameOffset() const;
  uint32_t ContentOffset() const;
  uint64_t Length() const { return LengthWith(content.size()); }
  uint64_t LengthWith(uint64_t contentSize) const;
};

// FileError::Corrupted when anything leaves the record or the attribute record that holds it.
std::vector<AttributeRecord> ParseAttributeRecords(ConstByteSpan record, uint64_t recordNumber);

// Replaces everything after the record's header and update sequence array.
void StoreAttributeRecords(ByteSpan record, std::span<AttributeRecord* const> attributes);

// Makes an empty record that is in use. The sequence number of its earlier life carries over.
void InitFileRecord(ByteSpan record);

// One entry of an attribute list: where an attribute record lies.
struct ListEntry {
  AttributeType type = AttributeType::None;
  std::u16string name;
  uint64_t firstVcn = 0;
  uint64_t reference = 0;
  uint16_t id = 0;
};

inline constexpr uint64_t kMaxAttributeListSize = 256 * kKiB;

std::vector<ListEntry> ParseAttributeList(ConstByteSpan list);
void AppendListEntry(const AttributeRecord& attribute, uint64_t homeReference, Bytes& list);

// A $FILE_NAME value. The name's own length counts, not the one in the header.
struct FileName {
  FileNameHeader header{};
  std::u16string name;

  static FileName Parse(ConstByteSpan value);

  // FileError::Create for a name that is empty or too long to be stored.
  Bytes Encode() const;

  bool IsDirectory() const { return (header.fileAttributes & kFileIsDirectory) != 0; }
};

}  // namespace ntfs
