/*
 * Serves reads of a stored partition by laying its chunks over a background of zeros, and can also
 * hand the chunks whole to a copy target. A read becomes a range in the chunk map, and LoadChunk
 * decodes one chunk at a time for it, while CopyTo goes around that one-chunk cache. Chunk bytes
 * come from the archive by offset or, when deduplicated, from the dedup source by digest, with
 * digests_ indexed in step with the map's entries. Successive reads share the decoded chunk and
 * the read buffer without locking.
 */
#include "resizer/backup/sequential_stream.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace resizer {

// current_ is built from the member map_, declared before it, because the parameter has been moved
// from by then.
SequentialImageStreamBase::SequentialImageStreamBase(ChunkMapInfo map, DedupSource* source)
    : map_(std::move(map)), source_(source), current_(map_, source) {}

void SequentialImageStreamBase::LoadChunk(size_t index) {
  if (currentIndex_ == index) {
    return;
  }
  // Forgotten first, so that a fetch or decode that throws cannot leave a valid index over a chunk
  // that is only half replaced.
  currentIndex_.reset();
  const ChunkEntry& entry = map_.entries[index];
  if (entry.IsDeduplicated()) {
    current_.Fetch(digests_[index], entry.size);
  } else {
    current_.Decode(ReadArchive(entry.offset, entry.size));
  }
  currentIndex_ = index;
}

// Positions here count from the map's block 0, which lies firstSectorOffset sectors before the
// partition: with 512-byte sectors and an offset of 3, partition byte 0 is map byte 1536.
// FindChunk gives the chunk holding a block or else the next one, so the first chunk may begin
// after the range does.
void SequentialImageStreamBase::ReadBytes(uint64_t offset, ByteSpan output) {
  const uint64_t blockBytes = map_.BlockBytes();
  const uint64_t start = offset + uint64_t{map_.firstSectorOffset} * map_.sectorSize;
  const uint64_t end = start + output.size();
  uint64_t done = start;
  for (size_t index = map_.FindChunk(start / blockBytes); index < map_.entries.size(); ++index) {
    const uint64_t chunkStart = map_.entries[index].position * blockBytes;
    const uint64_t from = std::max(done, chunkStart);
    if (from >= end) {
      break;
    }
    const uint64_t to = std::min(end, map_.ChunkEnd(index) * blockBytes);
    // Zeros the gap before this chunk, which is empty when the chunk adjoins what is already
    // delivered.
    std::ranges::fill(output.subspan(done - start, from - done), 0);
    LoadChunk(index);
    current_.Read(from - chunkStart, output.subspan(from - start, to - from));
    done = to;
  }
  // Whatever follows the last chunk is zeros, and so is the whole output when no chunk overlaps
  // it.
  std::ranges::fill(output.subspan(done - start), 0);
}

SequentialImageStream::SequentialImageStream(ri_file& archive, SequentialChunkMap map,
                                             const PartitionRegions& regions, uint64_t sectorCount,
                                             DedupSource* source)
    : SequentialImageStreamBase(std::move(map), source), archive_(archive) {
  SetSize(map_, sectorCount);
  if (map_.dedupMode == DedupMode::Chunks) {
    digests_ = ReadChunkDigests(archive, regions.digests, map_);
  }
}

ConstByteSpan SequentialImageStream::ReadArchive(uint64_t offset, uint32_t size) {
  // The buffer only grows, so the result is cut to the size asked for.
  if (stored_.size() < size) {
    stored_.resize(size);
  }
  const ByteSpan chunk = ByteSpan(stored_).first(size);
  ReadExactly(archive_, offset, chunk);
  return chunk;
}

Common::Error SequentialImageStream::IoOp(Fdisk::IoOperation operation, uint64_t firstSector,
                                          void* buffer, uint32_t count) {
  if (operation != Fdisk::IoOperation::Read) {
    throw InternalError("attempt to write to SequentialImageStream");
  }
  if (count != 0) {
    ReadBytes(firstSector * blockSize_, CheckRead(firstSector, buffer, count));
  }
  return {};
}

void SequentialImageStream::AddChunkRegion(size_t index, RegionSet& regions) const {
  if (!map_.entries[index].IsDeduplicated()) {
    regions.Add(map_.entries[index].Location());
  }
}

void SequentialImageStream::GetRegions(RegionSet& regions) {
  for (size_t index = 0; index < map_.entries.size(); ++index) {
    AddChunkRegion(index, regions);
  }
}

// With 8 sectors to a block and a firstSectorOffset of 3, sector 4 is in block 0 and sector 5 in
// block 1.
uint64_t SequentialImageStream::BlockOf(uint64_t sector) const {
  return (map_.firstSectorOffset + sector) / map_.sectorsPerBlock;
}

uint64_t SequentialImageStream::GetPhysicalLocation(uint64_t sector) {
  const uint64_t block = BlockOf(sector);
  const size_t index = map_.FindChunk(block);
  if (index == map_.entries.size() || map_.entries[index].position > block) {
    return 0;
  }
  const ChunkEntry& entry = map_.entries[index];
  // An estimate that moves on one byte for each block and stays inside the chunk: for 100 bytes
  // stored at 1000, block 5 gives 1005 and block 99 or later 1099.
  return entry.offset + std::min<uint64_t>(entry.size - 1, block - entry.position);
}

