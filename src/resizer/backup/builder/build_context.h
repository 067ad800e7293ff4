// What the steps of one commit, or of one cloning, share.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/backup/builder/hash_tables.h"
#include "resizer/backup/builder/image_builder.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/stream_wrapper.h"

namespace resizer {

using DataType = StreamWrapper::DataType;

struct BuildContext {
  const BackupImageBuilder::Parameters& parameters;
  ri_file& archive;  // In plain form.
  ri_file& rawArchive;
  StreamWrapper& stream;
  HashTables& tables;
  HashStorage* hashStorage = nullptr;
  LocalJournal* journal = nullptr;
  bool edited = false;  // The point saves edited partitions.

  const CancelFlag* cancel = nullptr;
  StageCallback* stages = nullptr;
  ProgressSink* sink = nullptr;
  uint64_t progressCounter = 0;
  // Why the data no longer comes from one instant. The commit then only writes chunks, and fails.
  Common::Error inconsistency;

  // An edit reuses a chunk only at its own place: a chunk that it wrote then lies past the data
  // of the points before it, or in the hash storage, wherever it equals a chunk stored before.
  bool Deduplicates() const {
    return !edited && parameters.deduplication != DeduplicationScope::None;
  }
  bool IsFullBackup() const { return parameters.pointKind == PointKind::Full; }
  bool MayAbandonSnapshot() const {
    return parameters.readErrorMode == ReadErrorMode::ContinueWithoutSnapshot && journal != nullptr;
  }

  void Announce(BackupStage stage, std::optional<uint32_t> id = {}) const;
  std::unique_ptr<Compressor> MakeCompressor(uint32_t algorithm) const;
  // The table for chunks of that form. Without deduplication one table serves all.
  HashTable& TableFor(const ChunkGeometry& geometry) const;
  // The form for a partition that has no parent.
  DedupMode ChooseDedupMode(const ChunkGeometry& geometry) const;
  // Has to come between reading the archive and writing: a container has one position for both.
  void ReturnToEnd() const;
  // No data is an absent region.
  Region Write(ConstByteSpan data, DataType type) const;
};

HashTableDescription DescribeChunks(const ChunkGeometry& geometry);

// The stages of which a snapshot volume is told.
namespace snapshot_stage {
inline constexpr uint32_t kBegin = 0x12;
inline constexpr uint32_t kWithChangeTracking = 0x4000;
inline constexpr uint32_t kAnalyzed = Fdisk::SnapshotVolume::kResetRequests;
inline constexpr uint32_t kDataRead = 0x800;
inline constexpr uint32_t kCommitted = 0x1000;
inline constexpr uint32_t kAbandon = 0x8000;  // Serve the live volume from now on.
}  // namespace snapshot_stage

// A partition of the new point that is to be read.
struct PartitionAdditions final : ImageItemAdditions {
  void NotifySnapshot(uint32_t flags, Common::ErrorSite site = {}) const;

  PartitionItem* item = nullptr;
  uint32_t id = 0;
  std::unique_ptr<Fdisk::SnapshotVolume> volume;
  bool backUpFirst = false;
  const PartitionItem* editedFrom = nullptr;
  ConstByteSpan bootEntries;  // As stored.
};

}  // namespace resizer
