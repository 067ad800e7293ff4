/*
 * Puts the chunks of a backup on a partition and then turns them into the final file system. A
 * chunk goes straight to its place through the queue, or, once a restore bound is set, into a
 * compressed storage above that bound. A bitmap tracks the chunks that nothing has filled, and
 * Commit writes zeros there. Commit then waits for the queue and either places the record or
 * resizes the file system, which it reads through a drive that joins the target with the storage
 * or the image. The bound must be set before the first chunk is posted, since queued writes read
 * the same request.
 */
#include "resizer/backup/restore_target.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"

namespace resizer {
namespace {

// The whole source volume as a drive: in place below the bound, and from `tail` above it, where
// nothing can be written.
class RestoredVolume final : public Fdisk::SimpleDisk {
 public:
  // Sector numbers stay those of the real drive, so the bound is made absolute here.
  RestoredVolume(const WriteRequest& partition, uint64_t bound, uint64_t sectors,
                 SequentialImageStreamBase* tail)
      : SimpleDisk(partition.sectorSize, partition.startSector + sectors - 1,
                   partition.drive->GetGeometry()),
        drive_(*partition.drive),
        start_(partition.startSector),
        bound_(partition.startSector + bound),
        tail_(tail) {}

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override {
    return CatchErrors([&] {
      if (operation != Fdisk::IoOperation::Read && operation != Fdisk::IoOperation::Write) {
        throw InternalError("unknown operation");
      }
      if (count == 0 || buffer == nullptr) {
        return;
      }
      const ByteSpan data = {static_cast<uint8_t*>(buffer), size_t{count} * blockSize_};
      operation == Fdisk::IoOperation::Read ? Read(firstSector, count, data)
                                            : Write(firstSector, count, data);
    });
  }

 private:
  void Read(uint64_t first, uint32_t count, ByteSpan data) {
    if (first < start_ || !RangeFits(first, count, GetSectorCount())) {
      throw InternalError("read outside of allowed area");
    }
    // The part below the bound comes from the drive. With the bound at 150, a read of 20 sectors
    // from 140 takes 10 from the drive and 10 from the tail; a read from 160 takes none from the
    // drive.
    const uint64_t inPlace = std::clamp(bound_, first, first + count) - first;
    if (inPlace != 0) {
      const Common::Error error = drive_.ReadSectors(first, data.first(inPlace * blockSize_));
      if (error) {
        throw MakeError(ResizerError::ReadError, error);
      }
    }
    const ByteSpan rest = data.subspan(inPlace * blockSize_);
    if (tail_ == nullptr) {
      std::ranges::fill(rest, 0);
    } else if (!rest.empty()) {
      // The tail counts bytes from the start of the volume, not sectors of the drive.
      const Common::Error error =
          CatchErrors([&] { tail_->ReadBytes((first + inPlace - start_) * blockSize_, rest); });
      if (error) {
        throw MakeError(ResizerError::ReadError, error);
      }
    }
  }

  void Write(uint64_t first, uint32_t count, ConstByteSpan data) {
    // A write that crosses the bound is refused whole, which protects the chunks stored above it.
    if (first < start_ || !RangeFits(first, count, bound_)) {
      throw InternalError("write outside of allowed area");
    }
    const Common::Error error = drive_.WriteSectors(first, data);
    if (error) {
      throw MakeError(ResizerError::WriteError, error);
    }
  }

