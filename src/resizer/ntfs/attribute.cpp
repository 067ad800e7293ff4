/*
 * Checks, classifies and builds NTFS attribute records. The validity check tests each header's
 * size before reading its fields, and the content offset before using it as the limit for the
 * name. New records grow from front to back: header, name and padding first, then the fields that
 * depend on that size, then the content, and last the padded total length. Views and header
 * references point into the byte buffer, so they must not be used once it has grown.
 */
#include "resizer/ntfs/attribute.h"

namespace resizer::ntfs {
namespace {

char16_t AsciiUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// The header, then the name, then padding up to where the value or the mapping pairs begin.
Bytes StartAttribute(size_t headerSize, AttributeType type, std::u16string_view name) {
  Bytes bytes(headerSize);
  Append(bytes, ElementBytes(name));
  bytes.resize(AlignUp(bytes.size(), kAttributeAlignment));
  AttributeHeader& header = Attribute(bytes).Header();
  header.type = type;
  // The length is kept in one byte, so a name may have at most 255 units.
  header.nameLength = static_cast<uint8_t>(name.size());
  header.nameOffset = static_cast<uint16_t>(headerSize);
  return bytes;
}

}  // namespace

bool NameEquals(ConstByteSpan stored, std::u16string_view other) {
  if (stored.size() != other.size() * sizeof(char16_t))
    return false;
  const ByteView units(stored);
  for (size_t i = 0; i < other.size(); ++i) {
    const char16_t unit = units.Read<le16>(i * sizeof(le16));
    if (AsciiUpper(unit) != AsciiUpper(other[i]))
      return false;
  }
  return true;
}

bool Attribute::HasCompressedSize() const {
  // Only the piece that starts at VCN 0 carries the extra size field.
  return !IsResident() && FirstVcn() == 0 && (Header().flags & kAttributeCompressedOrSparse) != 0;
}

bool Attribute::IsValidAttributeHeader() const {
  const size_t length = bytes_.size();
  size_t headerSize = IsResident() ? sizeof(ResidentHeader) : sizeof(NonResidentHeader);
  if (length < headerSize)
    return false;

  size_t contentOffset = 0;
  if (IsResident()) {
    contentOffset = Resident().valueOffset;
    if (!RangeFits(contentOffset, Resident().valueLength, length))
      return false;
  } else {
    const NonResidentHeader& header = NonResident();
    if (header.firstVcn > header.lastVcn)
      return false;
    // The sizes describe the whole stream and count only in its first piece, so later pieces are
    // not tested.
    if (header.firstVcn == 0 && header.initializedSize > header.allocatedSize)
      return false;
    if (HasCompressedSize()) {
      // The longer header moves the lower bound for the name and the mapping pairs, which would
      // otherwise be allowed to overlap the compressed size.
      headerSize = sizeof(CompressedHeader);
      if (length < headerSize || Compressed().compressedSize > header.allocatedSize)
        return false;
    }
    contentOffset = header.mappingPairsOffset;
    // Unlike a resident value, which may be empty, mapping pairs need at least one byte.
    if (contentOffset >= length)
      return false;
  }
  if (contentOffset < headerSize)
    return false;

  const AttributeHeader& header = Header();
  // The name must lie between the header and the content. Without a name its offset is ignored.
  return header.nameLength == 0 ||
         (header.nameOffset >= headerSize &&
          RangeFits(header.nameOffset, header.nameLength * sizeof(char16_t), contentOffset));
}

FileName::FileName(ConstByteSpan value, ErrorCallback onDefect) : value_(value, onDefect) {
  // The header is read through the wider view first, to learn the name's length. Cutting off what
  // follows the name matters to Equals, which compares everything after the header.
  value_ = value_.Sub(0, sizeof(FileNameHeader) + Header().nameLength * sizeof(char16_t));
}

StreamRole RoleOf(uint64_t baseRecord, const Attribute& attribute) {
  // Without a name argument, Is matches only the unnamed attribute, so named streams of these
  // records stay ordinary.
  if (baseRecord == kMftRecord && attribute.Is(AttributeType::Bitmap))
    return StreamRole::MftBitmap;
  if (baseRecord == kLogFileRecord && attribute.Is(AttributeType::Data))
    return StreamRole::LogFile;
  if (baseRecord == kBitmapRecord && attribute.Is(AttributeType::Data)) {
    return StreamRole::ClusterBitmap;
  }
  if (baseRecord == kBadClustersRecord &&
      attribute.Is(AttributeType::Data, kBadClustersStreamName)) {
    return StreamRole::BadClusters;
  }
  return StreamRole::Ordinary;
}

uint32_t GetCompressionUnit(const Attribute& attribute, uint64_t clusterBytes) {
  constexpr uint8_t kMaxExponent = 7;
  const NonResidentHeader& header = attribute.NonResident();
  Ensure(header.firstVcn == 0, "non-zero vcn in GetCompressionUnit");
  const int method = header.flags & kAttributeCompressionMask;
  if (method == 0)
    return 1;
  if (method != kAttributeCompressed)
    return 0;
  if (header.compressionUnit == 0 || header.compressionUnit > kMaxExponent)
    return 0;
  // The exponent is bounded above, which keeps the shift small. Clusters of 4 KiB with exponent 4
  // make a unit of 64 KiB and give 16; with 8 KiB clusters the unit would be 128 KiB, and the
  // result is 0.
  const uint64_t unitBytes = clusterBytes << header.compressionUnit;
  if (unitBytes < kMinCompressionUnitBytes || unitBytes > kMaxCompressionUnitBytes)
    return 0;
  return uint32_t{1} << header.compressionUnit;
}

Bytes MakeResidentAttribute(AttributeType type, std::u16string_view name, ConstByteSpan value) {
  Bytes bytes = StartAttribute(sizeof(ResidentHeader), type, name);
  ResidentHeader& header = Attribute(bytes).Resident();
  header.valueOffset = static_cast<uint16_t>(bytes.size());
  header.valueLength = static_cast<uint32_t>(value.size());
  // Directory indexes hold copies of file names, which is what this mark tells NTFS.
  header.indexed = type == AttributeType::FileName ? 1 : 0;
  // Appending may move the buffer and leave `header` dangling, so every field is set before.
  Append(bytes, value);
  FinishAttribute(bytes);
  return bytes;
}

Bytes MakeNonResidentAttribute(AttributeType type, std::u16string_view name,
                               ConstByteSpan mappingPairs, uint64_t clusters, uint64_t clusterBytes,
                               uint64_t size) {
  Bytes bytes = StartAttribute(sizeof(NonResidentHeader), type, name);
  NonResidentHeader& header = Attribute(bytes).NonResident();
  header.nonResident = 1;
  // Needs at least one cluster, as 0 would wrap around. Three clusters of 4096 bytes for a size of
  // 10000 give last VCN 2 and an allocated size of 12288.
  header.lastVcn = clusters - 1;
  header.mappingPairsOffset = static_cast<uint16_t>(bytes.size());
  header.allocatedSize = clusters * clusterBytes;
  header.dataSize = size;
  header.initializedSize = size;
  Append(bytes, mappingPairs);
  FinishAttribute(bytes);
  return bytes;
}

void FinishAttribute(Bytes& attribute) {
  attribute.resize(AlignUp(attribute.size(), kAttributeAlignment));
  // Takes a new view, because the resize may have moved the bytes. The stored length includes the
  // padding.
  Attribute(attribute).Header().length = static_cast<uint32_t>(attribute.size());
}

}  // namespace resizer::ntfs