uint64_t SequentialImageStream::AdviseSequential(uint64_t sector, uint64_t count) {
  // Rounded up, so that a block the range covers only partly still counts.
  const uint64_t endBlock = BlockOf(sector + count + map_.sectorsPerBlock - 1);
  const auto isWanted = [&](size_t index) {
    return index < map_.entries.size() && map_.entries[index].position < endBlock;
  };
  size_t index = map_.FindChunk(BlockOf(sector));
  // The chunk already decoded needs no further reading.
  if (index == currentIndex_) {
    ++index;
  }
  if (!isWanted(index)) {
    return count;
  }

  // Chunks that adjoin in the archive are joined into a single piece of advice.
  const ChunkEntry& first = map_.entries[index];
  Region run = first.Location();
  while (isWanted(++index) && map_.entries[index].offset == run.End()) {
    run.size += map_.entries[index].size;
  }
  if (!first.IsDeduplicated()) {
    AdviseSequentialRead(archive_, run);
  }
  if (!isWanted(index)) {
    return count;
  }
  // The sectors up to the first chunk outside the run, where the next advice is due. With
  // firstSectorOffset 3, sector 5 and that chunk at block 16 of 8 sectors, it is 128 - 8 = 120.
  return map_.entries[index].position * map_.sectorsPerBlock - (map_.firstSectorOffset + sector);
}

void SequentialImageStream::CopyTo(const Bitmap& excluded, const CancelFlag* cancel,
                                   Progress& progress, CopyTarget& target) {
  std::vector<ChunkEntry> stored;
  std::vector<size_t> deduplicated;
  for (size_t index = 0; index < map_.entries.size(); ++index) {
    // A bitmap shorter than the map excludes nothing beyond its end.
    if (index < excluded.Size() && excluded.Test(index)) {
      continue;
    }
    if (map_.entries[index].IsDeduplicated()) {
      deduplicated.push_back(index);
    } else {
      stored.push_back(map_.entries[index]);
    }
  }
  progress.Start(stored.size() + deduplicated.size(), static_cast<uint32_t>(map_.ChunkBytes()));

  // Sorting by offset loses the map index, so the callback finds it again from the chunk's
  // position.
  std::ranges::sort(stored, {}, &ChunkEntry::offset);
  ReadSortedChunks(stored, archive_, cancel, [&](const ChunkEntry& entry, ConstByteSpan chunk) {
    target.ProcessChunk(entry.position, map_.ChunkBlockCount(map_.FindChunk(entry.position)),
                        chunk);
    progress.Advance(1);
  });
  CopyDeduplicated(deduplicated, cancel, progress, target);
}

void SequentialImageStream::CopyDeduplicated(std::span<const size_t> indexes,
                                             const CancelFlag* cancel, Progress& progress,
                                             CopyTarget& target) {
  constexpr uint64_t kBatchBytes = 0x200000;
  // At least one chunk, however large: chunks of 0x40000 bytes go 8 to a batch, those above
  // 0x200000 singly.
  const size_t batchChunks = std::max<uint64_t>(kBatchBytes / map_.ChunkBytes(), 1);
  const size_t slotBytes = map_.BitmapBytes() + map_.ChunkBytes();
  Bytes slots(std::min(batchChunks, indexes.size()) * slotBytes);
  while (!indexes.empty()) {
    ThrowIfCanceled(cancel);
    const auto batch = indexes.first(std::min(batchChunks, indexes.size()));
    indexes = indexes.subspan(batch.size());
    std::vector<BlockReference> references;
    for (const size_t index : batch) {
      const uint32_t size = map_.entries[index].size;
      // Keeps a stated size from running into the next slot or past the buffer.
      if (size > slotBytes) {
        throw CorruptImage();
      }
      references.push_back({digests_[index], &slots[references.size() * slotBytes], size});
    }
    source_->FetchBlocks(references);
    for (size_t i = 0; i < batch.size(); ++i) {
      target.ProcessUncompressedChunk(map_.entries[batch[i]].position,
                                      map_.ChunkBlockCount(batch[i]),
                                      {references[i].destination, references[i].size});
    }
    progress.Advance(batch.size());
  }
}

void SequentialImageStream::FillExcludeBitmap(Bitmap& shared,
                                              const SequentialImageStream& other) const {
  // Equal offsets mean the same bytes only within one archive.
  if (&archive_ != &other.archive_) {
    throw InternalError("invalid usage of UpdateExcludeBitmap");
  }
  shared.Init(map_.entries.size());
  for (size_t index = 0; index < map_.entries.size(); ++index) {
    const ChunkEntry& entry = map_.entries[index];
    const size_t twin = other.map_.FindChunk(entry.position);
    // The digests are compared as well, since they are kept outside the entries.
    if (twin < other.map_.entries.size() && other.map_.entries[twin] == entry &&
        (!entry.IsDeduplicated() || digests_[index] == other.digests_[twin])) {
      shared.Set(index);
    }
  }
}

}  // namespace resizer
