#include "file/filesys/ntfs/ntfs_backup.h"

#include <algorithm>
#include <deque>

#include "file/filesys/ntfs/backup_format.h"
#include "file/filesys/ntfs/efs.h"
#include "file/filesys/ntfs/volume.h"
#include "file/filesys/ntfs/wof.h"

namespace ntfs {
namespace {

constexpr uint64_t kMaxDataBlockSize = 64 * kKiB;
constexpr uint64_t kMaxRawBlockSectors = 128;

// Produces one part of a backup, as blocks of one stream kind.
class BackupSubObject : public Common::NonCopyable {
 public:
  explicit BackupSubObject(BackupStreamKind kind, uint32_t alignment = 1)
      : kind(kind), alignment(alignment) {}

  // The room that the next Read needs; 0 when nothing is left.
  virtual uint64_t BlockSize() const = 0;
  virtual uint64_t Read(ByteSpan block) = 0;

  const BackupStreamKind kind;
  const uint32_t alignment;
};

// Headers and small values, which are gathered beforehand.
class BackupBytes final : public BackupSubObject {
 public:
  BackupBytes(BackupStreamKind kind, std::initializer_list<ConstByteSpan> pieces)
      : BackupSubObject(kind) {
    for (const ConstByteSpan piece : pieces)
      Append(bytes_, piece);
  }

  uint64_t BlockSize() const override { return bytes_.size(); }

  uint64_t Read(ByteSpan block) override {
    CopyBytes(block, bytes_);
    return std::exchange(bytes_, {}).size();
  }

 private:
  Bytes bytes_;
};

// A range of a stream's content, which starts at a sector.
class BackupDataBlockData : public BackupSubObject {
 public:
  BackupDataBlockData(const Attribute& stream, const AllocatedRange& range)
      : BackupSubObject(BackupStreamKind::NtStream, stream.GetVolume().GetGeometry().sectorSize),
        stream_(stream),
        left_(range) {}

  uint64_t BlockSize() const override {
    return AlignUp(std::min(left_.length, kMaxDataBlockSize), alignment);
  }

  uint64_t Read(ByteSpan block) override {
    const uint64_t count = std::min<uint64_t>(left_.length, block.size());
    if (ReadContent(left_.offset, block) < count)
      throw MakeError(FileError::Read);
    left_.offset += count;
    left_.length -= count;
    return count;
  }

 private:
  virtual uint64_t ReadContent(uint64_t offset, ByteSpan block) {
    return stream_.ReadNoCache(offset, block);
  }

  const Attribute stream_;
  AllocatedRange left_;
};

class BackupWofCompressedDataBlockData final : public BackupDataBlockData {
 public:
  BackupWofCompressedDataBlockData(BaseFileRecord& file, const Attribute& stream)
      : BackupDataBlockData(stream, {0, stream.Size()}), reader_(GetWofResourceReader(file)) {}

 private:
  uint64_t ReadContent(uint64_t offset, ByteSpan block) override {
    uint64_t done = 0;
    reader_->Read(offset, block, done);
    return done;
  }

  const std::unique_ptr<ResourceReader> reader_;
};

// The segments of one stream in the raw encrypted form. Each lies wholly in data or in a hole.
class BackupEFSDataData final : public BackupSubObject {
 public:
  explicit BackupEFSDataData(const Attribute& stream)
      : BackupSubObject(BackupStreamKind::RawEncrypted,
                        stream.GetVolume().GetGeometry().sectorSize),
        stream_(stream),
        size_(stream.Size()),
        ranges_(stream.GetAllocationMap(0, size_)),
        unitSize_(ranges_ == AllocationMap{{0, size_}} ? 0 : stream.CompressionUnitSize()) {}

  uint64_t BlockSize() const override {
    return position_ >= size_ ? 0 : SectorSize() + (IsAllocated() ? SegmentLength() : 0);
  }

