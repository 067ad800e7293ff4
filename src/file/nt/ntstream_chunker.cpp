#include "file/nt/ntstream_chunker.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace {

constexpr int64_t kSparseOffsetSize = sizeof(le64);

// Holds back blocks that are meant for a final consumer.
class InMemoryNtStream final : public file_backup_stream {
 public:
  explicit InMemoryNtStream(file_backup_stream* consumer) : consumer_(consumer) {}

  std::unique_ptr<raw_data> Create(uint64_t size, uint64_t alignment) override {
    return consumer_->Create(size, alignment);
  }
  void Write(std::unique_ptr<raw_data> block) override { blocks_.push_back(std::move(block)); }

  std::deque<std::unique_ptr<raw_data>> TakeBlocks() { return std::exchange(blocks_, {}); }

 private:
  file_backup_stream* consumer_;
  std::deque<std::unique_ptr<raw_data>> blocks_;
};

struct SubStream {
  NtStreamHeader header;
  int64_t nameEnd;  // A sparse block's offset counts as name: the source cannot seek over either.
  int64_t end;
};

class Chunker {
 public:
  Chunker(file_backup_stream* dataTarget, file_backup_stream* otherTarget, ri_file& source,
          ChunkNTBackupStreamCallback* callback, int64_t& resumePosition)
      : dataTarget_(dataTarget),
        otherTarget_(otherTarget),
        objectIds_(otherTarget),
        source_(source),
        callback_(callback),
        delivered_(resumePosition) {}

  void Run() {
    while (const auto stream = ReadStreamHeader()) {
      const uint32_t id = stream->header.id;
      const bool isData = id == NtStreamId::kData || id == NtStreamId::kSparseBlock;
      file_backup_stream* target = isData ? dataTarget_ : otherTarget_;
      if (target == nullptr) {
        SkipTo(*stream, stream->end);
      } else if (id == NtStreamId::kObjectId) {
        CollectObjectId(*stream);
      } else {
        ReadStreamData(*stream, *target);
      }
    }
    FlushObjectIds();
  }

 private:
  std::optional<SubStream> ReadStreamHeader() {
    NtStreamHeader header{};
    uint64_t done = 0;
    source_.Read(AsWritableBytes(header), done);
    CheckSource(FileError::Read);
    if (done == 0) {
      return std::nullopt;
    }
    position_ += sizeof(header);
    const int64_t dataSize = header.dataSize;
    const int64_t dataStart = position_ + header.nameSize;
    const int64_t offsetSize = header.id == NtStreamId::kSparseBlock ? kSparseOffsetSize : 0;
    if (done != sizeof(header) || dataSize < offsetSize || dataSize > kMaxPosition - dataStart) {
      throw MakeError(FileError::Corrupted);
    }
    return SubStream{header, dataStart + offsetSize, dataStart + dataSize};
  }

  void ReadStreamData(const SubStream& stream, file_backup_stream& target) {
    if (delivered_ < position_) {
      Deliver(target, MakeHeaderChunk(stream, target));
    }
    SkipTo(stream, std::min(delivered_, stream.end));
    while (position_ < stream.end) {
      Deliver(target, ReadChunk(stream, target, kBackupBlockSize));
    }
  }

  // What an earlier attempt held back went with it, so this ignores the resume position.
  void CollectObjectId(const SubStream& stream) {
    Deliver(objectIds_, MakeHeaderChunk(stream, objectIds_));
    while (position_ < stream.end) {
      const int64_t size = std::min<int64_t>(stream.end - position_, kBackupBlockSize);
      Deliver(objectIds_, ReadChunk(stream, objectIds_, size));
    }
  }

  // For the resume position, the object ids lie behind the end of the source.
  void FlushObjectIds() {
    for (auto& block : objectIds_.TakeBlocks()) {
      position_ += static_cast<int64_t>(block->size);
      if (delivered_ < position_) {
        Write(*otherTarget_, std::move(block));
        delivered_ = position_;
      }
    }
  }

