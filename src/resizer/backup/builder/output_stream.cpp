/*
 * Reads the pending chunks of a planned partition and hands them to the pipeline as jobs. ReadNext
 * walks forward from cursor_ in large groups, BackupOutOfOrder fetches one chunk ahead of its
 * turn, and RewriteUnresolved sends again those whose table entry gives no usable location. They
 * share SubmitChunks, whose reads end in ReadDrive, where a failing snapshot may be given up once.
 * Clearing pending_ keeps the first two from submitting a chunk twice.
 */
#include "resizer/backup/builder/output_stream.h"

#include <algorithm>

namespace resizer {
namespace {

constexpr uint64_t kReadUnitBytes = 4 * kMiB;
constexpr uint64_t kMaxGapBytes = 64 * kKiB;  // Reading through a shorter gap beats seeking.

uint8_t* Advance(uint8_t* buffer, uint64_t bytes) {
  // Null stays null, so that passes which only inform the volume can share the reading code.
  return buffer != nullptr ? buffer + bytes : nullptr;
}

Bytes FullBitmap(const ChunkGeometry& geometry) {
  Bytes bitmap(geometry.BitmapBytes());
  SetBitRange(bitmap, 0, geometry.blocksPerChunk);
  return bitmap;
}

}  // namespace

uint64_t OutputStream::ChunkEnd(size_t chunk) const {
  // With starts 0, 64 and 200 and 64 blocks per chunk, the second chunk ends at 128, and blocks
  // 128 to 199 belong to none.
  return std::min(chunk + 1 < starts_.size() ? starts_[chunk + 1] : BlockEnd(),
                  starts_[chunk] + map_.blocksPerChunk);
}

uint64_t OutputStream::FirstSectorOf(uint64_t block) const {
  // Valid only from the offset on: with an offset of 412 and 8 sectors per block, block 64 is
  // sector 100, but block 0 would wrap below zero. Blocks of the head therefore go through
  // ReadHead.
  return block * map_.sectorsPerBlock - map_.firstSectorOffset;
}

// Marks every block that the sectors [first, end) touch.
void OutputStream::MarkSectors(Bitmap& blocks, uint64_t first, uint64_t end, bool value) const {
  // With an offset of 4 and 8 sectors per block, the sectors 3 and 4 become 7 and 8 on the grid,
  // so blocks 0 and 1 are both marked.
  blocks.SetRange((first + map_.firstSectorOffset) / map_.sectorsPerBlock,
                  DivideRoundingUp(end + map_.firstSectorOffset, map_.sectorsPerBlock), value);
}

uint64_t OutputStream::CountUsed(uint64_t begin, uint64_t end) const {
  return IsAware() ? used_.Count(begin, end) : end - begin;
}

bool OutputStream::ReadNext(ChunkPipeline& pipeline) {
  const uint64_t first = pending_.FindSet(cursor_);
  if (first == kNoBit) {
    return false;
  }
  const uint64_t start = starts_[first];
  const uint64_t limit = start + kReadUnitBytes / map_.BlockBytes();
  // A group never exceeds the pipeline's capacity, since SubmitChunks waits for room for all of it
  // at once.
  const uint64_t runEnd = pending_.FindClear(first, first + pipeline.Capacity());
  size_t end = first + 1;
  // The first chunk is taken whatever its size. Head and other chunks are not mixed, because
  // ReadBlockRange chooses the way of reading by the first block alone.
  while (end < runEnd && ChunkEnd(end) <= limit &&
         (starts_[end] < headBlocks_) == (start < headBlocks_)) {
    ++end;
  }
  SubmitChunks(pipeline, first, end);
  cursor_ = end;
  return true;
}

void OutputStream::BackupOutOfOrder(ChunkPipeline& pipeline, uint64_t sector) {
  const uint64_t block = (sector + map_.firstSectorOffset) / map_.sectorsPerBlock;
  // Finds the first chunk that starts after the block; only the one before it can hold the block,
  // and only within blocksPerChunk. The starts must be in ascending order.
  const size_t after = std::ranges::upper_bound(starts_, block) - starts_.begin();
  if (after == 0 || block - starts_[after - 1] >= map_.blocksPerChunk) {
    throw InternalError("sector does not belong to any chunk");
  }
  if (!pending_.Test(after - 1)) {
    throw InternalError("chunk already processed");
  }
  SubmitChunks(pipeline, after - 1, after);
}

void OutputStream::RewriteUnresolved(ChunkPipeline& pipeline) {
  const BlockDigest zeros = DigestOfZeros();
  for (size_t chunk = 0; chunk < starts_.size(); ++chunk) {
    const uint32_t index = hashIndexes_[chunk];
    const HashEntry entry = table_->Get(index);
    const bool outOfReach =
        entry.location == kDeduplicatedChunkOffset && map_.dedupMode != DedupMode::Chunks;
    // The entry of the zeros is a placeholder on purpose and needs no data.
    if (index == zeroIndex_ || !(entry.IsPlaceholder() || outOfReach)) {
      continue;
    }
    // Comes before the chunk is handed on, as it could otherwise wipe out a location that was just
    // stored.
    table_->SetLocation(index, 0, 0);
    // This digest belongs to a full chunk of zeros, which can be made in memory without reading
    // the volume.
    if (entry.key == zeros) {
      pipeline.WaitForRoom(1);
      pipeline.Post(MakeZeroJob(chunk));
    } else {
      SubmitChunks(pipeline, chunk, chunk + 1);
    }
  }
}

BlockDigest OutputStream::DigestOfZeros() const {
  return DigestOfChunk(FullBitmap(map_), Bytes(map_.ChunkBytes()));
}

std::unique_ptr<ChunkJob> OutputStream::MakeJob(size_t chunk) {
  auto job = std::make_unique<ChunkJob>();
  job->geometry = &map_;
  job->table = table_;
  // Points into the vector, which must not be resized while jobs are under way.
  job->hashIndex = &hashIndexes_[chunk];
  job->metadata = chunk < metadataChunks_.Size() && metadataChunks_.Test(chunk);
  job->mayHaveChanged = static_cast<bool>(context_.inconsistency);
  return job;
}

std::unique_ptr<ChunkJob> OutputStream::MakeZeroJob(size_t chunk) {
  std::unique_ptr<ChunkJob> job = MakeJob(chunk);
  job->bitmap = FullBitmap(map_);
  job->buffer = std::make_shared<AlignedBuffer>(map_.ChunkBytes());
  job->data = job->buffer->Span();
  return job;
}

void OutputStream::SubmitChunks(ChunkPipeline& pipeline, size_t first, size_t end) {
  const uint64_t firstBlock = starts_[first];
  uint64_t endBlock = ChunkEnd(end - 1);
  // Unused blocks at the end are not read. The loop stops only at a used block, so the range must
  // contain one.
  while (IsAware() && !used_.Test(endBlock - 1)) {
    --endBlock;
  }
  // Waiting before the buffer is allocated keeps memory from growing while the pipeline is full.
  pipeline.WaitForRoom(static_cast<uint32_t>(end - first));
  const uint64_t blockBytes = map_.BlockBytes();
  const auto buffer = std::make_shared<AlignedBuffer>((endBlock - firstBlock) * blockBytes);
  // Comes before the jobs are made, so that a snapshot given up during this read already marks
  // them as possibly changed.
  ReadBlockRange(firstBlock, endBlock, buffer->data());

  for (size_t chunk = first; chunk < end; ++chunk) {
    const uint64_t start = starts_[chunk];
    const uint64_t stop = std::min(ChunkEnd(chunk), endBlock);
    std::unique_ptr<ChunkJob> job = MakeJob(chunk);
    // The jobs share one buffer, which lives until the last of them lets go of it.
    job->buffer = buffer;
    job->data =
        buffer->Span().subspan((start - firstBlock) * blockBytes, (stop - start) * blockBytes);
    job->bitmap.resize(map_.BitmapBytes());
    const auto mark = [&](uint64_t from, uint64_t to) {
      SetBitRange(job->bitmap, from - start, to - start);
    };
    if (IsAware()) {
      ForEachRun(used_, start, stop, mark);
    } else {
      mark(start, stop);
    }
    sectorsHandedOn_ += CountUsed(start, stop) * map_.sectorsPerBlock;
    pipeline.Post(std::move(job));
  }
  pending_.SetRange(first, end, false);
}

void OutputStream::ReadBlockRange(uint64_t begin, uint64_t end, uint8_t* buffer) {
  if (begin < headBlocks_) {
    ReadHead(begin, end, buffer);
    return;
  }
  const auto read = [&](uint64_t from, uint64_t to) {
    ReadDrive(FirstSectorOf(from), (to - from) * map_.sectorsPerBlock,
              Advance(buffer, (from - begin) * map_.BlockBytes()));
  };
  if (!IsAware()) {
    read(begin, end);
    return;
  }
  // A volume that tracks what is read must not be asked for blocks that were not announced.
  const uint64_t maxGap =
      partition_.volume->DeliversRequests() ? 0 : kMaxGapBytes / map_.BlockBytes();
  uint64_t runBegin = begin;
  uint64_t runEnd = begin;
  ForEachRun(used_, begin, end, [&](uint64_t from, uint64_t to) {
    // With blocks of 4 KiB the limit is 16: runs 0 to 10 and 20 to 30 are read as one, while a gap
    // of 16 splits them. With a limit of 0 every run is read alone. The first call passes an empty
    // range, which ReadDrive ignores.
    if (runBegin == runEnd || from - runEnd >= maxGap) {
      read(runBegin, runEnd);
      runBegin = from;
    }
    runEnd = to;
  });
  read(runBegin, runEnd);
}

// What lies outside the extents, or before the partition, stays zero in the new buffer.
void OutputStream::ReadHead(uint64_t begin, uint64_t end, uint8_t* buffer) {
  const uint64_t offset = map_.firstSectorOffset;
  const uint64_t gridBegin = begin * map_.sectorsPerBlock;
  for (const Fdisk::SectorRegion& extent : content_.HeadExtents()) {
    // Compares in grid sectors, where nothing before the partition goes below zero. With an offset
    // of 412, an extent of sectors 0 to 99 covers 412 to 511 and is read from sector 0 into that
    // place of the buffer.
    const uint64_t from = std::max(extent.first + offset, gridBegin);
    const uint64_t to = std::min(extent.End() + offset, end * map_.sectorsPerBlock);
    if (from < to) {
      ReadDrive(from - offset, to - from, Advance(buffer, (from - gridBegin) * map_.sectorSize));
    }
  }
}

void OutputStream::ReadDrive(uint64_t sector, uint64_t count, uint8_t* buffer) {
  ThrowIfCanceled(context_.cancel);
  if (count == 0) {
    return;
  }
  Fdisk::SnapshotVolume& volume = *partition_.volume;
  const auto read = [&] {
    return volume.Transfer(Fdisk::IoOperation::Read, sector, buffer, count);
  };
  const Common::Error error = read();
  if (!error) {
    return;
  }
  if (buffer == nullptr) {
    throw SnapshotError(error);
  }
  // The snapshot can be given up only once; a failed read after that is final.
  if (context_.inconsistency || !context_.MayAbandonSnapshot()) {
    throw ReadError(error);
  }
  if (const Common::Error refusal = volume.ControlRequests(snapshot_stage::kAbandon)) {
    throw ReadError(refusal);
  }
  if (const Common::Error again = read()) {
    throw ReadError(again);
  }
  // Recorded only after the second read has worked. Jobs made from now on carry mayHaveChanged.
  context_.inconsistency = error;
}

}  // namespace resizer
