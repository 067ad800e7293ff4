// The state of one cloning: what each source item's map says, which source chunks are to be copied
// and where they went, and which ones the target already holds. Used by clone_points.cpp (points,
// the copy loop, disk and extra-file maps) and clone_partition.cpp (partitions).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/backup/image_reader_imp.h"
#include "resizer/backup/maintenance/read_sorted_chunks.h"
#include "resizer/backup/undedup.h"

namespace resizer {

// What a source item's map says, and how its chunks go into the target.
struct CloneItemInfo {
  ImageItemType type = ImageItemType::None;
  // Partitions only. The geometry's mode is the source's.
  ChunkGeometry geometry;
  DedupMode targetMode = DedupMode::None;
  bool tree = false;
  bool wide = false;  // Entries hold positions.
  // Of a point saved from a mounted disk: where the chunks that it stored itself begin. Only those
  // before, which it took over from its source, may stand for a chunk of the target at their place.
  std::optional<uint64_t> editsOwnData;
  // The algorithm of the chunks that are recompressed: one that the map's flag can read.
  uint32_t conversion = compression::kStored;
  const PreviousBackup* previous = nullptr;
  uint64_t chunksEnd = 0;                    // Of the chunks that are copied for it.
  Bitmap metadataChunks;                     // One bit for each entry of the map.
  std::shared_ptr<Compressor> compressor;    // For `conversion`.
  std::shared_ptr<Compressor> decompressor;  // For the source's chunks.

  // The geometry under which the target stores its chunks.
  ChunkGeometry TargetGeometry() const {
    ChunkGeometry target = geometry;
    target.dedupMode = targetMode;
    return target;
  }
};

// A source chunk whose place in the target is known without copying it.
struct ReusedChunk {
  Region place;  // Its position is kDeduplicatedChunkOffset for a deduplication reference.
  BlockDigest digest{};
};

// A source chunk that is copied, and where it went.
struct PlannedChunk {
  CloneItemInfo* owner = nullptr;
  uint32_t size = 0;
  std::optional<Region> place;
};

// A partition chunk in the form of another deduplication mode. A chunk that becomes a reference
// has no stored bytes: the target's hash storage took it.
struct ConvertedChunk {
  Bytes stored;
  std::optional<ReusedChunk> reference;
};

// `chunk` is as stored, or for a source reference the chunk's digest, of `size` plain bytes.
ConvertedChunk ConvertChunk(ConstByteSpan chunk, uint32_t size, const CloneItemInfo& info,
                            DedupMode sourceMode, DedupMode targetMode, bool zeroBitmap,
                            DedupSource* store, HashStorage* storage);
// Gives the target's hash storage the blocks that a block-deduplicated chunk refers to.
void RebackupDedupBlocks(ConstByteSpan chunk, const CloneItemInfo& info, DedupSource& store,
                         HashStorage& storage);

// The header of a rewritten map: the source's records, but for the compression flag and, unless
// `keepDedup`, those of the tree form and of deduplication, which follow `mode`. With
// `sequentialCount` a tree-type header becomes that of a map of so many entries with positions.
StoreBuilder RewriteMapHeader(StoreReader& source, uint32_t compressionFlag, bool keepDedup,
                              DedupMode mode, std::optional<uint64_t> sequentialCount = {});
// A map's entries, compressed as its flag asks.
Bytes EncodeClonedMap(const StoreBuilder& header, std::span<const ChunkEntry> entries,
                      EntryWidth width, uint32_t compressionFlag);

class CloneHelper final : private SortedChunkSink {
 public:
  CloneHelper(BackupImageReaderImp& reader, BackupImageBuilderImp& target, BuildContext& context,
              std::span<const uint32_t> points);

  // The source end of what is to be copied before the item can be finished.
  uint64_t GetLastChunkOffset(uint32_t index) const;
  // Copies, in source order, every planned chunk that starts below the bound. `progress` advances
  // by the stored bytes of each.
  void CopyUpTo(uint64_t bound, Progress& progress);
  uint64_t PlannedBytes() const { return plannedBytes_; }

  void CloneSimpleItem(uint32_t index);
  void ClonePartition(uint32_t index);
  // `CopyData`: the region's bytes at the target's end; an empty region stays empty.
  Region CopyData(Region region, DataType type);

  // Of the point being cloned.
  uint64_t dataBytes = 0;
  bool keepSourceSize = false;

 private:
  void ProcessImageItem(uint32_t index);
  void ProcessPartition(const PartitionItem& item, CloneItemInfo& info);
  void ChooseTargetMode(const PartitionItem& item, CloneItemInfo& info) const;
  void PerformIncrement(const PartitionItem& item, const SequentialChunkMap& map,
                        const CloneItemInfo& info);
  void AddChunk(uint64_t offset, uint32_t size, CloneItemInfo& info);
  // Where a chunk of a tree-type map went, once it is copied or converted.
  Region CloneTreeChunk(RandomAccessStream& stream, uint64_t chunk, uint64_t key,
                        const CloneItemInfo& info);
  // A chunk that the source's deduplication store holds, in the target's form.
  Region RebuildChunk(const BlockDigest& digest, uint32_t size, bool metadata,
                      const CloneItemInfo& info);
  // Where a source reference goes: a chunk that `rebuilt` knows, or one rebuilt now.
  Region PlaceReference(const BlockDigest& digest, uint32_t size, bool metadata,
                        const CloneItemInfo& info, HashTable* rebuilt);
  Region WriteChunk(ConstByteSpan chunk, bool metadata);

  void Take(const SortedChunk& chunk, ConstByteSpan bytes) override;
  // The target mode that a chunk of that kind gets.
  DedupMode EffectiveTargetMode(const CloneItemInfo& info, bool metadata) const;
  bool KeepsMetadataInArchive(bool metadata) const {
    return metadata && !context_.parameters.deduplicateMetadata;
  }

  const CloneItemInfo& InfoOf(uint32_t index) const;
  // Nothing for a chunk that is neither reused nor planned.
  std::optional<Region> FindNewLocation(uint64_t offset) const;
  const BlockDigest& GetHash(uint64_t offset) const;

  BackupImageReaderImp& reader_;
  ri_file& source_;
  DedupSource* const store_;
  BackupImageBuilderImp& target_;
  BuildContext& context_;
  Parents parents_;
  std::map<uint32_t, CloneItemInfo> infos_;
  std::map<uint64_t, ReusedChunk> reused_;
  std::set<uint64_t> metadataChunks_;
  std::map<uint64_t, PlannedChunk> plan_;
  std::map<uint64_t, PlannedChunk>::iterator next_;
  uint64_t plannedBytes_ = 0;
  Progress* progress_ = nullptr;  // While copying.
};

}  // namespace resizer
