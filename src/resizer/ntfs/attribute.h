// Views of the attribute records inside a file record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/ntfs/attribute_values.h"
#include "resizer/ntfs/defects.h"

namespace resizer::ntfs {

inline constexpr std::u16string_view kBadClustersStreamName = u"$Bad";

// Compares a stored name with `other`, ignoring the case of ASCII letters only.
bool NameEquals(ConstByteSpan stored, std::u16string_view other);

// One attribute record: a resident attribute or one piece of a non-resident one. The view is valid
// until the record that holds it is reloaded or resized.
class Attribute {
 public:
  explicit Attribute(ByteSpan bytes) : bytes_(bytes, ThrowCorruptFileRecord) {}

  ByteSpan Span() const { return bytes_.Span(); }
  AttributeHeader& Header() const { return bytes_.At<AttributeHeader>(); }
  ResidentHeader& Resident() const { return bytes_.At<ResidentHeader>(); }
  NonResidentHeader& NonResident() const { return bytes_.At<NonResidentHeader>(); }
  CompressedHeader& Compressed() const { return bytes_.At<CompressedHeader>(); }

  AttributeType Type() const { return Header().type; }
  bool IsResident() const { return Header().nonResident == 0; }
  // Non-resident and neither compressed, encrypted nor sparse.
  bool IsPlainNonResident() const { return !IsResident() && Header().flags == 0; }
  uint64_t FirstVcn() const { return IsResident() ? 0 : NonResident().firstVcn.Value(); }
  bool HasCompressedSize() const;

  std::u16string Name() const { return bytes_.ReadUtf16(NameOffset(), Header().nameLength); }
  bool Is(AttributeType type, std::u16string_view name = {}) const {
    return Type() == type && NameEquals(StoredName(), name);
  }
  ConstByteSpan StoredName() const {
    return bytes_.Sub(NameOffset(), Header().nameLength * sizeof(char16_t));
  }

  MutableByteView Value() const {
    return bytes_.Sub(Resident().valueOffset, Resident().valueLength);
  }
  ByteSpan MappingPairs() const { return bytes_.From(NonResident().mappingPairsOffset); }

  // Whether the name, the value or mapping pairs and the sizes agree with the record's length.
  bool IsValidAttributeHeader() const;

 private:
  // Without a name the stored offset means nothing.
  uint16_t NameOffset() const { return Header().nameLength == 0 ? 0 : Header().nameOffset.Value(); }

  MutableByteView bytes_;
};

// A $FILE_NAME value or the key of a directory entry, checked to hold its whole name.
class FileName {
 public:
  FileName(ConstByteSpan value, ErrorCallback onDefect);

  const FileNameHeader& Header() const { return value_.At<FileNameHeader>(); }
  uint64_t ParentNumber() const { return RecordNumberOf(Header().parentReference); }
  bool IsDosOnly() const { return Header().nameSpace == NameSpace::Dos; }
  bool IsDirectory() const { return (Header().fileAttributes & kFileIsDirectory) != 0; }
  std::u16string Text() const {
    return value_.ReadUtf16(sizeof(FileNameHeader), Header().nameLength);
  }
  bool Equals(std::u16string_view name) const {
    return NameEquals(value_.From(sizeof(FileNameHeader)), name);
  }

 private:
  ByteView value_;
};

// The streams that describe the volume's own layout are never copied: a destination makes its own.
enum class StreamRole { Ordinary, MftBitmap, LogFile, ClusterBitmap, BadClusters };

StreamRole RoleOf(uint64_t baseRecord, const Attribute& attribute);

// The clusters in a compression unit: 1 without compression, 0 for a method or a unit size that a
// cluster-size change could not rewrite. For the piece at VCN 0 only.
uint32_t GetCompressionUnit(const Attribute& attribute, uint64_t clusterBytes);

inline constexpr uint64_t kMinCompressionUnitBytes = 8 * kKiB;
inline constexpr uint64_t kMaxCompressionUnitBytes = 64 * kKiB;

// Attribute records under construction, padded to their alignment and with the id 0.
Bytes MakeResidentAttribute(AttributeType type, std::u16string_view name, ConstByteSpan value);
// Covers VCNs 0 to clusters - 1; all of `size` is initialised.
Bytes MakeNonResidentAttribute(AttributeType type, std::u16string_view name,
                               ConstByteSpan mappingPairs, uint64_t clusters, uint64_t clusterBytes,
                               uint64_t size);
// Pads a copy of an attribute record and stores its length.
void FinishAttribute(Bytes& attribute);

}  // namespace resizer::ntfs
