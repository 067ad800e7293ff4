/*
 * Hashes, deduplicates, compresses and writes chunks on worker threads while the archive keeps the
 * order in which they were posted. Post numbers a job and sends it to the compressors, or first to
 * the deduplicators if its geometry deduplicates; the first stage packs and hashes it. Each number
 * has to reach the writer once, with a chunk or through Skip, because the writer goes by sequence.
 * The hash table entry ties the stages together: hashing picks its index, and storing sets its
 * location.
 */
#include "resizer/backup/builder/chunk_pipeline.h"

#include <algorithm>

#include "common/md5.h"
#include "resizer/backup/undedup.h"

namespace resizer {
namespace {

constexpr uint64_t kBytesInFlight = 16 * kMiB;

// Without a chunk it only lets its sequence number pass.
struct WriteJob final : JobQueue::Job {
  Bytes chunk;
  HashTable* table = nullptr;
  uint32_t hashIndex = 0;
  DataType type = DataType::PartitionData;
};

// Moves the used blocks together.
void Pack(ChunkJob& job) {
  const uint64_t blockBytes = job.geometry->BlockBytes();
  uint64_t packed = 0;
  for (uint64_t block = 0; block < job.data.size() / blockBytes; ++block) {
    if (!TestBit(job.bitmap, block)) {
      continue;
    }
    // Blocks only move towards the front, so none is overwritten before its turn. With blocks 0, 2
    // and 3 used, 2 goes to place 1 and 3 to place 2, and the data shrinks to three blocks. A
    // second run would go wrong, as the bitmap still describes the unpacked places.
    if (packed != block * blockBytes) {
      CopyBytes(job.data.subspan(packed), job.data.subspan(block * blockBytes, blockBytes));
    }
    packed += blockBytes;
  }
  job.data = job.data.first(packed);
}

}  // namespace

BlockDigest DigestOfChunk(ConstByteSpan bitmap, ConstByteSpan usedBlocks) {
  // The bitmap is part of the digest, so equal data at different blocks of a chunk does not count
  // as equal.
  return Md5().Update(bitmap).Update(usedBlocks).Finish();
}

Bytes DeduplicateBlocks(ByteSpan data, HashStorage* storage) {
  const size_t count = data.size() / kDedupBlockSize;
  Bytes form(DivideRoundingUp(count, 8));
  // Clear bits say that the blocks follow as they are; a set bit says that a digest stands for its
  // block. Sixteen deduplicated blocks give 2 bytes of bits and 16 digests of 16 bytes, 258 in
  // all.
  if (storage == nullptr) {
    Append(form, data);
    return form;
  }
  SetBitRange(form, 0, count);
  std::vector<BlockReference> blocks(count);
  for (size_t i = 0; i < count; ++i) {
    const ByteSpan block = data.subspan(i * kDedupBlockSize, kDedupBlockSize);
    // The reference points into `data`, which has to stay unchanged until StoreBlocks returns.
    blocks[i] = {Md5::Of(block), block.data(), kDedupBlockSize};
    Append(form, blocks[i].digest);
  }
  storage->StoreBlocks(blocks);
  return form;
}

Bytes CompressChunk(ConstByteSpan bitmap, ConstByteSpan data, Compressor& compressor) {
  // The bitmap stays uncompressed in front. Room is made for the worst case and cut to what the
  // compressor used.
  Bytes chunk(bitmap.size() + compressor.MaxOutputSize(data.size()));
  CopyBytes(chunk, bitmap);
  chunk.resize(bitmap.size() + compressor.Process(data, ByteSpan(chunk).subspan(bitmap.size())));
  return chunk;
}

class ChunkPipeline::WriteThread final : public JobQueue::Thread {
 public:
  explicit WriteThread(const BuildContext& context) : context_(context) {}

  void Process(JobQueue::Job& posted) override {
    const auto& job = static_cast<WriteJob&>(posted);
    if (job.chunk.empty()) {
      return;
    }
    const Region place = context_.stream.Write(job.chunk, job.type);
    // The location has to be set before the journal gets the entry, or it would record one without
    // its place.
    job.table->SetLocation(job.hashIndex, place.position, static_cast<uint32_t>(place.size));
    context_.stream.WritePadding();
    if (context_.journal != nullptr) {
      context_.journal->AddChunk(job.table->journalId, job.table->Get(job.hashIndex));
    }
  }

 private:
  const BuildContext& context_;
};

class ChunkPipeline::CompressThread final : public JobQueue::Thread {
 public:
  explicit CompressThread(ChunkPipeline& pipeline)
      : pipeline_(pipeline),
        deflater_(pipeline.context_.MakeCompressor(
            std::max(pipeline.context_.parameters.compression, compression::kZipStored))),
        storer_(pipeline.context_.MakeCompressor(compression::kStored)) {}

  // Each clone builds its own compressors, so threads do not share their state.
  std::unique_ptr<Thread> Clone() override { return std::make_unique<CompressThread>(pipeline_); }

  void Process(JobQueue::Job& posted) override {
    auto& job = static_cast<ChunkJob&>(posted);
    const bool hashed = job.geometry->dedupMode != DedupMode::None;
    // A job with a deduplication mode comes from DedupThread, already packed and hashed; doing it
    // again would pack packed data and digest the block form.
    if (!hashed && !pipeline_.UpdateHash(job)) {
      return;
    }
    auto write = std::make_unique<WriteJob>();
    write->chunk =
        CompressChunk(job.bitmap, job.data,
                      job.geometry->compression == compression::kStored ? *storer_ : *deflater_);
    write->table = job.table;
    write->hashIndex = *job.hashIndex;
    write->type = job.metadata ? DataType::Metadata : DataType::PartitionData;
    pipeline_.writer_.NewJob(std::move(write), job.sequence);
  }

