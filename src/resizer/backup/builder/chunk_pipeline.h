// The way of partition data into the archive. Several workers hash, deduplicate and compress the
// chunks; one writes those that are new, in the order in which they were posted. The first failure
// of any worker is thrown by the next call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "resizer/backup/builder/build_context.h"
#include "resizer/library/job_queue.h"

namespace resizer {

struct ChunkJob final : JobQueue::Job {
  const ChunkGeometry* geometry = nullptr;
  HashTable* table = nullptr;
  // The chunk's entry in the table, which the pipeline settles. It starts as 0 or, when chunks are
  // not deduplicated, as the entry that the chunk is likely to equal. With deduplication any other
  // value orders that entry's chunk to be written.
  uint32_t* hashIndex = nullptr;

  Bytes bitmap;                           // Of the used blocks.
  ByteSpan data;                          // From the chunk's first block to its last used one.
  std::shared_ptr<AlignedBuffer> buffer;  // Holds the data.
  bool metadata = false;
  bool mayHaveChanged = false;  // Since it was read before.
  uint32_t sequence = 0;        // Set by Post.
};

BlockDigest DigestOfChunk(ConstByteSpan bitmap, ConstByteSpan usedBlocks);

// The form of a chunk's data under DedupMode::Blocks: digests, with the blocks going to `storage`,
// or, without one, the blocks themselves.
Bytes DeduplicateBlocks(ByteSpan data, HashStorage* storage);

// A chunk as it is stored.
Bytes CompressChunk(ConstByteSpan bitmap, ConstByteSpan data, Compressor& compressor);

// What the jobs point to must outlive the pipeline.
class ChunkPipeline {
 public:
  // Has room for 16 MiB of chunks, but at least for one.
  ChunkPipeline(const BuildContext& context, uint64_t largestChunkBytes);

  uint32_t Capacity() const { return controller_.Capacity(); }
  void WaitForRoom(uint32_t jobs) { controller_.Wait(jobs); }
  void Post(std::unique_ptr<ChunkJob> job);
  // Returns when the tables know the place of every chunk that was written.
  void Drain() { controller_.WaitForAll(); }

  // The plain bytes of the chunks that were not stored before.
  uint64_t BytesPassed() const { return bytesPassed_; }

 private:
  class DedupThread;
  class CompressThread;
  class WriteThread;

  bool UpdateHash(ChunkJob& job);
  bool DoUpdateHash(ChunkJob& job) const;
  void Skip(const ChunkJob& job);

  const BuildContext& context_;
  std::atomic<uint64_t> bytesPassed_ = 0;
  uint32_t nextSequence_ = 0;
  JobQueue::Controller controller_;
  // Each posts to those before it.
  JobQueue writer_;
  JobQueue compressors_;
  std::optional<JobQueue> deduplicators_;
};

}  // namespace resizer
