/*
 * Finds out which chunks of a stored partition the target already holds, so that a restore can
 * leave them out. One way is to ask a change tracker for changed sectors and mark the chunks whose
 * used blocks meet them. The other is to read the used blocks from the target and compare digests:
 * one reader gathers neighbouring chunks into batches, and worker threads hash them and clear the
 * bit of each chunk that differs. Both ways walk chunks and their bits in ascending order with a
 * cursor that cannot go back.
 */
#include "resizer/backup/restore_changes.h"

#include <algorithm>

#include "common/md5.h"
#include "common/threads.h"
#include "resizer/backup/restore_queue.h"
#include "resizer/library/cancel.h"

namespace resizer {
namespace {

// Walks the chunks of a map in ascending order, together with their bits in the block bitmap.
class UsedBlockCursor {
 public:
  // The cursor keeps references, so the map and the bitmap must outlive it.
  UsedBlockCursor(const ChunkMapInfo& map, const Bitmap& usedBlocks)
      : map_(map), usedBlocks_(usedBlocks) {}

  // Calls `visit` with the first block and the end of each run of used blocks of the chunk.
  void ForEachRun(size_t index, auto visit) {
    // The bitmap has bits only for blocks of mapped chunks, one chunk after another, so a chunk's
    // first bit is the sum of the block counts before it. This sum only grows: indexes may be
    // skipped or repeated, but not go down.
    while (index_ < index) {
      firstBit_ += map_.ChunkBlockCount(index_++);
    }
    const uint64_t position = map_.entries[index].position;
    // An empty bitmap means that every block of the chunk counts as used.
    if (usedBlocks_.Empty()) {
      return visit(position, map_.ChunkEnd(index));
    }
    const uint64_t endBit = firstBit_ + map_.ChunkBlockCount(index);
    // With 4 blocks in the chunk before, a chunk of 4 blocks at position 100 owns bits 4 to 7. If
    // 4, 5 and 7 are set, the runs are 100 to 102 and 103 to 104, the end not included.
    for (uint64_t bit = usedBlocks_.FindSet(firstBit_, endBit); bit != kNoBit;) {
      const uint64_t runEnd = usedBlocks_.FindClear(bit, endBit);
      visit(position + (bit - firstBit_), position + (runEnd - firstBit_));
      bit = usedBlocks_.FindSet(runEnd, endBit);
    }
  }

 private:
  const ChunkMapInfo& map_;
  const Bitmap& usedBlocks_;
  size_t index_ = 0;
  uint64_t firstBit_ = 0;
};

// Such a chunk has no valid sector on the target for its first block. With 8 sectors per block and
// an offset of 2, block 0 lies before the partition and block 1 is sector 6. SectorOf would wrap
// around for block 0, so callers test this first.
bool StartsBeforePartition(const ChunkMapInfo& map, size_t index) {
  return map.entries[index].position * map.sectorsPerBlock < map.firstSectorOffset;
}

uint64_t SectorOf(const ChunkMapInfo& map, uint64_t block) {
  return block * map.sectorsPerBlock - map.firstSectorOffset;
}

// A chunk that is equal needs no write, so it counts for more of the restore's progress.
constexpr uint32_t kUnitsOfEqualChunk = 5;
constexpr uint32_t kUnitsOfOtherChunk = 1;

// Shared by all workers. The map and the digests are only read; the mutex guards the bitmap and
// the progress.
struct CheckHashContext {
  const ChunkMapInfo& map;
  std::span<const BlockDigest> digests;
  Common::Mutex mutex;
  Bitmap& equalChunks;
  Progress& progress;
};

struct CheckHashJob final : JobQueue::Job {
  size_t index = 0;
  Bytes usedBlocks;
  // Shared by the jobs of a batch, so the buffer lives until the last of them is gone.
  std::shared_ptr<AlignedBuffer> batch;
  size_t offset = 0;  // Of the chunk's first block in the batch.
};

class CheckHashThread final : public JobQueue::Thread {
 public:
  explicit CheckHashThread(CheckHashContext& context) : context_(context) {}

