/*
 * Moves bytes between memory and the volume, by offset on the volume or in a fork. The fork
 * methods turn extents into areas and hand these to Read or Write. Read splits its range by the
 * remap table and passes the pieces to ReadStored, which picks the cache or a direct read. Write
 * skips the table and makes a similar choice itself. The loops take a piece off the front until
 * nothing is left.
 */
#include "file/filesys/hfsplus/volume_io.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/file_error.h"
#include "file/filesys/buffer.h"

namespace hfsplus {
namespace {

// A buffer is one allocation block, unless that would crowd everything else out of the cache.
constexpr uint32_t kMaxBufferSize = 64 * kKiB;

// The most that is written from a buffer of our own at a time.
constexpr uint64_t kWriteStep = kMiB;

template <class Span>
Span TakeFront(Span& bytes, uint64_t limit) {
  const Span front = bytes.first(std::min<uint64_t>(limit, bytes.size()));
  bytes = bytes.subspan(front.size());
  return front;
}

}  // namespace

VolumeIo::VolumeIo(FileSystemDriver& driver, uint32_t blockSize)
    : driver_(driver), blockSize_(blockSize), bufferSize_(std::min(blockSize, kMaxBufferSize)) {}

void VolumeIo::RequireInside(uint64_t offset, uint64_t size) const {
  if (!RangeFits(offset, size, SectorCount() * SectorSize())) {
    throw MakeError(FileError::Corrupted);
  }
}

FileSystemDriver::Buffer VolumeIo::BufferAt(uint64_t offset) {
  const uint64_t first = AlignDown(offset, bufferSize_) / SectorSize();
  // The last buffer may be short: with 8 sectors to a buffer and 1003 on the volume, the one at
  // 1000 has 3.
  const uint64_t count = std::min<uint64_t>(bufferSize_ / SectorSize(), SectorCount() - first);
  return driver_.GetBuffer(first, count);
}

void VolumeIo::PrepareToWrite() {
  // The primary header's buffer serves to ask for permission; it is neither changed nor marked
  // dirty here.
  BufferAt(kVolumeHeaderDistance).PrepareToWrite();
}

void VolumeIo::Read(uint64_t offset, ByteSpan bytes, Caching caching) {
  RequireInside(offset, bytes.size());
  while (!bytes.empty()) {
    const uint64_t within = offset % SectorSize();
    // With 512-byte sectors, 1000 bytes at offset 700 start 188 bytes into sector 1 and touch 3
    // sectors. If the run covers 2 of them, this round reads 2 * 512 - 188 = 836 bytes and the
    // next starts at 1536, on a sector boundary.
    const HFSPlusReplayItem run = remapTable_.RemapLookup(
        offset / SectorSize(), DivideRoundingUp(within + bytes.size(), SectorSize()));
    const ByteSpan part = TakeFront(bytes, run.count * SectorSize() - within);
    ReadStored(run.source * SectorSize() + within, part, caching);
    offset += part.size();
  }
}

void VolumeIo::ReadStored(uint64_t offset, ByteSpan bytes, Caching caching) {
  while (!bytes.empty()) {
    const uint64_t within = offset % bufferSize_;
    // With buffers of 4096 bytes, 10000 bytes from a buffer boundary are read as 8192 directly and
    // 1808 through the cache.
    const bool bypass = caching == Caching::Bypass && within == 0 && bytes.size() >= bufferSize_;
    const ByteSpan part =
        TakeFront(bytes, bypass ? AlignDown(bytes.size(), bufferSize_) : bufferSize_ - within);
    if (bypass) {
      driver_.ReadNoCache(part, offset / SectorSize(), bufferSize_ / SectorSize(), 0);
    } else {
      CopyBytes(part, BufferAt(offset).Data().subspan(within, part.size()));
    }
    offset += part.size();
  }
}

void VolumeIo::Write(uint64_t offset, ConstByteSpan bytes) {
  RequireInside(offset, bytes.size());
  while (!bytes.empty()) {
    const uint64_t within = offset % bufferSize_;
    // Whole buffers are written past the cache even when they hold metadata; there is no Caching
    // choice as in Read.
    const bool whole = within == 0 && bytes.size() >= bufferSize_;
    const ConstByteSpan part =
        TakeFront(bytes, whole ? AlignDown(bytes.size(), bufferSize_) : bufferSize_ - within);
    if (whole) {
      WriteUncached(offset, part);
    } else {
      const FileSystemDriver::Buffer buffer = BufferAt(offset);
      buffer.PrepareToWrite();
      buffer.MutableView().WriteBytes(within, part);
      buffer.MarkDirty();
    }
    offset += part.size();
  }
}

// A raw volume takes only memory that is aligned to its sectors.
void VolumeIo::WriteUncached(uint64_t offset, ConstByteSpan bytes) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % SectorSize() == 0) {
    driver_.WriteNoCache(bytes, offset / SectorSize());
    return;
  }
  AlignedBuffer aligned(std::min<uint64_t>(bytes.size(), kWriteStep), SectorSize());
  // The fixed step may carry the offset too far after a short last part, but then no bytes are
  // left and the loop ends.
  for (; !bytes.empty(); offset += kWriteStep) {
    const ConstByteSpan part = TakeFront(bytes, kWriteStep);
    CopyBytes(aligned.Span(), part);
    driver_.WriteNoCache(aligned.Span().first(part.size()), offset / SectorSize());
  }
}

VolumeIo::Area VolumeIo::AreaByOffset(const ExtentsDescriptorArray& fork, uint64_t offset) const {
  // With blocks of 4096 bytes, offset 5000 is 904 bytes into block 1 of the fork. If that block
  // starts a part of 3 blocks at volume block 20, the area begins at 82824 and has 11384 bytes.
  const Extent blocks = fork.ExtractExtentPartByBlockIndex(offset / blockSize_);
  const uint64_t within = offset % blockSize_;
  return {BlocksToBytes(blocks.start) + within, BlocksToBytes(blocks.count) - within};
}

void VolumeIo::ReadData(const ExtentsDescriptorArray& fork, uint64_t offset, ByteSpan bytes,
                        Caching caching) {
  while (!bytes.empty()) {
    const Area area = AreaByOffset(fork, offset);
    Read(area.offset, TakeFront(bytes, area.size), caching);
    offset += area.size;
  }
}

void VolumeIo::WriteData(const ExtentsDescriptorArray& fork, uint64_t offset, ConstByteSpan bytes) {
  while (!bytes.empty()) {
    const Area area = AreaByOffset(fork, offset);
    Write(area.offset, TakeFront(bytes, area.size));
    offset += area.size;
  }
}

void VolumeIo::ZeroData(const ExtentsDescriptorArray& fork, uint64_t begin, uint64_t end) {
  if (begin >= end) {
    return;
  }
  const AlignedBuffer zeros(std::min(end - begin, kWriteStep));
  while (begin < end) {
    // A first step up to a multiple of kWriteStep keeps the later ones aligned in the fork, so
    // they are less often cut into partial buffers.
    const uint64_t size = std::min(end - begin, kWriteStep - begin % kWriteStep);
    WriteData(fork, begin, zeros.Span().first(size));
    begin += size;
  }
}

void VolumeIo::Discard(Extent blocks) {
  driver_.DiscardBuffers(BlocksToSectors(blocks.start), BlocksToSectors(blocks.count));
}

void VolumeIo::WriteBack() {
  driver_.FlushBuffers();
}

}  // namespace hfsplus
