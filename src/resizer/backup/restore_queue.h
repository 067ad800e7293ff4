// The restore pipeline: several workers decompress chunks, and one writes them in the order in
// which they were posted, with at most 4 MiB (but at least one chunk) in flight. The first failure
// of any worker is thrown by the next call.
#pragma once

#include <cstdint>
#include <memory>

#include "fdisk/ver2/simple_disk.h"
#include "resizer/backup/undedup.h"
#include "resizer/library/job_queue.h"

namespace resizer {

// An area of a drive and the geometry of the chunks that go there. Whatever part of a chunk falls
// outside the area is dropped. It must outlive the queue and stay as it is while work is posted.
struct WriteRequest : ChunkGeometry {
  Fdisk::SimpleDisk* drive = nullptr;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  // The blocks of a chunk that hold nothing are written as zeros, as a partition copied sector
  // by sector reads them; otherwise they are left as the drive holds them.
  bool zeroUnusedBlocks = false;
};

// A chunk that is ready to be written.
struct WriteRecord final : JobQueue::Job {
  // With zeroed room for the data of the used blocks, all of which count until DropBlocksFrom.
  WriteRecord(const WriteRequest& request, uint64_t firstBlock, ConstByteSpan bitmap);
  // For a chunk whose every block is used, over data that outlives the queue.
  WriteRecord(const WriteRequest& request, uint64_t firstBlock, AlignedBuffer& borrowed);

  // The blocks from `block` on belong to another chunk, or lie past the partition.
  void DropBlocksFrom(uint32_t block);

  const WriteRequest& request;
  const uint64_t firstBlock;
  Bytes bitmap;
  uint32_t blocks;
  AlignedBuffer ownData;
  const ByteSpan data;
};

// The jobs that may be in flight for chunks of that size.
uint32_t ChunksInFlight(uint64_t chunkBytes);

class RestoreQueue {
 public:
  RestoreQueue(uint64_t chunkBytes, DedupSource* source);

  // A stored chunk, which is copied. Only its first `validBlocks` blocks are written.
  void PostChunk(const WriteRequest& request, uint64_t firstBlock, uint32_t validBlocks,
                 ConstByteSpan chunk);
  void PostWrite(std::unique_ptr<WriteRecord> record);
  void PostZeros(const WriteRequest& request, uint64_t firstBlock);
  // Returns when everything is written.
  void Wait() { controller_.WaitForAll(); }

 private:
  const uint64_t chunkBytes_;
  AlignedBuffer zeros_;
  JobQueue::Controller controller_;
  JobQueue writer_;
  JobQueue decompressors_;
  uint32_t nextSequence_ = 0;
};

}  // namespace resizer
