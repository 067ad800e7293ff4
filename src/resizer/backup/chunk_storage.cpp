#include "resizer/backup/chunk_storage.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace resizer {
namespace {

class StorageReader final : public SequentialImageStreamBase {
 public:
  StorageReader(ChunkMapInfo map, const WriteRequest& area)
      : SequentialImageStreamBase(std::move(map), nullptr), area_(area) {}

 private:
  ConstByteSpan ReadArchive(uint64_t offset, uint32_t size) override {
    const uint32_t sectorSize = area_.sectorSize;
    const size_t skipped = offset % sectorSize;
    const size_t needed = AlignUp(skipped + size, sectorSize);
    if (sectors_.size() < needed) {
      sectors_ = AlignedBuffer(needed, sectorSize);
    }
    const ByteSpan sectors = {sectors_.data(), needed};
    const Common::Error error =
        area_.drive->ReadSectors(area_.startSector + offset / sectorSize, sectors);
    if (error) {
      throw MakeError(ResizerError::ReadError, error);
    }
    return sectors.subspan(skipped, size);
  }

  const WriteRequest area_;
  AlignedBuffer sectors_;
};

}  // namespace

ChunkStorage::ChunkStorage(const WriteRequest& partition, uint64_t bound)
    : area_(partition), map_{partition, {}} {
  area_.startSector += bound;
  area_.sectorCount -= bound;
  area_.sectorsPerBlock = static_cast<uint32_t>(partition.SectorsPerChunk());
  area_.blocksPerChunk = 1;
  area_.firstSectorOffset = static_cast<uint32_t>(area_.startSector % area_.sectorsPerBlock);
  BeginRecord();
}

void ChunkStorage::BeginRecord() {
  const uint64_t position = uint64_t{area_.firstSectorOffset} * area_.sectorSize + size_;
  constexpr std::array<uint8_t, 1> kOneUsedBlock = {1};
  staging_ = std::make_unique<WriteRecord>(area_, position / area_.BlockBytes(), kOneUsedBlock);
  stagingFill_ = position % area_.BlockBytes();
}

void ChunkStorage::Add(uint64_t firstBlock, ConstByteSpan chunk, RestoreQueue& queue) {
  if (DivideRoundingUp(size_ + chunk.size(), area_.sectorSize) > area_.sectorCount) {
    throw InternalError("chunk storage overflowed");
  }
  map_.entries.push_back({size_, static_cast<uint32_t>(chunk.size()), firstBlock});
  while (!chunk.empty()) {
    const size_t size = std::min(chunk.size(), staging_->data.size() - stagingFill_);
    std::ranges::copy(chunk.first(size), &staging_->data[stagingFill_]);
    chunk = chunk.subspan(size);
    size_ += size;
    stagingFill_ += size;
    if (stagingFill_ == staging_->data.size()) {
      queue.PostWrite(std::move(staging_));
      BeginRecord();
    }
  }
}

void ChunkStorage::Finish(RestoreQueue& queue) {
  queue.PostWrite(std::move(staging_));
  std::ranges::sort(map_.entries, {}, &ChunkEntry::position);
}

std::unique_ptr<SequentialImageStreamBase> ChunkStorage::OpenReader() const {
  return std::make_unique<StorageReader>(map_, area_);
}

}  // namespace resizer
