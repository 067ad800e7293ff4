/*
 * Parsing splits a file record into AttributeRecord values that own copies of their names and
 * contents, and storing lays such values out again from the first attribute's offset on. Offsets
 * and lengths are not kept but computed from the name, the content and the form of the attribute,
 * so changing one of these is enough to change the layout. Views narrowed to one attribute record
 * or list entry keep its fields from reaching into the next. Attribute lists and file names are
 * converted in the same manner.
 */
#include "file/filesys/ntfs/record_codec.h"

#include <algorithm>

#include "common/byte_view.h"

namespace ntfs {
namespace {

// Has no meaning; it follows the end marker by custom.
constexpr uint32_t kEndMarkerFiller = 0x11477982;

Bytes CopyOf(ByteView bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

void ParseResident(ByteView stored, AttributeRecord& attribute) {
  const auto& header = stored.At<ResidentHeader>();
  // An empty value may have a low offset, since no byte is read from it.
  if (header.valueOffset < sizeof(header) && header.valueLength != 0)
    ThrowCorrupted();
  attribute.indexed = header.indexed != 0;
  attribute.content = CopyOf(stored.Sub(header.valueOffset, header.valueLength));
}

void ParseNonResident(ByteView stored, AttributeRecord& attribute) {
  const auto& header = stored.At<NonResidentHeader>();
  // The header's size is not stored. It follows from what comes first behind the header, the name
  // or else the mapping pairs, and tells whether there is a compressed size. Without a name, pairs
  // at offset 64 mean the plain header and pairs at 72 the one with that field.
  const uint32_t headerSize =
      header.nameLength != 0 ? header.nameOffset : header.mappingPairsOffset;
  if (headerSize < sizeof(header) || header.mappingPairsOffset < headerSize)
    ThrowCorrupted();
  attribute.nonResident = true;
  attribute.firstVcn = header.firstVcn;
  // The stored VCN is the last one, the one kept here is one past it. Without clusters the stored
  // value is all ones, and the addition wraps to 0.
  attribute.endVcn = header.lastVcn + 1;
  attribute.compressionUnit = header.compressionUnit;
  attribute.allocatedSize = header.allocatedSize;
  attribute.dataSize = header.dataSize;
  // Keeps the initialized size within the data size, as the readers of the attribute expect.
  attribute.initializedSize = std::min(header.initializedSize.Value(), attribute.dataSize);
  if (headerSize >= sizeof(CompressedHeader)) {
    attribute.compressedSize = stored.At<CompressedHeader>().compressedSize;
  }
  // Takes everything up to the end of the attribute record, so padding behind the terminating zero
  // is included until the pairs are encoded anew.
  attribute.content = CopyOf(stored.From(header.mappingPairsOffset));
}

AttributeRecord ParseAttributeRecord(ByteView stored) {
  const auto& header = stored.At<AttributeHeader>();
  AttributeRecord attribute{.type = header.type, .flags = header.flags, .id = header.id};
  if (header.nameLength != 0)
    attribute.name = stored.ReadUtf16(header.nameOffset, header.nameLength);
  if (header.nonResident != 0) {
    ParseNonResident(stored, attribute);
  } else {
    ParseResident(stored, attribute);
  }
  return attribute;
}

// `stored` is zeroed and has the attribute record's length.
void StoreAttributeRecord(const AttributeRecord& attribute, MutableByteView stored) {
  const auto contentOffset = static_cast<uint16_t>(attribute.ContentOffset());
  stored.Write(0, AttributeHeader{.type = attribute.type,
                                  .length = static_cast<uint32_t>(stored.size()),
                                  .nonResident = attribute.nonResident,
                                  .nameLength = static_cast<uint8_t>(attribute.name.size()),
                                  .nameOffset = static_cast<uint16_t>(attribute.NameOffset()),
                                  .flags = attribute.flags,
                                  .id = attribute.id});
  if (attribute.nonResident) {
    // This header overlays the common one written above, so just the remaining fields are set.
    auto& header = stored.At<NonResidentHeader>();
    header.firstVcn = attribute.firstVcn;
    // For an attribute without clusters this wraps to all ones, which parsing turns back into 0.
    header.lastVcn = attribute.endVcn - 1;
    header.mappingPairsOffset = contentOffset;
    header.compressionUnit = attribute.compressionUnit;
    header.allocatedSize = attribute.allocatedSize;
    header.dataSize = attribute.dataSize;
    header.initializedSize = attribute.initializedSize;
    // NameOffset leaves room for this field just when it is present. Written without that room, it
    // would land on the name or the mapping pairs.
    if (attribute.compressedSize) {
      stored.At<CompressedHeader>().compressedSize = *attribute.compressedSize;
    }
  } else {
    auto& header = stored.At<ResidentHeader>();
    header.valueLength = static_cast<uint32_t>(attribute.content.size());
    header.valueOffset = contentOffset;
    header.indexed = attribute.indexed;
  }
  stored.WriteBytes(attribute.NameOffset(), ElementBytes(attribute.name));
  stored.WriteBytes(contentOffset, attribute.content);
}

}  // namespace

// The name follows the header directly, so the form of the attribute decides where it starts.
// Changing nonResident or compressedSize therefore moves the name and content and alters the
// length.
uint32_t AttributeRecord::NameOffset() const {
  if (!nonResident)
    return sizeof(ResidentHeader);
  return compressedSize ? sizeof(CompressedHeader) : sizeof(NonResidentHeader);
}

// With a 24-byte header and 8-byte alignment, a name of 3 characters ends at 30 and the content
// starts at 32.
uint32_t AttributeRecord::ContentOffset() const {
  return static_cast<uint32_t>(
      AlignUp(NameOffset() + name.size() * sizeof(char16_t), kAttributeAlignment));
}

// Lets a caller find out whether a new size would fit before changing the content. If the content
// starts at 32, 5 bytes of it give a length of 40.
uint64_t AttributeRecord::LengthWith(uint64_t contentSize) const {
  return AlignUp(ContentOffset() + contentSize, kAttributeAlignment);
}

std::vector<AttributeRecord> ParseAttributeRecords(ConstByteSpan record, uint64_t recordNumber) {
  const auto& header = ByteView(record).At<FileRecordHeader>();
  // The array has 2-byte items. With 3 of them at offset 48 it ends at 54, and attributes may not
  // start before that.
  const uint32_t arrayEnd = header.protection.arrayOffset + 2u * header.protection.arrayCount;
  if (header.firstAttributeOffset < arrayEnd)
    ThrowCorrupted();

  std::vector<AttributeRecord> attributes;
  // Cutting the view at bytesInUse keeps leftovers behind the used part from being parsed.
  ByteView rest = ByteView(record).Sub(0, header.bytesInUse).From(header.firstAttributeOffset);
  // The end marker is what ends the loop; a record without one runs out of bytes and is corrupted.
  while (rest.Read<StoredAttributeType>() != AttributeType::End) {
    const uint32_t length = rest.At<AttributeHeader>().length;
    attributes.push_back(ParseAttributeRecord(rest.Sub(0, length)));
    attributes.back().home = recordNumber;
    // A length of 0 doesn't get this far, because no header can be read from the empty view made
    // of it. So each round moves on.
    rest = rest.From(length);
  }
  return attributes;
}

void StoreAttributeRecords(ByteSpan record, std::span<AttributeRecord* const> attributes) {
  const MutableByteView view(record);
  auto& header = view.At<FileRecordHeader>();
  uint64_t offset = header.firstAttributeOffset;
  // StoreAttributeRecord relies on these zeros for padding and for fields it doesn't set. The
  // attributes must own their contents, since the old ones are gone after this.
  FillBytes(view.From(offset), 0);
  for (const AttributeRecord* attribute : attributes) {
    StoreAttributeRecord(*attribute, view.Sub(offset, attribute->Length()));
    offset += attribute->Length();
  }
  view.Write(offset, StoredAttributeType(AttributeType::End));
  view.Write(offset + sizeof(StoredAttributeType), le32(kEndMarkerFiller));
  // The used size includes the end marker and its filler.
  header.bytesInUse = static_cast<uint32_t>(offset + kEndMarkerSize);
}

void InitFileRecord(ByteSpan record) {
  const MutableByteView view(record);
  const auto size = static_cast<uint32_t>(record.size());
  // A copy, because the next line wipes the record.
  const auto old = view.Read<FileRecordHeader>();
  FillBytes(record, 0);
  auto& header = view.At<FileRecordHeader>();
  header.protection = {kFileRecordMagic, kFileRecordArrayOffset,
                       static_cast<uint16_t>(UpdateSequenceCount(size))};
  header.logSequenceNumber = old.logSequenceNumber;
  // A sequence number of 0 becomes 1, while 7 stays 7.
  header.sequenceNumber = std::max<uint16_t>(old.sequenceNumber, 1);
  header.firstAttributeOffset = static_cast<uint16_t>(FirstAttributeOffset(size));
  header.flags = kRecordInUse;
  header.bytesAllocated = size;
  // The first item of the array is the update sequence number, which starts at 1.
  view.Write(kFileRecordArrayOffset, le16(1));
  // Reads firstAttributeOffset from the header, so it has to come after that is set. With no
  // attributes it writes the end marker and the used size.
  StoreAttributeRecords(record, {});
}

std::vector<ListEntry> ParseAttributeList(ConstByteSpan list) {
  std::vector<ListEntry> entries;
  ByteView rest(list);
  // A list may end with its last byte or with an end marker.
  while (!rest.empty() && rest.Read<StoredAttributeType>() != AttributeType::End) {
    const ByteView stored = rest.Sub(0, rest.At<AttributeListEntry>().length);
    const auto& entry = stored.At<AttributeListEntry>();
    entries.push_back({entry.type, stored.ReadUtf16(entry.nameOffset, entry.nameLength),
                       entry.firstVcn, entry.reference, entry.id});
    rest = rest.From(stored.size());
  }
  return entries;
}

void AppendListEntry(const AttributeRecord& attribute, uint64_t homeReference, Bytes& list) {
  const ConstByteSpan name = ElementBytes(attribute.name);
  const uint64_t length = AlignUp(sizeof(AttributeListEntry) + name.size(), kAttributeAlignment);
  const AttributeListEntry entry{.type = attribute.type,
                                 .length = static_cast<uint16_t>(length),
                                 .nameLength = static_cast<uint8_t>(attribute.name.size()),
                                 .nameOffset = sizeof(AttributeListEntry),
                                 .firstVcn = attribute.firstVcn,
                                 .reference = homeReference,
                                 .id = attribute.id};
  // Taken before anything is appended, so that the final resize pads the entry to its aligned
  // length: one of 34 bytes takes up 40, and the next starts aligned.
  const size_t end = list.size() + length;
  Append(list, AsBytes(entry));
  Append(list, name);
  list.resize(end);
}

FileName FileName::Parse(ConstByteSpan value) {
  const ByteView view(value);
  const auto header = view.Read<FileNameHeader>();
  return {header, view.ReadUtf16(sizeof(header), header.nameLength)};
}

Bytes FileName::Encode() const {
  // Checked before the length is narrowed to the single byte that stores it.
  if (name.empty() || name.size() > kMaxNameLength)
    throw MakeError(FileError::Create);
  FileNameHeader stored = header;
  stored.nameLength = static_cast<uint8_t>(name.size());
  Bytes value;
  Append(value, AsBytes(stored));
  Append(value, ElementBytes(name));
  return value;
}

}  // namespace ntfs