  void SkipTo(const SubStream& stream, int64_t position) {
    ReadStreamName(std::min(position, stream.nameEnd));
    SkipStreamData(position);
  }

  void ReadStreamName(int64_t end) {
    std::array<uint8_t, 1024> dropped;
    while (position_ < end) {
      Read(ByteSpan(dropped).first(std::min<uint64_t>(dropped.size(), end - position_)));
    }
  }

  void SkipStreamData(int64_t end) {
    if (position_ >= end) {
      return;
    }
    const uint64_t reached = source_.SeekRel(end - position_);
    CheckSource(FileError::Seek);
    if (std::cmp_not_equal(reached, end)) {
      throw MakeError(FileError::Seek);
    }
    position_ = end;
  }

  static std::unique_ptr<raw_data> MakeHeaderChunk(const SubStream& stream,
                                                   file_backup_stream& target) {
    return CheckBlock(CreateRawData(target, AsBytes(stream.header)), target);
  }

  std::unique_ptr<raw_data> ReadChunk(const SubStream& stream, file_backup_stream& target,
                                      uint64_t blockSize) {
    auto block = CheckBlock(target.Create(blockSize), target);
    block->size = std::min<uint64_t>(block->size, stream.end - position_);
    Read(block->Data());
    return block;
  }

  // `block` ends at the current position.
  void Deliver(file_backup_stream& target, std::unique_ptr<raw_data> block) {
    const uint64_t size = block->size;
    Write(target, std::move(block));
    if (delivered_ < position_) {
      delivered_ = position_;
      if (callback_ != nullptr && !callback_->Progress(size)) {
        throw MakeError(FileError::Canceled);
      }
    }
  }

  void Read(ByteSpan buffer) {
    source_.Read(buffer);
    CheckSource(FileError::Read);
    position_ += std::ssize(buffer);
  }

  void CheckSource(FileError code, const Common::ErrorSite& site = {}) const {
    if (source_.HasError()) {
      throw MakeError(code, source_.GetError(), site);
    }
  }

  static std::unique_ptr<raw_data> CheckBlock(std::unique_ptr<raw_data> block,
                                              const file_backup_stream& target) {
    if (!block || block->size == 0 || target.HasError()) {
      throw MakeError(FileError::OutOfMemory, target.GetError());
    }
    return block;
  }

  static void Write(file_backup_stream& target, std::unique_ptr<raw_data> block) {
    target.Write(std::move(block));
    if (target.HasError()) {
      throw MakeError(FileError::Write, target.GetError());
    }
  }

  // Leaves room for any further header and name, and for the object ids.
  static constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max() / 2;

  file_backup_stream* dataTarget_;
  file_backup_stream* otherTarget_;
  InMemoryNtStream objectIds_;
  ri_file& source_;
  ChunkNTBackupStreamCallback* callback_;
  int64_t& delivered_;
  int64_t position_ = 0;
};

}  // namespace

Common::Error ChunkNTBackupStream(file_backup_stream* dataTarget, file_backup_stream* otherTarget,
                                  ri_file& source, ChunkNTBackupStreamCallback* callback,
                                  int64_t& resumePosition) {
  try {
    Chunker(dataTarget, otherTarget, source, callback, resumePosition).Run();
    return {};
  } catch (const Common::Error& error) {
    return MakeError(FileError::Read, error);
  }
}

Common::Error ChunkNTBackupStream(file_backup_stream& target, ri_file& source, uint32_t flags,
                                  ChunkNTBackupStreamCallback* callback, int64_t& resumePosition) {
  return ChunkNTBackupStream((flags & BackupFlag::kNoData) != 0 ? nullptr : &target,
                             (flags & BackupFlag::kDataOnly) != 0 ? nullptr : &target, source,
                             callback, resumePosition);
}
