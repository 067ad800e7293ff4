#include "file/filesys/posix_backup.h"

NtStreamHeader MakeDataHeader(uint64_t fileSize) {
  return {NtStreamId::kData, 0, static_cast<int64_t>(fileSize), 0};
}

SparseBlockHeader MakeSparseBlockHeader(uint64_t offset, uint64_t length) {
  const auto dataSize = static_cast<int64_t>(length + sizeof(SparseBlockHeader::offset));
  return {{NtStreamId::kSparseBlock, kSparseStreamAttribute, dataSize, 0}, offset};
}

Bytes EncodePosixAttributes(const PosixAttributes& attributes) {
  constexpr size_t kMaxTargetUnits = 65534;
  Bytes added;
  if (attributes.kind == EntryKind::CharacterDevice || attributes.kind == EntryKind::BlockDevice) {
    Append(added, AsBytes(attributes.device));
  } else if (attributes.kind == EntryKind::FileSymLink) {
    const std::u16string_view target = attributes.linkTarget.substr(0, kMaxTargetUnits);
    Append(added, AsBytes(le16(static_cast<uint16_t>(target.size()))));
    Append(added, ElementBytes(target));
    Append(added, AsBytes(le16(0)));
  }
  const PosixAttributesRecord record{
      static_cast<uint32_t>(sizeof(PosixAttributesRecord) + added.size()),
      static_cast<uint32_t>(attributes.kind), attributes.ownerId, attributes.groupId,
      attributes.permissions};
  Bytes stream;
  Append(stream, AsBytes(record));
  Append(stream, added);
  return stream;
}

Bytes EncodeExtendedAttributeName(std::string_view name, uint64_t valueSize) {
  Bytes encoded;
  Append(encoded,
         AsBytes(PosixExtendedAttributeHeader{static_cast<uint16_t>(name.size() + 1), valueSize}));
  Append(encoded, ElementBytes(name));
  encoded.push_back(0);
  return encoded;
}