  uint64_t Read(ByteSpan block) override {
    const uint64_t blockSize = BlockSize();
    WriteHeader(block.first(SectorSize()));
    if (IsAllocated())
      stream_.ReadSectors(position_, block.subspan(SectorSize(), SegmentLength()));
    position_ += SegmentLength();
    if (nextRange_ < ranges_.size() && position_ >= EndOf(ranges_[nextRange_]))
      ++nextRange_;
    return blockSize;
  }

 private:
  static constexpr size_t kUnitTableOffset = sizeof(RawSegmentHeader) + sizeof(RawDataHeader);

  static uint64_t EndOf(const AllocatedRange& range) { return range.offset + range.length; }
  uint32_t SectorSize() const { return alignment; }

  bool IsAllocated() const {
    return nextRange_ < ranges_.size() && ranges_[nextRange_].offset <= position_;
  }

  uint32_t SegmentLength() const {
    uint64_t end = size_;
    if (nextRange_ < ranges_.size()) {
      end = IsAllocated() ? EndOf(ranges_[nextRange_]) : ranges_[nextRange_].offset;
    }
    uint64_t length = std::min(end - position_, kMaxRawBlockSectors * SectorSize());
    // The sizes of all units must fit in the header's sector.
    const uint64_t maxUnits = (SectorSize() - kUnitTableOffset) / sizeof(le32);
    if (unitSize_ != 0)
      length = std::min(length, maxUnits * unitSize_);
    return static_cast<uint32_t>(AlignUp(length, SectorSize()));
  }

  void WriteHeader(MutableByteView sector) const {
    FillBytes(sector, 0);
    const uint32_t length = SegmentLength();
    uint16_t unitCount = 0;
    const auto addUnit = [&](uint32_t storedSize) {
      sector.Write(kUnitTableOffset + unitCount++ * sizeof(le32), le32(storedSize));
    };
    const uint32_t unit = unitSize_ != 0 ? unitSize_ : length;
    while (unitCount < length / unit)
      addUnit(IsAllocated() ? unit : 0);
    if (length % unit != 0)
      addUnit(length % unit);

    const uint32_t clusterSize = stream_.GetVolume().GetGeometry().clusterSize;
    const auto unitShift = static_cast<uint8_t>(Log2(unitSize_ != 0 ? unitSize_ : clusterSize));
    const auto valid = static_cast<uint32_t>(std::min<uint64_t>(length, size_ - position_));
    sector.Write(0, RawSegmentHeader{.length = static_cast<uint32_t>(BlockSize())});
    sector.Write(sizeof(RawSegmentHeader),
                 RawDataHeader{.offset = position_,
                               .length = SectorSize() - uint32_t{sizeof(RawSegmentHeader)},
                               .bytesWithinSize = valid,
                               .bytesWithinValidSize = valid,
                               .unitShift = unitShift,
                               .chunkShift = unitShift,
                               .clusterShift = static_cast<uint8_t>(Log2(clusterSize)),
                               .unitCount = unitCount});
  }

  const Attribute stream_;
  const uint64_t size_;
  const AllocationMap ranges_;
  const uint32_t unitSize_;  // 0 for a stream without holes.
  uint64_t position_ = 0;
  size_t nextRange_ = 0;  // The one that holds the position, or the first behind it.
};

std::u16string FullStreamName(const Attribute& stream) {
  return (u':' + stream.Name()).append(kDataStreamSuffix);
}

RawStreamHeader MakeRawStreamHeader(ConstByteSpan name) {
  return {.length = static_cast<uint32_t>(sizeof(RawStreamHeader) + name.size()),
          .nameSize = static_cast<uint32_t>(name.size())};
}

// The sequence of an object's parts. Those that every object has are there from the start.
class BackupObject final : public FileSystemDriver::BackupObject {
 public:
  BackupObject(const NTFSFileObject& object, uint32_t flags)
      : object_(object),
        record_(object_.Record()),
        flags_(flags),
        raw_(object.HasEFS() && (flags & kBackupPlain) == 0) {
    AddAttributesAndTimes();
    if ((flags & BackupFlag::kNoSecurity) == 0) {
      AddValue(NtStreamId::kSecurity, kStreamContainsSecurity, object.SecurityDescriptor());
    }
    if (object.GetVolume().Version() >= kVersion3_0)
      AddObjectId();
  }

