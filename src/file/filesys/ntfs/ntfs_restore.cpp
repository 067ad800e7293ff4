#include "file/filesys/ntfs/ntfs_restore.h"

#include <algorithm>

#include "file/backup_stream.h"
#include "file/filesys/ntfs/backup_format.h"
#include "file/filesys/ntfs/extend_indexes.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

constexpr uint64_t kMaxStreamNameSize =
    (1 + kMaxNameLength + kDataStreamSuffix.size()) * sizeof(char16_t);

// Takes up to `count` bytes from the front of `input`.
ConstByteSpan Take(ConstByteSpan& input, uint64_t count) {
  const ConstByteSpan taken = input.first(std::min<uint64_t>(input.size(), count));
  input = input.subspan(taken.size());
  return taken;
}

// Gathers a value that may arrive in pieces. True once it has `size` bytes.
bool Collect(Bytes& value, uint64_t size, ConstByteSpan& input) {
  if (value.size() < size)
    Append(value, Take(input, size - value.size()));
  return value.size() >= size;
}

std::u16string_view ExtractDataStreamName(std::u16string_view fullName) {
  if (fullName.empty())
    return {};
  const size_t end = fullName.find(u':', 1);
  if (fullName.front() != u':' || end == fullName.npos ||
      fullName.substr(end) != kDataStreamSuffix) {
    ThrowCorrupted();
  }
  return fullName.substr(1, end - 1);
}

// Fills one data stream of the object.
class StreamWriter {
 public:
  // Creates the stream when the object lacks it.
  StreamWriter(NTFSFileObject& object, std::u16string_view name)
      : object_(object), stream_(object.Record(), AttributeType::Data, name) {
    if (name.empty() && object.Record().IsDirectory())
      ThrowCorrupted();
    object.Record().FindOrAddAttribute(AttributeType::Data, name);
    // Refused before the old content is lost, not at the first write.
    if (stream_.Flags() & kAttributeEncrypted)
      throw MakeError(FileError::NotSupported);
  }

  void Empty() { object_.ResizeStream(stream_, 0); }

  void MoveTo(uint64_t position) {
    position_ = position;
    if (position > stream_.Size())
      object_.ResizeStream(stream_, position);
  }

  void Write(ConstByteSpan data) {
    if (data.empty())
      return;
    uint64_t done = 0;
    WriteAttributeData(stream_, position_, data, done);
    position_ += done;
    if (stream_.Name().empty())
      object_.UpdateSizes(/*modified=*/true);
    if (done < data.size())
      throw MakeError(FileError::DiskFull);
  }

 private:
  NTFSFileObject& object_;
  const Attribute stream_;
  uint64_t position_ = 0;
};

// Parses the Win32 backup format: sub-streams of a header, a name and data.
class RestoreWinStreams {
 public:
  RestoreWinStreams(NTFSFileObject& object, uint32_t flags) : object_(object), flags_(flags) {}

  void Process(ConstByteSpan input) {
    while (!input.empty()) {
      if (!dataLeft_ && !ReadHeaderAndName(input))
        return;
      const ConstByteSpan data = Take(input, *dataLeft_);
      *dataLeft_ -= data.size();
      ProcessData(data);
      if (*dataLeft_ == 0)
        FinishStream();
    }
  }

  bool IsBetweenStreams() const { return head_.empty(); }

 private:
  const NtStreamHeader& Header() const { return ByteView(head_).At<NtStreamHeader>(); }

  bool ReadHeaderAndName(ConstByteSpan& input) {
    if (!Collect(head_, sizeof(NtStreamHeader), input))
      return false;
    if (Header().nameSize > kMaxStreamNameSize || Header().dataSize < 0)
      ThrowCorrupted();
    if (!Collect(head_, sizeof(NtStreamHeader) + Header().nameSize, input))
      return false;
    dataLeft_ = static_cast<uint64_t>(Header().dataSize);
    BeginStream(
        ByteView(head_).ReadUtf16(sizeof(NtStreamHeader), Header().nameSize / sizeof(char16_t)));
    return true;
  }

  // The most that a sub-stream may hold if it is gathered and applied whole; none if it is not.
  std::optional<uint64_t> ValueLimit() const {
    if (Header().id == NtStreamId::kReparseData)
      return kMaxReparseSize;
    if (Header().id == NtStreamId::kSecurity && (flags_ & RestoreFlag::kNoSecurity) == 0) {
      return kMaxSecurityDescriptorSize;
    }
    return std::nullopt;
  }

