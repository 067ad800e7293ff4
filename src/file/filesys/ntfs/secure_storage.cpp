#include "file/filesys/ntfs/secure_storage.h"

#include <algorithm>

#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

// The data of an index entry, which directly follows a key of that type.
template <class Key>
SecurityEntryHeader HeaderOf(ByteView entry) {
  return entry.Read<SecurityEntryHeader>(sizeof(ViewIndexEntryHeader) + sizeof(Key));
}

}  // namespace

SecureStorage::SecureStorage(Volume& volume)
    : record_(volume.Records().OpenRecord(kSecureRecord)),
      stream_(*record_, AttributeType::Data, kSecurityStreamName),
      byId_(*record_, kSecurityIdIndexName, Collator::SecurityIdCollator()),
      byHash_(*record_, kSecurityHashIndexName, Collator::SecurityHashCollator()) {
  if (const auto last = byId_.Last())
    nextId_ = ByteView(KeyOf(last->Entry())).Read<le32>() + 1;
}

Bytes SecureStorage::ReadSecurityDescriptor(uint32_t securityId) {
  const auto found = byId_.Find(AsBytes(le32(securityId)));
  if (!found)
    throw MakeError(FileError::NotFound);
  const SecurityEntryHeader header = HeaderOf<le32>(found->Entry());
  if (header.length < sizeof(header) || header.length > kSecurityBlockSize)
    ThrowCorrupted();
  Bytes descriptor(header.length - sizeof(header));
  stream_.ReadExactly(header.offset + sizeof(header), descriptor, FileError::Corrupted);
  return descriptor;
}

std::optional<uint32_t> SecureStorage::FindIdentical(ConstByteSpan descriptor, uint32_t hash) {
  std::optional<ITree::Iterator> candidate = byHash_.LowerBound(AsBytes(SecurityHashKey{hash, 0}));
  if (!candidate)
    return std::nullopt;
  do {
    const auto key = ByteView(KeyOf(candidate->Entry())).Read<SecurityHashKey>();
    if (key.hash != hash)
      break;
    const SecurityEntryHeader header = HeaderOf<SecurityHashKey>(candidate->Entry());
    if (header.length != sizeof(header) + descriptor.size())
      continue;
    Bytes stored(header.length);
    stream_.ReadExactly(header.offset, stored, FileError::Corrupted);
    if (!EqualBytes(ConstByteSpan(stored).first(sizeof(header)), AsBytes(header)))
      ThrowCorrupted();
    if (EqualBytes(ConstByteSpan(stored).subspan(sizeof(header)), descriptor))
      return key.securityId;
  } while (candidate->Next());
  return std::nullopt;
}

// Grows the stream for an entry and its copy, and returns the entry's offset.
uint64_t SecureStorage::MakeRoomFor(uint32_t entryLength) {
  // The stream ends with the copy of the last entry.
  const uint64_t end = stream_.Size() & ~uint64_t{kSecurityBlockSize};
  const uint64_t blockEnd = AlignDown(end, kSecurityBlockSize) + kSecurityBlockSize;
  uint64_t offset = AlignUp(end, kSecurityEntryAlignment);
  uint64_t paddingEnd = offset;
  // A header of zeros must fit behind the last entry of a block.
  if (offset + entryLength + sizeof(SecurityEntryHeader) > blockEnd) {
    paddingEnd = blockEnd;
    offset = blockEnd + kSecurityBlockSize;
  }
  stream_.Resize(offset + kSecurityBlockSize + entryLength);
  stream_.WriteZeros(end, paddingEnd - end);
  stream_.WriteZeros(end + kSecurityBlockSize, paddingEnd - end);
  return offset;
}

uint32_t SecureStorage::WriteSecurityDescriptor(ConstByteSpan descriptor) {
  if (descriptor.empty())
    return 0;
  if (descriptor.size() > kMaxSecurityDescriptorSize)
    ThrowCorrupted();
  const uint32_t hash = SecurityHash(descriptor);
  if (const std::optional<uint32_t> id = FindIdentical(descriptor, hash))
    return *id;

  Transaction transaction(record_->GetVolume().Store());
  const auto length = static_cast<uint32_t>(sizeof(SecurityEntryHeader) + descriptor.size());
  const SecurityEntryHeader header{hash, nextId_++, MakeRoomFor(length), length};
  for (const uint64_t offset : {header.offset.Value(), header.offset + kSecurityBlockSize}) {
    stream_.WriteExactly(offset, AsBytes(header));
    stream_.WriteExactly(offset + sizeof(header), descriptor);
  }
  byId_.Insert(MakeViewEntry(AsBytes(header.securityId), AsBytes(header)));
  byHash_.Insert(MakeViewEntry(AsBytes(SecurityHashKey{hash, header.securityId}), AsBytes(header)));
  transaction.Commit();
  return header.securityId;
}

}  // namespace ntfs