  void Process(JobQueue::Job& posted) override {
    const auto& job = static_cast<const CheckHashJob&>(posted);
    const size_t blockBytes = context_.map.BlockBytes();
    Md5 digest;
    // The digest covers the chunk's bitmap and then its used blocks in ascending order, so equal
    // data with a different set of used blocks does not count as equal.
    digest.Update(job.usedBlocks);
    for (size_t block = 0; block < context_.map.blocksPerChunk; ++block) {
      if (!TestBit(job.usedBlocks, block)) {
        continue;
      }
      digest.Update({job.batch->data() + job.offset + block * blockBytes, blockBytes});
    }
    const bool equal = digest.Finish() == context_.digests[job.index];

    // Taken only after hashing, so the costly part runs in parallel. Bits of different chunks may
    // share a word, which is why clearing one needs the lock.
    const std::lock_guard lock(context_.mutex);
    if (!equal) {
      context_.equalChunks.Clear(job.index);
    }
    context_.progress.Advance(equal ? kUnitsOfEqualChunk : kUnitsOfOtherChunk);
  }

  std::unique_ptr<Thread> Clone() override { return std::make_unique<CheckHashThread>(context_); }

 private:
  CheckHashContext& context_;
};

// Reads batches of neighbouring chunks from the target and hands them to the workers.
class TargetReader {
 public:
  TargetReader(const ChunkMapInfo& map, const PartitionInformation& target,
               const Bitmap& usedBlocks, StandaloneJobQueue& queue)
      : map_(map), target_(target), cursor_(map, usedBlocks), queue_(queue) {}

  void Run(const Bitmap& candidates) {
    // A batch may always hold one full chunk, however large. With blocks of 64 KiB the limit is
    // 0x400000 / 0x10000 = 64 blocks, so four adjoining chunks of 16 blocks go together. Gaps
    // between chunks count too, since the buffer spans them.
    const uint64_t mostBlocks =
        std::max<uint64_t>(map_.blocksPerChunk, kBatchBytes / map_.BlockBytes());
    for (uint64_t first = candidates.FindSet(); first != kNoBit;) {
      const uint64_t limit = candidates.FindClear(first, first + queue_.Capacity());
      uint64_t end = first + 1;
      while (end < limit && map_.ChunkEnd(end) - map_.entries[first].position <= mostBlocks) {
        ++end;
      }
      // Waits for room before the batch buffer is allocated, which bounds the memory in use. A
      // batch never has more chunks than the queue's capacity, so the wait can be met.
      queue_.Wait(static_cast<uint32_t>(end - first));
      PostBatch(first, end);
      first = candidates.FindSet(end);
    }
    // The bitmap is final only when the last worker is done.
    queue_.WaitForAll();
  }

 private:
  static constexpr uint64_t kBatchBytes = 0x400000;
  static constexpr uint64_t kMaxGapBytes = 0x10000;

  void PostBatch(size_t first, size_t end) {
    batchStart_ = map_.entries[first].position;
    batch_ = std::make_shared<AlignedBuffer>(OffsetOf(map_.ChunkEnd(end - 1)), map_.sectorSize);
    std::vector<std::unique_ptr<CheckHashJob>> jobs;
    for (size_t index = first; index < end; ++index) {
      const uint64_t position = map_.entries[index].position;
      CheckHashJob& job = *jobs.emplace_back(std::make_unique<CheckHashJob>());
      job.index = index;
      job.usedBlocks.resize(map_.BitmapBytes());
      job.batch = batch_;
      job.offset = OffsetOf(position);
      cursor_.ForEachRun(index, [&](uint64_t runStart, uint64_t runEnd) {
        SetBitRange(job.usedBlocks, runStart - position, runEnd - position);
        Want(runStart, runEnd);
      });
    }
    // Reads what the last Want left pending. The jobs are posted after this because the workers
    // hash straight from the buffer.
    ReadWanted();
    for (auto& job : jobs) {
      queue_.NewJob(std::move(job));
    }
  }

  size_t OffsetOf(uint64_t block) const { return (block - batchStart_) * map_.BlockBytes(); }

