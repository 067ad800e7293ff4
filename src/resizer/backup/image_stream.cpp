#include "resizer/backup/image_stream.h"

#include <algorithm>
#include <utility>

#include "common/arithmetic.h"

namespace resizer {

void ImageStream::SetSize(const ChunkGeometry& geometry, uint64_t sectorCount) {
  if (sectorCount == 0 ||
      !RangeFits(geometry.firstSectorOffset, sectorCount, INT64_MAX / geometry.sectorSize)) {
    throw CorruptImage();
  }
  blockSize_ = geometry.sectorSize;
  lastSector_ = sectorCount - 1;
}

ByteSpan ImageStream::CheckRead(uint64_t firstSector, void* buffer, uint32_t count) const {
  if (firstSector > lastSector_) {
    throw InternalError("start sector is outside input stream");
  }
  if (count > GetSectorCount() - firstSector) {
    throw InternalError("end sector is outside input stream");
  }
  if (buffer == nullptr) {
    return {};
  }
  return {static_cast<uint8_t*>(buffer), size_t{count} * blockSize_};
}

DecodedChunk::DecodedChunk(const ChunkGeometry& geometry, DedupSource* source)
    : geometry_(geometry),
      source_(source),
      decompressor_(CreateDecompressor(geometry.compression)) {
  if (geometry.dedupMode != DedupMode::None && source == nullptr) {
    throw DedupInvalid();
  }
}

ByteSpan DecodedChunk::Reserve(uint64_t size) {
  if (bytes_.size() < size) {
    bytes_.resize(size);
  }
  return ByteSpan(bytes_).first(size);
}

void DecodedChunk::Decode(ConstByteSpan stored) {
  const size_t bitmapBytes = geometry_.BitmapBytes();
  const ByteSpan chunk = Reserve(bitmapBytes + geometry_.DataBytes(stored));
  std::ranges::copy(stored.first(bitmapBytes), chunk.begin());
  Undedup(chunk.subspan(bitmapBytes), stored.subspan(bitmapBytes), *decompressor_,
          geometry_.dedupMode, source_);
}

void DecodedChunk::Fetch(const BlockDigest& digest, uint32_t size) {
  const size_t bitmapBytes = geometry_.BitmapBytes();
  if (size < bitmapBytes || size - bitmapBytes > geometry_.ChunkBytes()) {
    throw CorruptImage();
  }
  const ByteSpan chunk = Reserve(size);
  const BlockReference reference = {digest, chunk.data(), size};
  source_->FetchBlocks({&reference, 1});
  if (size != bitmapBytes + geometry_.DataBytes(chunk)) {
    throw CorruptImage();
  }
}

void DecodedChunk::MakeEmpty() {
  std::ranges::fill(Reserve(geometry_.BitmapBytes()), 0);
}

void DecodedChunk::Read(uint64_t offset, ByteSpan output) const {
  const uint64_t blockBytes = geometry_.BlockBytes();
  uint64_t block = offset / blockBytes;
  uint64_t skipped = offset % blockBytes;
  uint64_t dataOffset = geometry_.BitmapBytes() + CountBits(bytes_, 0, block) * blockBytes;
  for (; !output.empty(); ++block, skipped = 0) {
    const size_t size = std::min<uint64_t>(output.size(), blockBytes - skipped);
    if (TestBit(bytes_, block)) {
      std::copy_n(bytes_.data() + dataOffset + skipped, size, output.data());
      dataOffset += blockBytes;
    } else {
      std::fill_n(output.data(), size, 0);
    }
    output = output.subspan(size);
  }
}

namespace {

constexpr uint64_t kMaxGap = 0x10000;  // Reading through a gap this short beats seeking.
constexpr uint64_t kMinReadSize = 0x400000;

using Chunks = std::span<const ChunkEntry>;

void CheckOrder(Chunks chunks) {
  for (size_t i = 1; i < chunks.size(); ++i) {
    const Region previous = chunks[i - 1].Location();
    if (chunks[i].offset < previous.position) {
      throw InternalError("chunks are not sorted");
    }
    if (chunks[i].offset < previous.End() && chunks[i].Location() != previous) {
      throw CorruptImage();
    }
  }
}

// Removes and returns the first chunk and those that follow while `belongs` accepts them.
template <typename Predicate>
Chunks TakeWhile(Chunks& chunks, Predicate belongs) {
  size_t count = 1;
  while (count < chunks.size() && belongs(chunks[count - 1], chunks[count])) {
    ++count;
  }
  return std::exchange(chunks, chunks.subspan(count)).first(count);
}

}  // namespace

void ReadSortedChunks(Chunks chunks, ri_file& archive, const CancelFlag* cancel,
                      const std::function<void(const ChunkEntry&, ConstByteSpan)>& deliver) {
  CheckOrder(chunks);
  Bytes buffer;
  std::vector<ChunkEntry> batch;
  while (!chunks.empty()) {
    Chunks group = TakeWhile(chunks, [](const ChunkEntry& previous, const ChunkEntry& next) {
      return next.offset <= previous.Location().End() + kMaxGap;
    });
    uint64_t start = group.front().offset;
    AdviseSequentialRead(archive, {start, group.back().Location().End() - start});
    while (!group.empty()) {
      const Chunks taken =
          TakeWhile(group, [&](const ChunkEntry& previous, const ChunkEntry& next) {
            return next.offset == previous.offset || next.Location().End() - start <= kMinReadSize;
          });
      const uint64_t size = taken.back().Location().End() - start;
      if (buffer.size() < size) {
        buffer.resize(size);
      }
      ReadExactly(archive, start, ByteSpan(buffer).first(size));
      batch.assign(taken.begin(), taken.end());
      std::ranges::sort(batch, {}, &ChunkEntry::position);
      for (const ChunkEntry& chunk : batch) {
        ThrowIfCanceled(cancel);
        deliver(chunk, ConstByteSpan(buffer).subspan(chunk.offset - start, chunk.size));
      }
      start += size;
    }
  }
}

}  // namespace resizer
