/*
 * Work enters by two paths: stored chunks pass through a decompression worker, while ready records
 * and zero chunks go straight to the writer. Both take their place from one counter, so the writer
 * gets a single order however the workers overtake one another. The writer splits each chunk into
 * runs of used and unused blocks and clips them to the area of their request. The counter has no
 * lock, so posts must come from one thread.
 */
#include "resizer/backup/restore_queue.h"

#include <algorithm>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

struct ChunkJob final : JobQueue::Job {
  const WriteRequest* request = nullptr;
  uint64_t firstBlock = 0;
  uint32_t validBlocks = 0;
  uint32_t sequence = 0;
  Bytes chunk;
};

class DecompressThread final : public JobQueue::Thread {
 public:
  DecompressThread(JobQueue& writer, DedupSource* source) : writer_(writer), source_(source) {}

  void Process(JobQueue::Job& posted) override {
    const auto& job = static_cast<const ChunkJob&>(posted);
    const WriteRequest& request = *job.request;
    auto record = std::make_unique<WriteRecord>(request, job.firstBlock, job.chunk);
    if (record->data.empty()) {
      throw CorruptImage();
    }
    Undedup(record->data, ConstByteSpan(job.chunk).subspan(request.BitmapBytes()),
            request.compression == compression::kStored ? *stored_ : *zlib_, request.dedupMode,
            source_);
    // Must follow Undedup: the stored data covers every block in the bitmap, so the buffer needs
    // room for the dropped ones too. Their data comes last, where the writer does not reach it.
    record->DropBlocksFrom(job.validBlocks);
    writer_.NewJob(std::move(record), job.sequence);
  }

  std::unique_ptr<Thread> Clone() override {
    return std::make_unique<DecompressThread>(writer_, source_);
  }

 private:
  JobQueue& writer_;
  DedupSource* const source_;
  const std::unique_ptr<Compressor> stored_ = CreateDecompressor(compression::kStored);
  const std::unique_ptr<Compressor> zlib_ = CreateDecompressor(compression::kZipStored);
};

class WriteThread final : public JobQueue::Thread {
 public:
  void Process(JobQueue::Job& posted) override {
    const auto& record = static_cast<const WriteRecord&>(posted);
    const WriteRequest& request = record.request;
    ConstByteSpan data = record.data;
    // The data holds the used blocks packed together, so it advances on used runs alone. With the
    // bits 1 1 0 1, blocks 0 and 1 take the first two blocks of data, block 2 is zeroed or
    // skipped, and block 3 takes the third.
    for (uint64_t first = 0; first < record.blocks;) {
      const bool used = TestBit(record.bitmap, first);
      const uint64_t end = used ? FindNthClearBit(record.bitmap, first, record.blocks)
                                : FindNthSetBit(record.bitmap, first, record.blocks);
      const uint64_t runEnd = end == kNoBit ? record.blocks : end;
      const size_t size = (runEnd - first) * request.BlockBytes();
      if (used) {
        WriteRun(request, record.firstBlock + first, data.first(size));
        data = data.subspan(size);
      } else if (request.zeroUnusedBlocks) {
        WriteRun(request, record.firstBlock + first, Zeros(request, size));
      }
      first = runEnd;
    }
  }

 private:
  ConstByteSpan Zeros(const WriteRequest& request, size_t size) {
    if (zeros_.size() < size) {
      zeros_ = AlignedBuffer(request.ChunkBytes(), request.sectorSize);
    }
    return zeros_.Span().first(size);
  }

