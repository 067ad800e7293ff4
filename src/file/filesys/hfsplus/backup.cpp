#include "file/filesys/hfsplus/backup.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "common/file_error.h"
#include "common/text.h"
#include "file/backup_stream.h"
#include "file/filesys/hfsplus/decmpfs.h"
#include "file/filesys/hfsplus/entry_kind.h"
#include "file/filesys/hfsplus/hfs_time.h"
#include "file/filesys/posix_backup.h"

namespace hfsplus {
namespace {

constexpr uint64_t kChunkSize = 64 * kKiB;
constexpr uint64_t kMaxLinkTargetSize = 1024;
constexpr size_t kMaxLinkTargetUnits = 512;
constexpr size_t kMaxAttributeNameSize = 128;

constexpr BackupStreamKind kData = BackupStreamKind::PlainContent;
constexpr BackupStreamKind kExtended = BackupStreamKind::PosixExtendedAttributes;

// A stretch of one stream.
struct HFSPlusBackupedItem {
  BackupStreamKind kind;
  uint64_t size;
  uint64_t chunkSize;
  uint64_t alignment;
  // Fills at least the start of the span with the bytes from an offset; returns how many.
  std::function<uint64_t(uint64_t offset, ByteSpan chunk)> read;
};

class HFSPlusBackupObject final : public FileSystemDriver::BackupObject {
 public:
  HFSPlusBackupObject(HFSPlusMetadata& metadata, const CatalogRecord& record, bool isLinked,
                      uint32_t flags);

  uint64_t Read(ByteSpan block) override;

 private:
  void DescribeNextBlock();

  void AddBytes(BackupStreamKind kind, ConstByteSpan bytes);
  void AddFork(BackupStreamKind kind, const ForkData& fork, ExtentsDescriptorArray extents);
  ExtentsDescriptorArray ExtentsOf(ForkType type, const ForkData& fork);

  void AddFileData(const std::optional<Compression>& compression);
  void AddPosixAttributes(EntryKind kind, ConstByteSpan added);
  Bytes DescribeSpecialFile(EntryKind kind);
  Bytes DescribeLinkTarget();
  void AddAttributeHeader(std::string_view name, uint64_t valueSize);
  void AddNamedAttribute(const HFSPlusString& name);