  uint64_t Read(ByteSpan block) override {
    const uint64_t count = parts_.front()->Read(block);
    AnnounceNextBlock();
    return count;
  }

  void AddFileParts() {
    const bool withContent = (flags_ & BackupFlag::kNoData) == 0;
    if (IsWofFile(record_)) {
      if (withContent)
        AddWofContent();
      for (const Attribute& stream : record_.Attributes(AttributeType::Data)) {
        if (!stream.Name().empty() && stream.Name() != kWofStreamName)
          AddDataStream(stream);
      }
    } else {
      AddReparsePointAndStreams(withContent);
    }
    if (!raw_)
      return;
    AddEfsStream();
    for (const Attribute& stream : record_.Attributes(AttributeType::Data))
      AddRawStream(stream);
  }

  void AddDirectoryParts() {
    AddReparsePointAndStreams(/*withUnnamedStream=*/false);
    if (raw_)
      AddEfsStream();
  }

 private:
  void Add(std::unique_ptr<BackupSubObject> part) {
    parts_.push_back(std::move(part));
    AnnounceNextBlock();
  }

  void AddBytes(BackupStreamKind kind, std::initializer_list<ConstByteSpan> pieces) {
    Add(std::make_unique<BackupBytes>(kind, pieces));
  }

  void AnnounceNextBlock() {
    while (!parts_.empty() && parts_.front()->BlockSize() == 0)
      parts_.pop_front();
    streamKind_ = kFinished;
    if (parts_.empty())
      return;
    streamKind_ = static_cast<uint32_t>(parts_.front()->kind);
    blockSize_ = parts_.front()->BlockSize();
    blockAlignment_ = parts_.front()->alignment;
  }

  // The header of a Win32 stream of `size` bytes, and the first of those bytes.
  void AddHeader(uint32_t id, uint32_t attributes, uint64_t size, std::u16string_view name,
                 ConstByteSpan start = {}) {
    const NtStreamHeader header{id, attributes, static_cast<int64_t>(size),
                                static_cast<uint32_t>(ElementBytes(name).size())};
    AddBytes(BackupStreamKind::NtStream, {AsBytes(header), ElementBytes(name), start});
  }

  void AddValue(uint32_t id, uint32_t attributes, ConstByteSpan value) {
    AddHeader(id, attributes, value.size(), {}, value);
  }

  void AddAttributesAndTimes() {
    const StandardInformation information = object_.StdInfo();
    uint32_t attributes = information.fileAttributes;
    if (record_.IsDirectory())
      attributes = (attributes & ~kFileIsDirectory) | kFileDosDirectory;
    if (flags_ & kBackupPlain)
      attributes &= ~kFileEncrypted;
    if (record_.Number() == kRootRecord)
      attributes &= ~(kFileHidden | kFileSystem);
    AddBytes(BackupStreamKind::Attributes, {AsBytes(le32(attributes))});

    const BackupTimes times{ToFrameworkTime(information.times.modification),
                            ToFrameworkTime(information.times.creation)};
    AddBytes(BackupStreamKind::Times, {AsBytes(times)});
  }

  void AddObjectId() {
    const Attribute attribute(record_, AttributeType::ObjectId);
    ObjectIdData data{};
    const uint64_t size = attribute.Exists() ? attribute.Read(0, AsWritableBytes(data)) : 0;
    if (size < sizeof(data.id))
      return;
    const bool isBare = size == sizeof(data.id) ||
                        (size == sizeof(data) && IsAllZero(AsBytes(data).subspan(sizeof(data.id))));
    if (isBare) {
      data.birthVolumeId = object_.GetVolume().VolumeObjectId();
      data.birthObjectId = data.id;
    }
    AddValue(NtStreamId::kObjectId, 0, AsBytes(data));
  }

