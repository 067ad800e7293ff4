// Reading a partition that is stored with a sequential chunk map.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "resizer/backup/image_stream.h"
#include "resizer/library/progress.h"

namespace resizer {

// Serves the bytes of a partition from a table of chunks, wherever those are kept.
class SequentialImageStreamBase {
 public:
  virtual ~SequentialImageStreamBase() = default;

  const ChunkMapInfo& Map() const { return map_; }
  // `offset` counts from the start of the partition.
  void ReadBytes(uint64_t offset, ByteSpan output);

 protected:
  SequentialImageStreamBase(ChunkMapInfo map, DedupSource* source);

  // The stored bytes of a chunk, valid until the next call.
  virtual ConstByteSpan ReadArchive(uint64_t offset, uint32_t size) = 0;

  const ChunkMapInfo map_;
  DedupSource* const source_;
  std::vector<BlockDigest> digests_;  // Only with DedupMode::Chunks.
  std::optional<size_t> currentIndex_;

 private:
  void LoadChunk(size_t index);

  DecodedChunk current_;
};

class SequentialImageStream final : public ImageStream, public SequentialImageStreamBase {
 public:
  // `map` is the one that the partition's regions locate.
  SequentialImageStream(ri_file& archive, SequentialChunkMap map, const PartitionRegions& regions,
                        uint64_t sectorCount, DedupSource* source);

  // Throws its failures.
  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;
  void GetRegions(RegionSet& regions) override;
  uint64_t GetPhysicalLocation(uint64_t sector) override;
  uint64_t AdviseSequential(uint64_t sector, uint64_t count) override;

  void AddChunkRegion(size_t index, RegionSet& regions) const;

  // Hands the target, in archive order, every chunk that has no set bit in `excluded`.
  void CopyTo(const Bitmap& excluded, const CancelFlag* cancel, Progress& progress,
              CopyTarget& target);

  // Starts `shared` again with one bit for each chunk, set where `other`, a stream of the same
  // archive, has the very same chunk in the same place.
  void FillExcludeBitmap(Bitmap& shared, const SequentialImageStream& other) const;

 private:
  ConstByteSpan ReadArchive(uint64_t offset, uint32_t size) override;
  void CopyDeduplicated(std::span<const size_t> indexes, const CancelFlag* cancel,
                        Progress& progress, CopyTarget& target);
  uint64_t BlockOf(uint64_t sector) const;

  ri_file& archive_;
  Bytes stored_;
};

}  // namespace resizer
