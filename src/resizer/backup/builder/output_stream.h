// Turns one partition into chunks: output_plan.cpp decides which chunks there are and which of them
// the parent already holds, output_stream.cpp reads the others, output_map.cpp describes them all.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "resizer/backup/builder/chunk_layout.h"
#include "resizer/backup/builder/chunk_pipeline.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/backup/builder/volume_content.h"

namespace resizer {

// Blocks are numbered as the chunk map does: the grid starts early enough for the file system's
// first block to start a chunk. The blocks before that one are the head.
//
// The calls come in the order of their declarations, all from one thread.
class OutputStream {
 public:
  OutputStream(BuildContext& context, PartitionAdditions& partition);

  void AnalyzeFileSystem(const Parents& parents);
  const ChunkGeometry& Geometry() const { return map_; }
  bool HasExclusionBitmap() const { return !content_.FilterBitmap().Empty(); }
  PartitionAdditions& Partition() const { return partition_; }
  uint64_t TotalSectors() const { return totalSectors_; }
  uint64_t SectorsToBackUp() const { return sectorsToBackUp_; }

  // Posts the next chunks that are still to be read; false when there are none.
  bool ReadNext(ChunkPipeline& pipeline);
  // Posts the chunk that holds the sector.
  void BackupOutOfOrder(ChunkPipeline& pipeline, uint64_t sector);
  uint64_t SectorsHandedOn() const { return sectorsHandedOn_; }

  // These two need a drained pipeline. The first posts the chunks that were held back as perhaps
  // stored, and turned out not to be stored in a way that this partition can refer to.
  void RewriteUnresolved(ChunkPipeline& pipeline);
  // Gives the partition's item its regions.
  void WriteMap();

 private:
  bool IsAware() const { return content_.IsFileSystemAware(); }
  uint64_t BlockEnd() const { return headBlocks_ + content_.BlockCount(); }
  uint64_t ChunkEnd(size_t chunk) const;
  uint64_t FirstSectorOf(uint64_t block) const;
  void MarkSectors(Bitmap& blocks, uint64_t first, uint64_t end, bool value) const;
  uint64_t CountUsed(uint64_t begin, uint64_t end) const;

  const PreviousBackup* FindParent(const Parents& parents, uint32_t sectorsPerBlock) const;
  uint32_t NominalChunkBlocks(uint32_t sectorsPerBlock, bool variableLayout) const;
  void AnalyzeFiles(const PreviousBackup* parent);
  bool FitsGeometry(const PreviousBackup& parent) const;
  void ChooseGeometry(const PreviousBackup* parent);
  bool ApplyChangeBlockTracking(std::string_view id);
  bool FindUnchangedBlocks(const PreviousBackup* parent);
  void PrepareVolume();
  void LayOutChunks();
  void InheritChunks(const PreviousBackup* parent, bool unchangedMeansEmpty);
  void InheritChunk(size_t chunk, PreviousBackup::Chunk source);
  void MarkMetadataChunks();

  std::unique_ptr<ChunkJob> MakeJob(size_t chunk);
  std::unique_ptr<ChunkJob> MakeZeroJob(size_t chunk);
  BlockDigest DigestOfZeros() const;
  void SubmitChunks(ChunkPipeline& pipeline, size_t first, size_t end);
  // Without a buffer these only tell the volume that the sectors need no longer be preserved.
  void ReadBlockRange(uint64_t begin, uint64_t end, uint8_t* buffer);
  void ReadHead(uint64_t begin, uint64_t end, uint8_t* buffer);
  void ReadDrive(uint64_t sector, uint64_t count, uint8_t* buffer);

  Bytes CollectEntries();
  Bitmap PackUsedBlocks() const;

  BuildContext& context_;
  PartitionAdditions& partition_;
  VolumeContent content_;
  FileSystemBitmaps files_;
  SequentialChunkMap map_;  // Without entries until WriteMap.
  uint64_t headBlocks_ = 0;
  Bitmap used_;       // Empty when every block is stored.
  Bitmap unchanged_;  // Blocks that need not be read.

  ChunkStarts starts_;
  std::vector<uint32_t> hashIndexes_;  // The pipeline owns those of the chunks that it holds.
  Bitmap pending_;
  Bitmap metadataChunks_;
  size_t cursor_ = 0;
  HashTable* table_ = nullptr;
  // The entry of a chunk of zeros, which a sector-by-sector copy leaves out; else 0.
  uint32_t zeroIndex_ = 0;

  uint64_t totalSectors_ = 0;
  uint64_t sectorsToBackUp_ = 0;
  uint64_t sectorsHandedOn_ = 0;
};

}  // namespace resizer