 private:
  ChunkPipeline& pipeline_;
  const std::unique_ptr<Compressor> deflater_;
  const std::unique_ptr<Compressor> storer_;
};

class ChunkPipeline::DedupThread final : public JobQueue::Thread {
 public:
  explicit DedupThread(ChunkPipeline& pipeline) : pipeline_(pipeline) {}

  std::unique_ptr<Thread> Clone() override { return std::make_unique<DedupThread>(pipeline_); }

  void Process(JobQueue::Job& posted) override {
    auto& job = static_cast<ChunkJob&>(posted);
    if (!pipeline_.UpdateHash(job)) {
      return;
    }
    const BuildContext& context = pipeline_.context_;
    // Metadata kept out of the hash storage still gets the block form in Blocks mode, with all
    // bits clear, and in Chunks mode goes on to the compressors as a plain chunk.
    const bool staysInArchive = job.metadata && !context.parameters.deduplicateMetadata;
    if (job.geometry->dedupMode == DedupMode::Blocks) {
      const Bytes form =
          DeduplicateBlocks(job.data, staysInArchive ? nullptr : context.hashStorage);
      // The compressors run later, so the job has to own the new form; `form` ends with this
      // block.
      job.buffer = std::make_shared<AlignedBuffer>(form.size());
      job.data = job.buffer->Span();
      CopyBytes(job.data, form);
    } else if (!staysInArchive) {
      StoreWhole(job, *context.hashStorage);
      return;
    }
    pipeline_.compressors_.NewJob(std::make_unique<ChunkJob>(std::move(job)));
  }

 private:
  void StoreWhole(const ChunkJob& job, HashStorage& storage) {
    Bytes chunk = job.bitmap;
    Append(chunk, job.data);
    // The key is the digest of bitmap and data in this same order, so it is also the MD5 of the
    // bytes stored here.
    const BlockReference reference = {job.table->Get(*job.hashIndex).key, chunk.data(),
                                      static_cast<uint32_t>(chunk.size())};
    // The marker takes the place of an archive position, and the size is that of the uncompressed
    // chunk with its bitmap.
    job.table->SetLocation(*job.hashIndex, kDeduplicatedChunkOffset, reference.size);
    pipeline_.Skip(job);
    storage.StoreBlocks({&reference, 1});
  }

  ChunkPipeline& pipeline_;
};

// The shared controller is sized by bytes: chunks of 1 MiB allow 16 jobs, and chunks above 16 MiB
// still allow one. `largestChunkBytes` must not be 0. The threads get a reference to this object
// and read `context_` while being built, so it has to be initialized before the queues.
ChunkPipeline::ChunkPipeline(const BuildContext& context, uint64_t largestChunkBytes)
    : context_(context),
      controller_(static_cast<uint32_t>(std::max<uint64_t>(1, kBytesInFlight / largestChunkBytes))),
      writer_(std::make_unique<WriteThread>(context), controller_),
      compressors_(std::make_unique<CompressThread>(*this), controller_) {
  if (context.hashStorage != nullptr) {
    deduplicators_.emplace(std::make_unique<DedupThread>(*this), controller_);
  }
}

void ChunkPipeline::Post(std::unique_ptr<ChunkJob> job) {
  job->sequence = nextSequence_++;
  // A mode other than None needs the hash storage, since the deduplicators exist only with it.
  JobQueue& queue = job->geometry->dedupMode == DedupMode::None ? compressors_ : *deduplicators_;
  queue.NewJob(std::move(job));
}

void ChunkPipeline::Skip(const ChunkJob& job) {
  writer_.NewJob(std::make_unique<WriteJob>(), job.sequence);
}

// Returns whether the chunk has to be stored. If not, the pipeline is done with it.
bool ChunkPipeline::UpdateHash(ChunkJob& job) {
  if (!DoUpdateHash(job)) {
    Skip(job);
    return false;
  }
  // Counts used blocks before compression, and only of chunks that go on to be stored.
  bytesPassed_ += job.data.size();
  return true;
}

bool ChunkPipeline::DoUpdateHash(ChunkJob& job) const {
  Pack(job);
  HashTable& table = *job.table;
  // A reference to the caller's index, so the choice made here shows up where the job was posted
  // from; 0 means no entry yet.
  uint32_t& index = *job.hashIndex;
  HashEntry entry = {.key = DigestOfChunk(job.bitmap, job.data)};
  if (index != 0 && table.Get(index).key == entry.key) {
    // With deduplication a chunk that comes with its index is stored again and its entry gets a
    // new location. Without it the existing entry is reused and nothing is written.
    return context_.Deduplicates();
  }
  if (!context_.Deduplicates()) {
    index = table.Put(entry);
    return true;
  }
  // Past this point an index means that the key differs, which is allowed only for data that may
  // have changed.
  if (index != 0 && !job.mayHaveChanged) {
    throw InternalError("different hash after rebackup");
  }

  const bool mayBeStored = context_.tables.Filter().MayHold(entry.key);
  // A possible hit in the filter is entered with a placeholder and not stored now. If the same
  // chunk is posted again with this index, the comparison above lets it be stored.
  if (mayBeStored) {
    entry.location = HashEntry::kPlaceholderLocation;
  }
  bool isNew = false;
  // Of two equal new chunks the first adds the entry and is stored; the second finds it, gets the
  // same index and is skipped.
  index = table.FindOrAdd(entry, isNew);
  if (isNew) {
    return !mayBeStored;
  }
  // Only a map with whole-chunk deduplication can refer to the hash storage.
  return job.geometry->dedupMode != DedupMode::Chunks &&
         table.Get(index).location == kDeduplicatedChunkOffset;
}

}  // namespace resizer
