// Puts the chunks of a stored partition on a drive and makes a volume of them.
#pragma once

#include <cstdint>
#include <optional>

#include "resizer/backup/chunk_storage.h"
#include "resizer/generic/fs_parameters.h"
#include "resizer/generic/partition_information.h"

namespace resizer {

struct TickRange {
  uint32_t first = 0;
  uint32_t last = Progress::kScale;
};

// The record of `source` as it would be on the placement of `target`, drive included.
PartitionInformation PlaceRecord(const PartitionInformation& source,
                                 const PartitionInformation& target,
                                 const FSParameters& parameters);

// All calls come from the restoring thread: optionally SetRestoreBound, then the chunks, then one
// Commit. A failure leaves the drive partly written.
class RestoreTarget final : public CopyTarget {
 public:
  // Where the first `zeroFilledSectors` sectors of the source have no chunk, the commit writes
  // zeros, and so it does for the blocks that a chunk there holds nothing of. ResizeImpossible
  // when the source's blocks are not made of whole sectors of the drive.
  RestoreTarget(const PartitionInformation& placement, const ChunkGeometry& source,
                uint64_t zeroFilledSectors, DedupSource* dedupSource);

  // The source's geometry in the drive's sectors.
  const ChunkGeometry& Geometry() const { return partition_; }
  // The least that the file system can be shrunk to; the whole target when it cannot.
  uint64_t GetRequiredSectors(const PartitionInformation& source) const;
  // Chunks with data from this sector on go to a ChunkStorage in the rest of the target.
  void SetRestoreBound(uint64_t bound);

  // Spares the chunk-sized stretch around the block its zeros.
  void MarkChunkFilled(uint64_t block);
  // One bit for each stretch that is still to be filled with zeros.
  const Bitmap& UnfilledChunks() const { return unfilled_; }
  uint64_t GetUnfilledChunkCount() const { return unfilled_.Count(); }

  void ProcessChunk(uint64_t firstBlock, uint32_t blockCount, ConstByteSpan chunk) override;
  void ProcessUncompressedChunk(uint64_t firstBlock, uint32_t blockCount,
                                ConstByteSpan chunk) override;

  // Turns `record` from the source's into the restored volume's. When `parameters` name a file
  // system it is resized in place, and `tail`, if given, supplies what lies beyond the target.
  // Otherwise the volume only gets its fix-up, if `fixUp` asks for that.
  void Commit(PartitionInformation& record, const FSParameters& parameters, bool fixUp,
              const Bitmap& filter, SequentialImageStreamBase* tail, TickRange ticks);

 private:
  bool BelongsInPlace(uint64_t firstBlock, uint32_t blockCount, ConstByteSpan chunk);
  void LimitUnfilled(uint64_t chunks);
  void FillWithZeros(const FSParameters& parameters, TickRange ticks);
  void Resize(PartitionInformation& record, const FSParameters& parameters, const Bitmap& filter,
              SequentialImageStreamBase* tail, TickRange ticks);

  PartitionInformation placement_;
  WriteRequest partition_;
  uint64_t bound_;  // The sectors before it are in place.
  std::optional<ChunkStorage> storage_;
  Bitmap unfilled_;
  RestoreQueue queue_;  // Last, because its workers use the members above.
};

}  // namespace resizer