  static void WriteRun(const WriteRequest& area, uint64_t firstBlock, ConstByteSpan data) {
    // Sectors are counted from the start of the chunk grid, which lies firstSectorOffset sectors
    // before the area. With an offset of 3 and 8 sectors per block, a run at block 0 loses its
    // first 3 sectors and lands exactly on startSector.
    const uint64_t runStart = firstBlock * area.sectorsPerBlock;
    const uint64_t from = std::max<uint64_t>(runStart, area.firstSectorOffset);
    const uint64_t to = std::min(runStart + data.size() / area.sectorSize,
                                 area.firstSectorOffset + area.sectorCount);
    if (from >= to) {
      return;
    }
    const Common::Error error = area.drive->WriteSectors(
        area.startSector + (from - area.firstSectorOffset),
        data.subspan((from - runStart) * area.sectorSize, (to - from) * area.sectorSize));
    if (error) {
      throw MakeError(ResizerError::WriteError, error);
    }
  }

  AlignedBuffer zeros_;
};

Bytes CopyBitmap(const ChunkGeometry& geometry, ConstByteSpan chunk) {
  if (chunk.size() < geometry.BitmapBytes()) {
    throw CorruptImage();
  }
  return {chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(geometry.BitmapBytes())};
}

}  // namespace

// Members are set in the order of their declaration, so CopyBitmap rejects a chunk too short for
// its bitmap before DataBytes reads it.
WriteRecord::WriteRecord(const WriteRequest& request, uint64_t firstBlock, ConstByteSpan bitmap)
    : request(request),
      firstBlock(firstBlock),
      bitmap(CopyBitmap(request, bitmap)),
      blocks(request.blocksPerChunk),
      ownData(request.DataBytes(bitmap), request.sectorSize),
      data(ownData) {}

WriteRecord::WriteRecord(const WriteRequest& request, uint64_t firstBlock, AlignedBuffer& borrowed)
    : request(request),
      firstBlock(firstBlock),
      bitmap(request.BitmapBytes(), 0xFF),
      blocks(request.blocksPerChunk),
      data(borrowed) {}

void WriteRecord::DropBlocksFrom(uint32_t block) {
  // Clearing the bits alone is not enough: with zeroUnusedBlocks the writer would zero the dropped
  // blocks, so the count must fall as well.
  ClearBitRange(bitmap, block, request.blocksPerChunk);
  blocks = std::min(blocks, block);
}

uint32_t ChunksInFlight(uint64_t chunkBytes) {
  // Chunks of 64 KiB give 64 jobs; chunks of 8 MiB give 0, which is raised to 1.
  constexpr uint64_t kBytesInFlight = 0x400000;
  return static_cast<uint32_t>(std::max<uint64_t>(kBytesInFlight / chunkBytes, 1));
}

// The decompressors hold a reference to writer_, so they are declared after it and destroyed
// before it.
RestoreQueue::RestoreQueue(uint64_t chunkBytes, DedupSource* source)
    : chunkBytes_(chunkBytes),
      controller_(ChunksInFlight(chunkBytes)),
      writer_(std::make_unique<WriteThread>(), controller_),
      decompressors_(std::make_unique<DecompressThread>(writer_, source), controller_) {}

void RestoreQueue::PostChunk(const WriteRequest& request, uint64_t firstBlock, uint32_t validBlocks,
                             ConstByteSpan chunk) {
  auto job = std::make_unique<ChunkJob>();
  job->request = &request;
  job->firstBlock = firstBlock;
  job->validBlocks = validBlocks;
  job->sequence = nextSequence_++;
  // The job outlives this call, so it keeps its own copy of the bytes.
  job->chunk.assign(chunk.begin(), chunk.end());
  controller_.Wait(1);
  decompressors_.NewJob(std::move(job));
}

void RestoreQueue::PostWrite(std::unique_ptr<WriteRecord> record) {
  controller_.Wait(1);
  writer_.NewJob(std::move(record), nextSequence_++);
}

void RestoreQueue::PostZeros(const WriteRequest& request, uint64_t firstBlock) {
  // One buffer serves every zero chunk, because the writer just reads from it.
  if (zeros_.empty()) {
    zeros_ = AlignedBuffer(chunkBytes_, request.sectorSize);
  }
  PostWrite(std::make_unique<WriteRecord>(request, firstBlock, zeros_));
}

}  // namespace resizer
