#include "resizer/backup/disk_stream.h"

#include <algorithm>

#include "common/byte_view.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/stated_sizes.h"

namespace resizer {
namespace {

// Holds one chunk of sector records at a time.
class DiskInputStreamBase {
 public:
  DiskInputStreamBase(ri_file& archive, Region location)
      : archive_(archive),
        map_(DiskChunkMap::Load(archive, location)),
        decompressor_(CreateDecompressor(map_.compression)) {}

  const DiskChunkMap& Map() const { return map_; }

  void LoadChunk(size_t index) {
    if (current_ == index) {
      return;
    }
    current_.reset();
    records_.resize(map_.RecordBytes() * map_.sectorsPerChunk);
    const size_t size =
        decompressor_->Process(ReadRegion(archive_, map_.entries[index].Location()), records_);
    if (size % map_.RecordBytes() != 0) {
      throw InternalError("invalid uncompressed chunk size in disk stream");
    }
    recordCount_ = size / map_.RecordBytes();
    current_ = index;
  }

  size_t RecordCount() const { return recordCount_; }
  uint64_t SectorOf(size_t record) const {
    const uint32_t low = ByteView(records_).Read<SectorRecordHeader>(record * map_.RecordBytes());
    return (map_.entries[*current_].position & ~uint64_t{UINT32_MAX}) | low;
  }
  void CopySector(size_t record, uint8_t* output) const {
    std::copy_n(&records_[record * map_.RecordBytes() + sizeof(SectorRecordHeader)],
                map_.sectorSize, output);
  }

 private:
  ri_file& archive_;
  const DiskChunkMap map_;
  const std::unique_ptr<Compressor> decompressor_;
  std::optional<size_t> current_;
  Bytes records_;
  size_t recordCount_ = 0;
};

class DiskInputStream final : public Fdisk::SimpleDisk {
 public:
  DiskInputStream(ri_file& archive, std::shared_ptr<ImageLock> lock, const HardDiskItem& disk)
      : SimpleDisk(0, disk.description.lastSector, disk.description.geometry),
        lock_(std::move(lock)),
        chunks_(archive, disk.map) {
    CheckStatedSizes(disk, chunks_.Map());
    blockSize_ = chunks_.Map().sectorSize;
  }

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override {
    return CatchErrors([&] {
      const ImageLock::Guard guard = lock_->Enter();
      if (operation != Fdisk::IoOperation::Read) {
        throw InternalError("attempt to write to DiskInputStream");
      }
      for (size_t done = 0; buffer != nullptr && done < count;) {
        done += ReadRun(firstSector + done, count - done,
                        static_cast<uint8_t*>(buffer) + done * blockSize_);
      }
    });
  }

 private:
  // Copies the sectors that one chunk has in a row, at least one.
  size_t ReadRun(uint64_t sector, size_t most, uint8_t* output) {
    const std::vector<ChunkEntry>& entries = chunks_.Map().entries;
    const auto after = std::ranges::upper_bound(entries, sector, {}, &ChunkEntry::position);
    if (after == entries.begin() || after[-1].position >> 32 != sector >> 32) {
      throw SectorNotStored();
    }
    chunks_.LoadChunk(after - entries.begin() - 1);
    size_t record = 0;
    while (record < chunks_.RecordCount() && chunks_.SectorOf(record) < sector) {
      ++record;
    }
    size_t done = 0;
    while (done < most && record < chunks_.RecordCount() &&
           chunks_.SectorOf(record) == sector + done) {
      chunks_.CopySector(record++, output + done++ * blockSize_);
    }
    if (done == 0) {
      throw SectorNotStored();
    }
    return done;
  }

  const std::shared_ptr<ImageLock> lock_;
  DiskInputStreamBase chunks_;
};

}  // namespace

std::unique_ptr<Fdisk::SimpleDisk> OpenDiskStream(ri_file& archive, std::shared_ptr<ImageLock> lock,
                                                  const HardDiskItem& disk) {
  return std::make_unique<DiskInputStream>(archive, std::move(lock), disk);
}

void CopyDiskSectors(ri_file& archive, const HardDiskItem& disk, Fdisk::SimpleDisk& target,
                     const CancelFlag* cancel, Progress& progress) {
  DiskInputStreamBase chunks(archive, disk.map);
  const DiskChunkMap& map = chunks.Map();
  CheckStatedSizes(disk, map);
  if (target.GetBlockSize() != map.sectorSize) {
    throw SectorSizeMismatch();
  }
  progress.Start(disk.description.sectorsBackedUp, map.sectorSize);
  AlignedBuffer run(size_t{map.sectorSize} * map.sectorsPerChunk, map.sectorSize);
  for (size_t index = 0; index < map.entries.size(); ++index) {
    chunks.LoadChunk(index);
    for (size_t record = 0; record < chunks.RecordCount();) {
      const uint64_t first = chunks.SectorOf(record);
      uint32_t count = 0;
      while (record < chunks.RecordCount() && chunks.SectorOf(record) == first + count) {
        chunks.CopySector(record++, run.data() + size_t{count++} * map.sectorSize);
      }
      if (Common::Error error = target.IoOp(Fdisk::IoOperation::Write, first, run.data(), count)) {
        throw MakeError(ResizerError::WriteError, error);
      }
      ThrowIfCanceled(cancel);
    }
    progress.Advance(chunks.RecordCount());
  }
}

}  // namespace resizer
