#include "file/windows/backup_compare.h"

#include <algorithm>
#include <deque>

#include "common/byte_view.h"
#include "file/windows/api_error.h"
#include "file/windows/backup_reader.h"
#include "file/windows/win32_file.h"

namespace {

// The incoming backup stream. It cannot be rewound, so its start is kept for a second pass.
// Failures are thrown.
class ReferenceStream {
 public:
  explicit ReferenceStream(i_file& source) : source_(source) {}

  // Fewer bytes than asked only at the end.
  Bytes Read(size_t size) {
    if (!withoutSecurity_) {
      return ReadRaw(size);
    }
    Bytes bytes;
    while (bytes.size() < size && (leftInSubStream_ > 0 || EnterSubStream())) {
      const Bytes piece = ReadExactly(std::min<uint64_t>(size - bytes.size(), leftInSubStream_));
      Append(bytes, piece);
      leftInSubStream_ -= piece.size();
    }
    return bytes;
  }

  // Gives up the second pass.
  void Forget() {
    keeping_ = false;
    kept_.clear();
  }

  bool CanRestart() const { return keeping_; }

  void RestartWithoutSecurity() {
    Unread(kept_);
    Forget();
    withoutSecurity_ = true;
  }

 private:
  // Moves to the header of the next sub-stream that is not security data; false at the end.
  bool EnterSubStream() {
    for (;;) {
      const Bytes bytes = ReadRaw(sizeof(NtStreamHeader));
      if (bytes.empty()) {
        return false;
      }
      Unread(bytes);
      const auto header = ByteView(bytes).Read<NtStreamHeader>(0);
      if (header.dataSize < 0) {
        throw MakeError(FileError::Corrupted);
      }
      leftInSubStream_ = sizeof(header) + header.nameSize + header.dataSize;
      if (header.id != NtStreamId::kSecurity) {
        return true;
      }
      while (leftInSubStream_ > 0) {
        leftInSubStream_ -=
            ReadExactly(std::min<uint64_t>(leftInSubStream_, kBackupBlockSize)).size();
      }
    }
  }

  Bytes ReadExactly(size_t size) {
    Bytes bytes = ReadRaw(size);
    if (bytes.size() != size) {
      throw MakeError(FileError::Corrupted);
    }
    return bytes;
  }

  Bytes ReadRaw(size_t size) {
    const size_t replayed = std::min(size, unread_.size());
    Bytes bytes(unread_.begin(), unread_.begin() + replayed);
    unread_.erase(unread_.begin(), unread_.begin() + replayed);
    bytes.resize(size);
    uint64_t read = 0;
    if (replayed < size) {
      source_.Read(ByteSpan(bytes).subspan(replayed), read);
    }
    if (!source_.GetError().Is(FileError::EndOfFile)) {
      source_.ThrowIfError();
    }
    bytes.resize(replayed + read);
    if (keeping_) {
      Append(kept_, bytes);
    }
    return bytes;
  }

  void Unread(const Bytes& bytes) { unread_.insert(unread_.begin(), bytes.begin(), bytes.end()); }

  i_file& source_;
  Bytes kept_;
  std::deque<uint8_t> unread_;
  uint64_t leftInSubStream_ = 0;
  bool keeping_ = true;
  bool withoutSecurity_ = false;
};

// Stores FileError::Canceled at the first block that the reference does not have next.
class BackupStreamsComparator final : public file_backup_stream {
 public:
  explicit BackupStreamsComparator(ReferenceStream& reference) : reference_(reference) {}

  void Write(std::unique_ptr<raw_data> block) override {
    if (block->size == 0) {
      return;
    }
    Guard([&] {
      if (++blocks_ > 1) {
        reference_.Forget();
      }
      equal_ = std::ranges::equal(reference_.Read(block->size), block->Data());
      if (!equal_) {
        throw MakeError(FileError::Canceled);
      }
    });
  }

  bool IsEqual() const { return equal_; }

 private:
  ReferenceStream& reference_;
  uint32_t blocks_ = 0;
  bool equal_ = true;
};

// Throws for any failure that is not a difference.
bool StreamsAreEqual(HANDLE file, ReferenceStream& reference, BackupContext& context,
                     bool processSecurity) {
  BackupStreamsComparator comparator(reference);
  const Common::Error error =
      CaptureError([&] { DoBackupRead(file, comparator, context, processSecurity); });
  if (!comparator.IsEqual()) {
    return false;
  }
  ThrowIfFailed(error);
  return reference.Read(1).empty();
}

}  // namespace

bool CompareBackupStreams(i_file& stream, const std::u16string& path) try {
  FileHandle file(path);
  if (!file.init(GENERIC_READ, OPEN_EXISTING, kOpenEntryItself, FILE_SHARE_READ)) {
    return false;
  }
  BackupContext context(nullptr, path, BackupContext::Mode::Backup);
  ReferenceStream reference(stream);
  if (StreamsAreEqual(file.Get(), reference, context, /*processSecurity=*/true)) {
    return true;
  }
  if (!reference.CanRestart()) {
    return false;
  }
  // A fresh handle, because the first pass has moved the position of this one.
  reference.RestartWithoutSecurity();
  return file.init(GENERIC_READ, OPEN_EXISTING, kOpenEntryItself, FILE_SHARE_READ) &&
         StreamsAreEqual(file.Get(), reference, context, /*processSecurity=*/false);
} catch (const Common::Error&) {
  return false;
}
