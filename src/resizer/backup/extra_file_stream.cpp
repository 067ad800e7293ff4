#include "resizer/backup/extra_file_stream.h"

#include <algorithm>

#include "resizer/backup/archive_access.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/stated_sizes.h"

namespace resizer {
namespace {

class EmptyFile final : public ri_file {
 public:
  void Read(ByteSpan /*buffer*/, uint64_t& done) override { done = 0; }
  uint64_t Seek(int64_t /*position*/) override { return 0; }
  uint64_t SeekRel(int64_t /*delta*/) override { return 0; }
  uint64_t SeekEnd(int64_t /*delta*/) override { return 0; }
};

class ExtraFileInputStream final : public ri_file {
 public:
  ExtraFileInputStream(ri_file& archive, std::shared_ptr<ImageLock> lock, const ExtraFileItem& file)
      : archive_(archive),
        lock_(std::move(lock)),
        map_(ExtraFileChunkMap::Load(archive, file.map)),
        decompressor_(CreateDecompressor(map_.compression)),
        size_(file.description.size) {
    CheckStatedSizes(file, map_);
  }

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    if (HasError() || buffer.empty() || position_ > INT64_MAX) {
      return;
    }
    Fail(CatchErrors([&] {
      const ImageLock::Guard guard = lock_->Enter();
      while (done < buffer.size() && position_ < size_) {
        const ConstByteSpan available = BytesAtPosition();
        const size_t size = std::min({available.size(), buffer.size() - done, size_ - position_});
        if (size == 0) {
          break;
        }
        CopyBytes(buffer.subspan(done), available.first(size));
        done += size;
        position_ += size;
      }
    }));
  }

  uint64_t Size() override {
    return Guard([&] { return size_; });
  }
  uint64_t Seek(int64_t position) override { return MoveTo(0, position); }
  uint64_t SeekRel(int64_t delta) override { return MoveTo(position_, delta); }
  uint64_t SeekEnd(int64_t delta) override { return MoveTo(size_, delta); }

 private:
  uint64_t MoveTo(uint64_t origin, int64_t delta) {
    return Guard([&] { return position_ = origin + static_cast<uint64_t>(delta); });
  }

  // Up to the end of their chunk. Every chunk holds a whole chunk's bytes, the last one the rest of
  // the file, so a shorter one is damage, not the end of the file.
  ConstByteSpan BytesAtPosition() {
    const uint64_t index = position_ / map_.chunkSize;
    if (index >= map_.entries.size()) {
      return {};
    }
    if (current_ != index) {
      current_.reset();
      const Region stored = map_.entries[index].Location();
      if (stored.size > decompressor_->MaxOutputSize(map_.chunkSize)) {
        throw CorruptImage();
      }
      chunk_.resize(map_.chunkSize);
      chunk_.resize(decompressor_->Process(ReadRegion(archive_, stored), chunk_));
      if (chunk_.size() != std::min<uint64_t>(map_.chunkSize, size_ - index * map_.chunkSize)) {
        throw CorruptImage();
      }
      current_ = index;
    }
    return ConstByteSpan(chunk_).subspan(std::min(position_ % map_.chunkSize, chunk_.size()));
  }

  ri_file& archive_;
  const std::shared_ptr<ImageLock> lock_;
  const ExtraFileChunkMap map_;
  const std::unique_ptr<Compressor> decompressor_;
  const uint64_t size_;
  uint64_t position_ = 0;  // Wraps around when it is moved before the start.
  std::optional<uint64_t> current_;
  Bytes chunk_;
};

}  // namespace

std::unique_ptr<ri_file> OpenExtraFileStream(ri_file& archive, std::shared_ptr<ImageLock> lock,
                                             const ExtraFileItem& file) {
  if (file.description.size == 0 && file.map.Empty()) {
    return std::make_unique<EmptyFile>();
  }
  return std::make_unique<ExtraFileInputStream>(archive, std::move(lock), file);
}

}  // namespace resizer