  void AddReparsePointAndStreams(bool withUnnamedStream) {
    if (const auto reparsePoint = record_.FindAttribute(AttributeType::ReparsePoint)) {
      AddValue(NtStreamId::kReparseData, 0, reparsePoint->ReadAll(kMaxReparseSize));
    }
    if (raw_)
      return;
    for (const Attribute& stream : record_.Attributes(AttributeType::Data)) {
      if (withUnnamedStream || !stream.Name().empty())
        AddDataStream(stream);
    }
  }

  // A stream with holes is an empty header and a sparse block for each range of data. When it ends
  // in a hole, an empty block at the end gives its size.
  void AddDataStream(const Attribute& stream) {
    const uint64_t size = stream.Size();
    AllocationMap ranges = stream.GetAllocationMap(0, size);
    if (ranges.empty() || ranges.back().offset + ranges.back().length != size) {
      ranges.push_back({size, 0});
    }
    const bool sparse = ranges.size() > 1 || ranges.front().offset != 0;
    const std::u16string name = stream.Name().empty() ? u"" : FullStreamName(stream);
    AddHeader(name.empty() ? NtStreamId::kData : NtStreamId::kAlternateData,
              sparse ? kStreamSparse : 0, sparse ? 0 : size, name);
    for (const AllocatedRange& range : ranges) {
      if (sparse) {
        AddHeader(NtStreamId::kSparseBlock, kStreamSparse, sizeof(le64) + range.length, name,
                  AsBytes(le64(range.offset)));
      }
      Add(std::make_unique<BackupDataBlockData>(stream, range));
    }
  }

  void AddWofContent() {
    const Attribute stream(record_, AttributeType::Data);
    AddHeader(NtStreamId::kData, 0, stream.Size(), {});
    Add(std::make_unique<BackupWofCompressedDataBlockData>(record_, stream));
  }

  void AddEfsStream() {
    const Bytes efs =
        Attribute(record_, AttributeType::LoggedUtilityStream, kEfsStreamName).ReadAll(kMaxEfsSize);
    const le16 name = kRawEfsStreamName;
    const RawSegmentHeader segment{.length = static_cast<uint32_t>(sizeof(segment) + efs.size())};
    AddBytes(BackupStreamKind::RawEncrypted,
             {AsBytes(RawFileHeader{}), AsBytes(MakeRawStreamHeader(AsBytes(name))), AsBytes(name),
              AsBytes(segment), efs});
  }

  void AddRawStream(const Attribute& stream) {
    const std::u16string name = FullStreamName(stream);
    AddBytes(BackupStreamKind::RawEncrypted,
             {AsBytes(MakeRawStreamHeader(ElementBytes(name))), ElementBytes(name)});
    Add(std::make_unique<BackupEFSDataData>(stream));
  }

  const NTFSFileObject object_;
  BaseFileRecord& record_;
  const uint32_t flags_;
  const bool raw_;
  std::deque<std::unique_ptr<BackupSubObject>> parts_;
};

}  // namespace

std::unique_ptr<FileSystemDriver::BackupObject> BackupFile(const NTFSFileObject& file,
                                                           uint32_t flags) {
  if (!file.Record().FindAttribute(AttributeType::Data))
    ThrowCorrupted();
  auto backup = std::make_unique<BackupObject>(file, flags);
  backup->AddFileParts();
  return backup;
}

std::unique_ptr<FileSystemDriver::BackupObject> BackupDirectory(const NTFSFileObject& directory,
                                                                uint32_t flags) {
  auto backup = std::make_unique<BackupObject>(directory, flags);
  backup->AddDirectoryParts();
  return backup;
}

}  // namespace ntfs