  HFSPlusMetadata& metadata_;
  VolumeIo& io_;
  const CatalogRecord record_;
  std::deque<HFSPlusBackupedItem> items_;  // None is empty.
  uint64_t offset_ = 0;                    // Within the first.
};

HFSPlusBackupObject::HFSPlusBackupObject(HFSPlusMetadata& metadata, const CatalogRecord& record,
                                         bool isLinked, uint32_t flags)
    : metadata_(metadata), io_(metadata.volume.Io()), record_(record) {
  const std::optional<EntryKind> kind = KindOf(record);
  if (!kind || (!record.IsFile() && !record.IsFolder())) {
    throw MakeError(FileError::Backup);
  }
  const bool isRegular = isLinked || kind == EntryKind::File;
  // A file whose compression is not known is saved as it is stored, which loses nothing.
  std::optional<Compression> compression;
  if (isRegular) {
    compression = ReadCompressionHeader(metadata, record);
    compression = compression && compression->isSupported ? compression : std::nullopt;
  }

  AddBytes(BackupStreamKind::Attributes,
           AsBytes(le32(record.IsFolder() ? kBackupDirectoryAttribute : 0)));
  if (isRegular && (flags & BackupFlag::kNoData) == 0) {
    AddFileData(compression);
  }
  AddPosixAttributes(*kind, isRegular ? Bytes() : DescribeSpecialFile(*kind));
  const BackupTimes times{HFSTimeToMs(record.contentModDate), HFSTimeToMs(record.createDate)};
  AddBytes(BackupStreamKind::Times, AsBytes(times));

  AddAttributeHeader("com.apple.FinderInfo", sizeof(FinderInfo));
  AddBytes(kExtended, AsBytes(record.finderInfo));
  if (record.resourceFork.totalBlocks != 0 && !compression) {
    AddAttributeHeader("com.apple.ResourceFork", record.resourceFork.logicalSize);
    AddFork(kExtended, record.resourceFork, ExtentsOf(ForkType::Resource, record.resourceFork));
  }
  if (metadata.attributes) {
    for (const HFSPlusString& name : metadata.attributes->GetAttributeNamesForFileId(record.id)) {
      if (!compression || name.ConvertTo(HFSPlusString::Form::Raw) != kCompressionAttributeName) {
        AddNamedAttribute(name);
      }
    }
  }
  DescribeNextBlock();
}

uint64_t HFSPlusBackupObject::Read(ByteSpan block) {
  if (items_.empty()) {
    return 0;
  }
  const HFSPlusBackupedItem& item = items_.front();
  const uint64_t done =
      item.read(offset_, block.first(std::min(item.chunkSize, item.size - offset_)));
  offset_ += done;
  if (offset_ == item.size) {
    items_.pop_front();
    offset_ = 0;
    DescribeNextBlock();
  }
  return done;
}

void HFSPlusBackupObject::DescribeNextBlock() {
  if (items_.empty()) {
    streamKind_ = kFinished;
    return;
  }
  streamKind_ = static_cast<uint32_t>(items_.front().kind);
  blockSize_ = items_.front().chunkSize;
  blockAlignment_ = items_.front().alignment;
}

void HFSPlusBackupObject::AddBytes(BackupStreamKind kind, ConstByteSpan bytes) {
  if (bytes.empty()) {
    return;
  }
  const auto read = [copy = Bytes(bytes.begin(), bytes.end())](uint64_t, ByteSpan chunk) {
    CopyBytes(chunk, copy);
    return chunk.size();
  };
  items_.push_back({kind, bytes.size(), bytes.size(), 1, read});
}

void HFSPlusBackupObject::AddFork(BackupStreamKind kind, const ForkData& fork,
                                  ExtentsDescriptorArray extents) {
  if (fork.logicalSize == 0) {
    return;
  }
  if (kChunkSize % io_.BlockSize() != 0 || !IsExtentListComplete(extents, fork, io_.BlockSize())) {
    throw MakeError(FileError::Backup);
  }
  const auto read = [this, extents = std::move(extents)](uint64_t offset, ByteSpan chunk) {
    const VolumeIo::Area area = io_.AreaByOffset(extents, offset);
    chunk = chunk.first(std::min<uint64_t>(chunk.size(), area.size));
    io_.Read(area.offset, chunk, VolumeIo::Caching::Bypass);
    return chunk.size();
  };
  const uint64_t chunkSize = std::min(kChunkSize, io_.BlocksToBytes(fork.totalBlocks));
  items_.push_back({kind, fork.logicalSize, chunkSize, io_.BlockSize(), read});
}

ExtentsDescriptorArray HFSPlusBackupObject::ExtentsOf(ForkType type, const ForkData& fork) {
  return metadata_.overflow.ExtentsForFile(record_.id, type, fork);
}

void HFSPlusBackupObject::AddFileData(const std::optional<Compression>& compression) {
  if (!compression) {
    AddFork(kData, record_.dataFork, ExtentsOf(ForkType::Data, record_.dataFork));
    return;
  }
  const auto read = [content = CompressedContent(metadata_, record_, *compression)](
                        uint64_t offset, ByteSpan chunk) mutable {
    content.Read(offset, chunk);
    return chunk.size();
  };
  if (compression->uncompressedSize != 0) {
    items_.push_back({kData, compression->uncompressedSize, kChunkSize, 1, read});
  }
}

// What a symbolic link or a device adds to the POSIX attributes.
Bytes HFSPlusBackupObject::DescribeSpecialFile(EntryKind kind) {
  Bytes added;
  if (kind == EntryKind::FileSymLink) {
    added = DescribeLinkTarget();
  } else if (const std::optional<DeviceNumbers> device = DeviceNumbersOf(record_)) {
    Append(added, AsBytes(PosixDeviceNumbers{device->majorNumber, device->minorNumber}));
  }
  return added;
}

void HFSPlusBackupObject::AddPosixAttributes(EntryKind kind, ConstByteSpan added) {
  const PosixAttributesRecord attributes{
      static_cast<uint32_t>(sizeof(PosixAttributesRecord) + added.size()),
      static_cast<uint32_t>(kind), record_.bsd.ownerId.Value(), record_.bsd.groupId.Value(),
      uint32_t{record_.bsd.fileMode}};
  Bytes whole;
  Append(whole, AsBytes(attributes));
  Append(whole, added);
  AddBytes(BackupStreamKind::PosixAttributes, whole);
}

Bytes HFSPlusBackupObject::DescribeLinkTarget() {
  const ForkData& fork = record_.dataFork;
  if (fork.logicalSize > kMaxLinkTargetSize) {
    throw MakeError(FileError::Corrupted);
  }
  const ExtentsDescriptorArray extents = ExtentsOf(ForkType::Data, fork);
  if (!IsExtentListComplete(extents, fork, io_.BlockSize())) {
    throw MakeError(FileError::Backup);
  }
  Bytes stored(fork.logicalSize);
  io_.ReadData(extents, 0, stored);
  const std::u16string target = Utf8ToUtf16(AsText(stored));
  if (target.empty() || target.size() > kMaxLinkTargetUnits) {
    throw MakeError(FileError::Backup);
  }
  // Here the length counts bytes.
  Bytes described;
  Append(described, AsBytes(le16(static_cast<uint16_t>(target.size() * sizeof(char16_t)))));
  Append(described, ElementBytes(target + u'\0'));
  return described;
}

void HFSPlusBackupObject::AddAttributeHeader(std::string_view name, uint64_t valueSize) {
  if (name.size() >= kMaxAttributeNameSize) {
    throw MakeError(FileError::Backup);
  }
  AddBytes(kExtended, EncodeExtendedAttributeName(name, valueSize));
}

void HFSPlusBackupObject::AddNamedAttribute(const HFSPlusString& name) {
  std::optional<Attribute> attribute =
      metadata_.attributes->GetAttributeForFileIdByName(record_.id, name);
  if (!attribute || attribute->storage == Attribute::Storage::Unknown) {
    throw MakeError(FileError::Corrupted);
  }
  AddAttributeHeader(Utf16ToUtf8(name.ConvertTo(HFSPlusString::Form::Raw)), attribute->size);
  if (attribute->storage == Attribute::Storage::Inline) {
    AddBytes(kExtended, attribute->inlineValue);
  } else {
    AddFork(kExtended, attribute->fork, std::move(attribute->extents));
  }
}

}  // namespace

std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupObject(HFSPlusMetadata& metadata,
                                                                   uint32_t id, uint32_t flags) {
  CatalogFile& catalog = metadata.catalog;
  const CatalogEntry entry = catalog.FindByFileID(id);
  return std::make_unique<HFSPlusBackupObject>(metadata, catalog.FollowHardLink(entry).record,
                                               IsHardLink(entry.record), flags);
}

}  // namespace hfsplus
