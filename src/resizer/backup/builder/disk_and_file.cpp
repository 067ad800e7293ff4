#include "resizer/backup/builder/disk_and_file.h"

#include <algorithm>

#include "resizer/backup/archive_access.h"

namespace resizer {
namespace {

constexpr uint64_t kSectorsPerRead = 63;
constexpr uint64_t kMaxDiskChunks = 0x6666666;  // Their entry table takes 2 GiB.

ChunkEntry WriteChunk(const BuildContext& context, Compressor& compressor, ConstByteSpan data,
                      DataType type) {
  const Region place = context.stream.Write(compressor.Process(data), type);
  context.stream.WritePadding();
  return {place.position, static_cast<uint32_t>(place.size)};
}

Fdisk::SectorRegions MergeRanges(std::vector<Fdisk::SectorRegion> ranges) {
  std::ranges::sort(ranges, {}, &Fdisk::SectorRegion::first);
  Fdisk::SectorRegions merged;
  for (const Fdisk::SectorRegion& range : ranges) {
    if (range.count == 0) {
      continue;
    }
    if (merged.empty() || range.first > merged.back().End()) {
      merged.push_back(range);
    } else {
      merged.back().count = std::max(merged.back().End(), range.End()) - merged.back().first;
    }
  }
  return merged;
}

// Takes sectors in ascending order.
class DiskOutputStream {
 public:
  DiskOutputStream(const BuildContext& context, uint32_t sectorSize, uint64_t ranges,
                   uint64_t sectors)
      : context_(context),
        map_{sectorSize, std::max(1U, context.parameters.chunkSize / sectorSize),
             context.parameters.compression},
        compressor_(context.MakeCompressor(map_.compression)) {
    // A range may need two chunks that are not full.
    while (ranges * 2 + sectors / map_.sectorsPerChunk > kMaxDiskChunks) {
      map_.sectorsPerChunk *= 2;
      if (uint64_t{map_.sectorsPerChunk} * sectorSize > kMaxChunkBytes) {
        throw InternalError("too many sectors");
      }
    }
  }

  void Write(uint64_t sector, ConstByteSpan data) {
    for (; !data.empty(); data = data.subspan(map_.sectorSize), ++sector) {
      if (records_.size() == map_.sectorsPerChunk * map_.RecordBytes() ||
          sector >> 32 != firstSector_ >> 32) {
        CloseChunk();
      }
      if (records_.empty()) {
        firstSector_ = sector;
      }
      Append(records_, AsBytes(SectorRecordHeader(static_cast<uint32_t>(sector))));
      Append(records_, data.first(map_.sectorSize));
    }
  }

  Region WriteMap() {
    CloseChunk();
    return context_.Write(map_.Encode(*compressor_), DataType::ImageList);
  }

 private:
  void CloseChunk() {
    if (!records_.empty()) {
      map_.entries.push_back(WriteChunk(context_, *compressor_, records_, DataType::ImageList));
      map_.entries.back().position = firstSector_;
      records_.clear();
    }
  }

  const BuildContext& context_;
  DiskChunkMap map_;
  const std::unique_ptr<Compressor> compressor_;
  Bytes records_;  // Of the open chunk.
  uint64_t firstSector_ = 0;
};

// Short only at the end of the file, which a single short read does not prove.
size_t ReadChunk(i_file& source, ByteSpan buffer) {
  size_t size = 0;
  for (uint64_t done = 1; done != 0 && size < buffer.size(); size += done) {
    source.Read(buffer.subspan(size), done);
    ThrowIfFailed(source, ResizerError::ReadError);
  }
  return size;
}

}  // namespace

void DoBackupHardDisk(BuildContext& context, const HardDiskAdditions& source, HardDiskItem& item) {
  item.map = {};
  item.description.sectorsBackedUp = 0;
  if (source.ranges.empty()) {
    return;
  }
  context.Announce(BackupStage::HardDisk, source.id);
  const uint32_t sectorSize = item.description.sectorSize;
  if (sectorSize != source.disk->GetBlockSize()) {
    throw InternalError("sector size does not match in BackupHardDisk");
  }
  const Fdisk::SectorRegions ranges = MergeRanges(source.ranges);
  uint64_t total = 0;
  for (const Fdisk::SectorRegion& range : ranges) {
    total += range.count;
  }

  StreamProgress progress(context.stream, context.sink, &context.progressCounter);
  progress.Start(total, sectorSize);
  DiskOutputStream output(context, sectorSize, ranges.size(), total);
  AlignedBuffer buffer(kSectorsPerRead * sectorSize);
  for (const Fdisk::SectorRegion& range : ranges) {
    for (uint64_t done = 0; done < range.count; done += kSectorsPerRead) {
      const uint64_t count = std::min(kSectorsPerRead, range.count - done);
      const ByteSpan sectors = buffer.Span().first(count * sectorSize);
      if (const Common::Error error = source.disk->ReadSectors(range.first + done, sectors)) {
        throw ReadError(error);
      }
      output.Write(range.first + done, sectors);
      progress.Advance(count);
      ThrowIfCanceled(context.cancel);
    }
  }
  item.map = output.WriteMap();
  item.description.sectorsBackedUp = total;
}

void DoBackupExtraFile(BuildContext& context, i_file& source, ExtraFileItem& item) {
  ExtraFileChunkMap map = {context.parameters.chunkSize, context.parameters.compression};
  const std::unique_ptr<Compressor> compressor = context.MakeCompressor(map.compression);
  Bytes buffer(map.chunkSize);
  uint64_t total = 0;
  for (size_t size = buffer.size(); size == buffer.size();) {
    size = ReadChunk(source, buffer);
    if (size == 0) {
      break;
    }
    map.entries.push_back(
        WriteChunk(context, *compressor, ConstByteSpan(buffer).first(size), DataType::Metadata));
    total += size;
    context.progressCounter += size;
    ThrowIfCanceled(context.cancel);
  }
  item.description.size = total;
  item.map = total != 0 ? context.Write(map.Encode(*compressor), DataType::ImageList) : Region();
}

}  // namespace resizer
