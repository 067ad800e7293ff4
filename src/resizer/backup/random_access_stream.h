// Reading a partition that is stored with a tree-type chunk map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/image_stream.h"
#include "resizer/library/progress.h"

namespace resizer {

// Every chunk owns a fixed number of the map's words. They either locate one contiguous range of
// the archive or list the archive blocks that hold the chunk.
class RandomAccessStream final : public ImageStream {
 public:
  RandomAccessStream(ri_file& archive, BlockStorage& storage, Region header, uint64_t sectorCount);

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;
  void GetRegions(RegionSet& regions) override;
  uint64_t GetPhysicalLocation(uint64_t sector) override { return sector; }
  uint64_t AdviseSequential(uint64_t /*sector*/, uint64_t /*count*/) override { return 0; }

  const ChunkGeometry& Map() const { return header_; }
  uint64_t GetChunkCount() const { return header_.chunkCount; }
  bool HasChunk(uint64_t chunk);
  // Calls `visit` for each chunk from `first` on that has data, in ascending order.
  void ForEachChunk(const std::function<void(uint64_t chunk)>& visit, uint64_t first = 0);
  // Nothing for a chunk that is absent or kept in a list of blocks.
  std::optional<Region> GetContiguousChunk(uint64_t chunk);
  // The offset of a contiguous chunk, the number of a listed chunk's first block, or 0.
  uint64_t GetChunkLocation(uint64_t chunk);
  // The chunk as stored, valid until the next call; a clear bitmap for an absent chunk.
  ConstByteSpan GetChunk(uint64_t chunk);

  // Hands the target every chunk that has data, the contiguous ones first and in archive order.
  void CopyTo(const CancelFlag* cancel, Progress& progress, CopyTarget& target);

 private:
  struct Header : ChunkGeometry {
    uint64_t chunkCount = 0;
    uint32_t wordsPerChunk = 0;
    uint32_t rootBlock = ChunkMapCache::kNothing;
    uint32_t secondRootBlock = ChunkMapCache::kNothing;
  };

  static Header ReadHeader(ri_file& archive, Region location, uint32_t storageBlockSize);
  uint32_t FirstWord(uint64_t chunk);
  void ForEachBlock(uint64_t chunk, const std::function<void(uint32_t block)>& visit);
  ConstByteSpan LoadTreeTypeChunk(uint64_t chunk);
  void LoadChunk(uint64_t chunk);
  void ReadBytes(uint64_t offset, ByteSpan output);

  ri_file& archive_;
  BlockStorage& storage_;
  const Header header_;
  ChunkMapCache words_;
  Bytes stored_;
  DecodedChunk current_;
  std::optional<uint64_t> currentChunk_;
};

}  // namespace resizer