  Fdisk::SimpleDisk& drive_;
  const uint64_t start_;
  const uint64_t bound_;
  SequentialImageStreamBase* const tail_;
};

WriteRequest MakePartitionRequest(const PartitionInformation& placement,
                                  const ChunkGeometry& source) {
  // Restates the geometry in sectors of the target while the block keeps its size in bytes, so
  // bitmaps and data still match. With 512-byte source sectors, 8 per block and an offset of 8, a
  // target of 4096-byte sectors gets 1 per block and an offset of 1. An offset of 63 would be
  // 32256 bytes, no multiple of 4096, and is refused.
  const uint32_t sectorSize = placement.drive->GetBlockSize();
  const uint64_t offsetBytes = uint64_t{source.firstSectorOffset} * source.sectorSize;
  if (std::max(sectorSize, source.sectorSize) % std::min(sectorSize, source.sectorSize) != 0 ||
      source.BlockBytes() % sectorSize != 0 || offsetBytes % sectorSize != 0 ||
      offsetBytes / sectorSize > UINT32_MAX) {
    throw ResizeImpossible();
  }
  WriteRequest request = {source, placement.drive, placement.startSector,
                          placement.partitionSectors};
  request.sectorSize = sectorSize;
  request.sectorsPerBlock = static_cast<uint32_t>(source.BlockBytes() / sectorSize);
  request.firstSectorOffset = static_cast<uint32_t>(offsetBytes / sectorSize);
  return request;
}

// The chunks that it takes to cover the first `sectors` sectors of a partition.
uint64_t ChunksCovering(const ChunkGeometry& geometry, uint64_t sectors) {
  // The cap keeps the sum from overflowing. With 64 sectors per chunk, 100 sectors at offset 28
  // take 2 chunks, and at offset 29 they take 3.
  const uint64_t end = std::min<uint64_t>(sectors, INT64_MAX) + geometry.firstSectorOffset;
  return DivideRoundingUp(end, geometry.SectorsPerChunk());
}

// Shared by the estimate of the required size and the interim shrink, so that both work from the
// same compact layout.
FSParameters CompactLayout(FSType type) {
  FSParameters parameters;
  parameters.fsType = type;
  parameters.fatCount = 1;
  parameters.allowSmallFat32 = true;
  return parameters;
}

}  // namespace

PartitionInformation PlaceRecord(const PartitionInformation& source,
                                 const PartitionInformation& target,
                                 const FSParameters& parameters) {
  PartitionInformation record = target;
  if (Common::Error error = CalculatePartitionParameters(record, source, parameters)) {
    throw error;
  }
  // Set again after the calculation, so that the record points at the target whatever the
  // calculation left in these fields.
  record.drive = target.drive;
  record.startSector = target.startSector;
  record.cancelFlag = target.cancelFlag;
  return record;
}

RestoreTarget::RestoreTarget(const PartitionInformation& placement, const ChunkGeometry& source,
                             uint64_t zeroFilledSectors, DedupSource* dedupSource)
    : partition_(MakePartitionRequest(placement, source)),
      bound_(placement.partitionSectors),
      queue_(source.ChunkBytes(), dedupSource) {
  placement_.drive = placement.drive;
  placement_.sectorSize = partition_.sectorSize;
  placement_.startSector = placement.startSector;
  placement_.partitionSectors = placement.partitionSectors;
  placement_.cancelFlag = placement.cancelFlag;
  partition_.zeroUnusedBlocks = zeroFilledSectors != 0;
  // Without sectors to fill, the bitmap stays empty and Commit writes no zeros. Otherwise it ends
  // with the smaller of source and target; each side is counted in its own sectors, but the chunks
  // are equal in bytes.
  if (zeroFilledSectors != 0) {
    unfilled_ = Bitmap(
        std::min(ChunksCovering(partition_, bound_), ChunksCovering(source, zeroFilledSectors)),
        true);
  }
}

uint64_t RestoreTarget::GetRequiredSectors(const PartitionInformation& source) const {
  FSParameters smallest = CompactLayout(source.fsType);
  smallest.smallestLayout = true;
  PartitionInformation layout = placement_;
  const Common::Error error = CalculatePartitionParameters(layout, source, smallest);
  // On failure the whole partition counts as required. That leaves no room for stored chunks, so
  // the search for a bound finds none.
  return error ? placement_.partitionSectors : layout.fsSectors;
}

void RestoreTarget::SetRestoreBound(uint64_t bound) {
  if (bound > placement_.partitionSectors) {
    throw InternalError("invalid restre bound");
  }
  if (storage_) {
    throw InternalError("restre bound already set");
  }
  // With the bound at the end of the partition nothing needs storing, so the target goes on as if
  // no bound had been set.
  if (bound == placement_.partitionSectors) {
    return;
  }
  // The storage is built while the request still spans the whole partition. Then the request is
  // cut, so direct writes and zeros stop at the bound.
  storage_.emplace(partition_, bound);
  bound_ = bound;
  partition_.sectorCount = bound;
  LimitUnfilled(ChunksCovering(partition_, bound));
}

void RestoreTarget::LimitUnfilled(uint64_t chunks) {
  unfilled_.Shrink(std::min(chunks, unfilled_.Size()));
}

void RestoreTarget::MarkChunkFilled(uint64_t block) {
  const uint64_t chunk = block / partition_.blocksPerChunk;
  // Chunks past the bitmap are ignored: they lie beyond the target, or no zeros are wanted.
  if (chunk < unfilled_.Size()) {
    unfilled_.Clear(chunk);
  }
}

// A chunk with data on both sides of the bound is stored whole, and the bound drops to its start.
bool RestoreTarget::BelongsInPlace(uint64_t firstBlock, uint32_t blockCount, ConstByteSpan chunk) {
  if (!storage_) {
    return true;
  }
  const uint64_t offset = partition_.firstSectorOffset;
  // Rounds down, so a block cut by the bound counts as above it. With 8 sectors per block, no
  // offset and a bound of 1000, this is block 125. A chunk of 32 blocks at 96 is then tested from
  // its bit 29 on: without used blocks there it goes in place, otherwise the bound drops to sector
  // 768 and the chunk is stored.
  const uint64_t boundBlock = (bound_ + offset) / partition_.sectorsPerBlock;
  if (firstBlock > boundBlock) {
    return false;
  }
  if (chunk.size() < partition_.BitmapBytes()) {
    throw CorruptImage();
  }
  if (FindNthSetBit(chunk, boundBlock - firstBlock, blockCount) == kNoBit) {
    return firstBlock < boundBlock;
  }
  // The first chunk may start before the partition, and the maximum keeps its bound at 0 instead
  // of wrapping around. Lowering the bound relies on chunks arriving in ascending order, as one
  // already written above it would lie in the storage's room.
  bound_ = std::max(offset, firstBlock * partition_.sectorsPerBlock) - offset;
  LimitUnfilled(firstBlock / partition_.blocksPerChunk);
  return false;
}

void RestoreTarget::ProcessChunk(uint64_t firstBlock, uint32_t blockCount, ConstByteSpan chunk) {
  if (BelongsInPlace(firstBlock, blockCount, chunk)) {
    MarkChunkFilled(firstBlock);
    queue_.PostChunk(partition_, firstBlock, blockCount, chunk);
  } else {
    storage_->Add(firstBlock, chunk, queue_);
  }
}

void RestoreTarget::ProcessUncompressedChunk(uint64_t firstBlock, uint32_t blockCount,
                                             ConstByteSpan chunk) {
  if (storage_) {
    throw InternalError("uncompressed chunk not expected");
  }
  auto record = std::make_unique<WriteRecord>(partition_, firstBlock, chunk);
  const ConstByteSpan data = chunk.subspan(partition_.BitmapBytes());
  // The data must fill exactly the room that the bitmap calls for, before any block is dropped.
  if (data.empty() || data.size() != record->data.size()) {
    throw CorruptImage();
  }
  std::ranges::copy(data, record->data.begin());
  record->DropBlocksFrom(blockCount);
  MarkChunkFilled(firstBlock);
  queue_.PostWrite(std::move(record));
}

void RestoreTarget::FillWithZeros(const FSParameters& parameters, TickRange ticks) {
  Progress progress(parameters.progressSink, parameters.progressCounter, ticks.first, ticks.last);
  progress.Start(GetUnfilledChunkCount(), static_cast<uint32_t>(partition_.ChunkBytes()));
  for (uint64_t chunk = unfilled_.FindSet(); chunk != kNoBit;
       chunk = unfilled_.FindSet(chunk + 1)) {
    queue_.PostZeros(partition_, chunk * partition_.blocksPerChunk);
    progress.Advance(1);
    ThrowIfCanceled(placement_.cancelFlag);
  }
}

void RestoreTarget::Commit(PartitionInformation& record, const FSParameters& parameters, bool fixUp,
                           const Bitmap& filter, SequentialImageStreamBase* tail, TickRange ticks) {
  const bool resize = parameters.fsType != FSType::None;
  if (storage_) {
    // Stored chunks reach their place through the resize alone, and the storage and the image
    // cannot both supply the sectors above the bound.
    if (tail != nullptr || !resize) {
      throw InternalError("invalid parameters of RestoreTarget::Commit");
    }
    storage_->Finish(queue_);
  }
  if (GetUnfilledChunkCount() != 0) {
    // Before a resize the zeros get a quarter of the ticks: of 800 to 1000 they take 800 to 850,
    // and the resize takes the rest.
    const uint32_t fillEnd = resize ? ticks.first + (ticks.last - ticks.first) / 4 : ticks.last;
    FillWithZeros(parameters, {ticks.first, fillEnd});
    ticks.first = fillEnd;
  }
  // What follows reads the target directly, so every posted write must have reached it, and a
  // failed one must surface before the record changes.
  queue_.Wait();

  if (resize) {
    Resize(record, parameters, filter, tail, ticks);
    return;
  }
  record = PlaceRecord(record, placement_, {});
  if (fixUp && HasFSProcessor(record.fsType)) {
    FixPartition(record, parameters, filter);
  }
}

void RestoreTarget::Resize(PartitionInformation& record, const FSParameters& parameters,
                           const Bitmap& filter, SequentialImageStreamBase* tail, TickRange ticks) {
  // The source may be larger than the target, so its layout is worked out with as much room as
  // sector numbers allow. Subtracting the start keeps the end of the partition from overflowing.
  PartitionInformation unlimited = placement_;
  unlimited.partitionSectors = UINT64_MAX - placement_.startSector;
  PartitionInformation source = PlaceRecord(record, unlimited, {});
  source.partitionSectors = source.fsSectors;

  const bool hasStoredChunks = storage_ && !storage_->Empty();
  const auto stored = hasStoredChunks ? storage_->OpenReader() : nullptr;
  // The volume must cover the larger of the two, since the file system may shrink or grow. Without
  // stored chunks the whole target is writable and the tail supplies what lies past its end.
  RestoredVolume volume(partition_, hasStoredChunks ? bound_ : placement_.partitionSectors,
                        std::max(placement_.partitionSectors, source.fsSectors),
                        hasStoredChunks ? stored.get() : tail);
  source.drive = &volume;
  PartitionInformation copy = placement_;
  copy.drive = &volume;
  if (!hasStoredChunks) {
    CopyPartition(copy, source, parameters, filter, ticks.first, ticks.last);
    // The volume ends with this function, so the record must leave with the real drive.
    copy.drive = placement_.drive;
    record = copy;
    return;
  }

  // The file system first shrinks out of the storage's way, then grows to its final layout.
  FSParameters shrunk = CompactLayout(source.fsType);
  shrunk.keepGeometry = true;
  shrunk.layoutHint = parameters.layoutHint;
  shrunk.progressSink = parameters.progressSink;
  shrunk.progressCounter = parameters.progressCounter;
  // The shrink gets about three quarters of the ticks: of 850 to 1000 it ends at 963.
  const uint32_t shrinkEnd = ticks.last - (ticks.last - ticks.first) / 4;
  // The shrunk file system has to end at the bound, because the chunks above it are still being
  // read.
  copy.partitionSectors = bound_;
  CopyPartition(copy, source, shrunk, filter, ticks.first, shrinkEnd);

  FSParameters grown = parameters;
  // Zero leaves the number of FATs open, and the second copy reads a file system that was shrunk
  // to one. The number therefore comes from the original source.
  if (grown.fatCount == 0) {
    grown.fatCount = source.fatCount;
  }
  // Everything now lies below the bound on the target itself, so the second copy bypasses the
  // volume and may overwrite the storage. It gets an empty filter because the first copy has
  // applied it.
  copy.drive = placement_.drive;
  record = placement_;
  CopyPartition(record, copy, grown, {}, shrinkEnd, ticks.last);
}

}  // namespace resizer
