#include "file/nt/reparse.h"

#include "common/byte_view.h"
#include "file/nt/long_path.h"

namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kReparsePointAttribute = 0x400;
constexpr uint32_t kOfflineAttribute = 0x1000;
constexpr uint32_t kRelativeLinkFlag = 0x1;

bool IsLinkTag(uint32_t tag) {
  return tag == ReparseTag::kMountPoint || tag == ReparseTag::kSymbolicLink;
}

}  // namespace

EntryKind EntryKindFromAttributes(uint32_t attributes, uint32_t reparseTag) {
  const bool directory = (attributes & kDirectoryAttribute) != 0;
  if ((attributes & (kReparsePointAttribute | kOfflineAttribute)) == kReparsePointAttribute) {
    if (reparseTag == ReparseTag::kSymbolicLink) {
      return directory ? EntryKind::DirectorySymLink : EntryKind::FileSymLink;
    }
    if (reparseTag == ReparseTag::kClusterSharedVolume) {
      return EntryKind::ClusterSharedVolume;
    }
    if (directory && (reparseTag & ReparseTag::kNameSurrogateBit) != 0) {
      return EntryKind::Junction;
    }
  }
  return directory ? EntryKind::Directory : EntryKind::File;
}

bool HasLinkTarget(uint32_t attributes, uint32_t reparseTag) {
  return (attributes & (kReparsePointAttribute | kOfflineAttribute)) != 0 && IsLinkTag(reparseTag);
}

std::u16string ParseLinkTarget(ConstByteSpan reparseData) {
  const ByteView view(reparseData, ThrowFileError<FileError::Open>);
  const auto header = view.Read<ReparseLinkHeader>(0);
  if (!IsLinkTag(header.tag)) {
    throw MakeError(FileError::Open);
  }
  size_t names = sizeof(header);
  uint32_t flags = 0;
  if (header.tag == ReparseTag::kSymbolicLink) {
    flags = view.Read<le32>(names);
    names += sizeof(le32);
  }
  std::u16string name =
      view.ReadUtf16(names + header.substituteOffset, header.substituteSize / sizeof(le16));
  name.resize(std::min(name.size(), name.find(u'\0')));
  if ((flags & kRelativeLinkFlag) != 0) {
    return name;
  }
  auto path = NtObjectNameToPath(name);
  if (!path) {
    throw MakeError(FileError::Open);
  }
  return std::move(*path);
}

std::optional<Bytes> MakeJunctionData(std::u16string_view target) {
  if (target.size() != kDriveRootLength) {
    target.remove_suffix(1);
  }
  const std::u16string substitute = MakeNtObjectName(target);
  const std::u16string names = (substitute + u'\0').append(target) + u'\0';
  Bytes data(sizeof(ReparseLinkHeader) + names.size() * sizeof(le16));
  if (data.size() > kMaxReparseDataSize) {
    return std::nullopt;
  }

  ReparseLinkHeader header{};
  header.tag = ReparseTag::kMountPoint;
  header.dataSize = data.size() - offsetof(ReparseLinkHeader, substituteOffset);
  header.substituteSize = substitute.size() * sizeof(le16);
  header.printOffset = header.substituteSize + sizeof(le16);
  header.printSize = target.size() * sizeof(le16);
  const MutableByteView view(data);
  view.Write(0, header);
  view.WriteBytes(sizeof(header), ElementBytes(names));
  return data;
}