  bool IsPlainData() const {
    return Header().id == NtStreamId::kData || Header().id == NtStreamId::kAlternateData;
  }

  void BeginStream(std::u16string_view name) {
    if (IsPlainData()) {
      writer_.emplace(object_, ExtractDataStreamName(name));
      writer_->Empty();
    } else if (Header().id == NtStreamId::kSparseBlock) {
      if (*dataLeft_ < sizeof(le64))
        ThrowCorrupted();
      // A block without a name belongs to the data stream before it.
      if (!writer_ || !name.empty())
        writer_.emplace(object_, ExtractDataStreamName(name));
    } else if (*dataLeft_ > ValueLimit().value_or(UINT64_MAX)) {
      ThrowCorrupted();
    }
  }

  void ProcessData(ConstByteSpan data) {
    if (IsPlainData()) {
      writer_->Write(data);
    } else if (Header().id == NtStreamId::kSparseBlock) {
      if (value_.size() < sizeof(le64) && Collect(value_, sizeof(le64), data)) {
        writer_->MoveTo(ByteView(value_).Read<le64>());
      }
      writer_->Write(data);
    } else if (ValueLimit()) {
      Append(value_, data);
    }
  }

  void FinishStream() {
    if (Header().id == NtStreamId::kSecurity && ValueLimit()) {
      object_.SetSecurityDescriptor(value_);
    } else if (Header().id == NtStreamId::kReparseData &&
               object_.GetVolume().Extend().HasReparsePointIndex()) {
      object_.SetReparsePoint(value_);
    }
    head_.clear();
    value_.clear();
    dataLeft_.reset();
  }

  NTFSFileObject& object_;
  const uint32_t flags_;
  Bytes head_;                        // The header and the name, as far as they have arrived.
  std::optional<uint64_t> dataLeft_;  // None until they are complete.
  Bytes value_;                       // A descriptor, reparse data or a sparse block's offset.
  std::optional<StreamWriter> writer_;
};

class RestoreObject final : public FileSystemDriver::RestoreObject {
 public:
  RestoreObject(const NTFSFileObject& object, uint32_t flags)
      : object_(object), flags_(flags), winStreams_(object_, flags) {}

  // Streams of other kinds, and bytes beyond a value's end, are dropped.
  void Process(uint8_t streamKind, ConstByteSpan data) override {
    switch (BackupStreamKind{streamKind}) {
      case BackupStreamKind::Attributes:
        return RestoreAttributes(data);
      case BackupStreamKind::Times:
        return RestoreFileTimes(data);
      case BackupStreamKind::NtStream:
        return winStreams_.Process(data);
      case BackupStreamKind::PlainContent:
        return RestorePlainContent(data);
      case BackupStreamKind::RawEncrypted:
        throw MakeError(FileError::Decipher);
      default:
        return;
    }
  }

  // A backup that was cut short must not pass for a shorter file.
  void Finish() override {
    if (!winStreams_.IsBetweenStreams())
      ThrowCorrupted();
  }

 private:
  void RestoreAttributes(ConstByteSpan data) {
    if (Collect(attributes_, sizeof(le32), data)) {
      object_.SetDOSAttributes(ByteView(attributes_).Read<le32>());
    }
  }

  void RestoreFileTimes(ConstByteSpan data) {
    if (!Collect(times_, sizeof(BackupTimes), data) || (flags_ & RestoreFlag::kNoTimes))
      return;
    const auto& times = ByteView(times_).At<BackupTimes>();
    object_.SetTimes({.creationTime = MsToNtTime(times.creation),
                      .modificationTime = MsToNtTime(times.modification)});
  }

  void RestorePlainContent(ConstByteSpan data) {
    if (object_.Record().IsDirectory())
      return;
    if (!content_)
      content_.emplace(object_, u"").Empty();
    content_->Write(data);
  }

  NTFSFileObject object_;
  const uint32_t flags_;
  Bytes attributes_;
  Bytes times_;
  RestoreWinStreams winStreams_;
  std::optional<StreamWriter> content_;
};

}  // namespace

std::unique_ptr<FileSystemDriver::RestoreObject> CreateRestoreObject(NTFSFileObject& object,
                                                                     uint32_t flags) {
  if ((flags & RestoreFlag::kNoTimes) == 0)
    object.StopUpdatingTimes();
  return std::make_unique<RestoreObject>(object, flags);
}

}  // namespace ntfs