  void Want(uint64_t start, uint64_t end) {
    // Runs that lie close together are read in one go, unused blocks included. With blocks of 4096
    // bytes the limit is 16: after a run that ends at 10, one at 26 joins it and one at 27 starts
    // a new read.
    if (start - wantedEnd_ > kMaxGapBytes / map_.BlockBytes()) {
      ReadWanted();
    }
    if (wantedStart_ == wantedEnd_) {
      wantedStart_ = start;
    }
    wantedEnd_ = end;
  }

  void ReadWanted() {
    if (wantedStart_ == wantedEnd_) {
      return;
    }
    const size_t offset = OffsetOf(wantedStart_);
    const Common::Error error =
        target_.drive->ReadSectors(target_.startSector + SectorOf(map_, wantedStart_),
                                   {batch_->data() + offset, OffsetOf(wantedEnd_) - offset});
    if (error) {
      throw MakeError(ResizerError::ReadError, error);
    }
    ThrowIfCanceled(target_.cancelFlag);
    // Equal bounds mean that nothing is pending.
    wantedStart_ = wantedEnd_;
  }

  const ChunkMapInfo& map_;
  const PartitionInformation& target_;
  UsedBlockCursor cursor_;
  StandaloneJobQueue& queue_;
  std::shared_ptr<AlignedBuffer> batch_;
  uint64_t batchStart_ = 0;
  uint64_t wantedStart_ = 0;  // The blocks of the next read.
  uint64_t wantedEnd_ = 0;
};

}  // namespace

std::optional<Fdisk::SectorRegions> AskTracker(Fdisk::ChangeBlockTracker& tracker,
                                               std::string_view sinceChangeId,
                                               const PartitionInformation& target) {
  Fdisk::SectorRegions ranges;
  // Nothing means that the changes are unknown, which differs from an empty list, where the
  // tracker reports no change.
  if (tracker.GetChangedSectors(sinceChangeId, {0, target.partitionSectors}, ranges)) {
    return std::nullopt;
  }
  std::ranges::sort(ranges, {}, &Fdisk::SectorRegion::first);
  return ranges;
}

void MarkChunksByRanges(Bitmap& chunks, const Fdisk::SectorRegions& ranges, const ChunkMapInfo& map,
                        const Bitmap& usedBlocks, bool value) {
  UsedBlockCursor cursor(map, usedBlocks);
  // Goes through the ranges once, since the runs ascend as well; the ranges must therefore be
  // sorted by first sector, as AskTracker returns them. A range is passed only when it ends before
  // the current run, because a long one may meet several chunks.
  auto range = ranges.begin();
  for (size_t index = 0; index < map.entries.size(); ++index) {
    bool meets = StartsBeforePartition(map, index);
    if (!meets) {
      cursor.ForEachRun(index, [&](uint64_t runStart, uint64_t runEnd) {
        while (range != ranges.end() && range->End() <= SectorOf(map, runStart)) {
          ++range;
        }
        meets |= range != ranges.end() && range->first < SectorOf(map, runEnd);
      });
    }
    if (meets) {
      chunks.SetRange(index, index + 1, value);
    }
  }
}

// On entry the set bits name the chunks to compare; on return those still set are equal on the
// target.
void FillExcludeBitmap(Bitmap& chunks, const ChunkMapInfo& map, const PartitionInformation& target,
                       std::span<const BlockDigest> digests, const Bitmap& usedBlocks,
                       Progress& progress) {
  for (size_t index = 0; index < map.entries.size(); ++index) {
    if (StartsBeforePartition(map, index) ||
        SectorOf(map, map.ChunkEnd(index)) > target.partitionSectors) {
      chunks.Clear(index);
    }
  }
  // A copy, because the workers clear bits in the original while the reader still walks the
  // candidates.
  const Bitmap candidates = chunks;
  progress.Start(kUnitsOfEqualChunk * candidates.Count(),
                 static_cast<uint32_t>(map.ChunkBytes() / kUnitsOfEqualChunk));
  // Declared before the queue, so that it outlives the worker threads even when reading throws.
  CheckHashContext context = {map, digests, {}, chunks, progress};
  StandaloneJobQueue queue(std::make_unique<CheckHashThread>(context),
                           ChunksInFlight(map.ChunkBytes()));
  TargetReader(map, target, usedBlocks, queue).Run(candidates);
}

}  // namespace resizer
