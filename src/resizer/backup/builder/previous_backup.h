#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resizer/backup/builder/build_context.h"
#include "resizer/generic/operations.h"

namespace resizer {

// A stored partition whose chunks a new one can take over.
class PreviousBackup {
 public:
  // Enters a chunk into a table and returns its index there, or 0 for leaving it out.
  using AddChunk = std::function<uint32_t(HashTable&, const HashEntry&)>;

  struct Chunk {
    uint32_t hashIndex = 0;  // 0 when there is no such chunk.
    uint32_t blocks = 0;
  };

  // Offers every chunk to `add`; the digests of those left out go into the Bloom filter. Null for a
  // partition that cannot be a parent: one with a tree-type map or without digests.
  static std::unique_ptr<PreviousBackup> Load(const BuildContext& context,
                                              const PartitionItem& item, const AddChunk& add);
  // The digests vouch for the files' blocks, except for those set in `unvouched`.
  void LoadFileHashes(ri_file& archive, Bitmap unvouched);
  void LoadBlockBitmap(ri_file& archive);

  const ChunkGeometry& GetChunkMap() const { return map_; }
  bool UsesVariableLayout() const { return map_.variableLayout; }
  bool WasSectorBySector() const { return sectorBySector_; }
  const std::string& GetChangeTrackingId() const { return trackingId_; }
  // Afterwards no tracker's report counts as all that changed since this backup.
  void ForgetChangeTrackingId() { trackingId_.clear(); }
  void GetFileHashes(FileSystemBitmaps& bitmaps) const;
  // Clears the blocks that the file digests do not vouch for.
  void ClearUnvouchedBlocks(Bitmap& unchanged) const;

  // Whether this backup holds a chunk of that span and digest at that block.
  bool HoldsChunk(uint64_t firstBlock, uint32_t blocks, const BlockDigest& digest) const;

  // Whether that partition, cut into such blocks, can have its chunks where this one has them.
  bool IsCompatible(const PartitionItem& item, uint32_t sectorsPerBlock) const;
  // The chunk that starts at exactly that block.
  Chunk GetChunkHashIndex(uint64_t firstBlock) const;
  // Clears the bits of the blocks that were not stored, if it is known which those are.
  void ApplyBlockBitmap(Bitmap& blocks) const;

 private:
  void LoadExtraStore(ri_file& archive);
  void ExportHashTable(const BuildContext& context, const AddChunk& add);

  PartitionRegions regions_;
  bool sectorBySector_ = false;
  SequentialChunkMap map_;
  std::vector<uint32_t> hashIndexes_;  // For each chunk of the map.
  std::vector<BlockDigest> digests_;   // For each chunk of the map.
  std::string trackingId_;
  Bytes fileHashes_;
  size_t fileHashBitmapBytes_ = 0;
  Bitmap unvouched_;
  Bitmap storedBlocks_;
};

}  // namespace resizer
