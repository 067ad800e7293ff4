// Chooses the stored partitions that a new point builds on, and loads their digests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "resizer/backup/builder/previous_backup.h"

namespace resizer {

constexpr bool IsDifferential(PointKind kind) {
  return kind == PointKind::Differential || kind == PointKind::LateDifferential;
}

// The index of the point on which the point at `index` depends.
std::optional<uint32_t> FindPreviousDependentPit(const ImageList& list, uint32_t index);

// For a point saved from a mounted disk that is about to be stored as another kind (the first
// point of a list is stored without one): drops the file digests and tracking ids of its
// partitions, which nothing would then keep a later backup of the volume from trusting.
void ForgetWhatAnEditCannotVouchFor(ImageList& list, uint32_t point);

// The partitions that the edited point at `point` stored itself, rather than took over from the
// point it was copied from: those whose map no point other than an edit holds.
std::vector<PartitionItem> EditedPartitionsOf(const ImageList& list, uint32_t point);
// For edits that leave the list, or stop being edits: the volume may hold one of them, restored
// onto it, and nothing would then show a later backup where. Drops the file digests of every copy
// of those volumes, so that the next backup of each reads its files again.
void ForgetFileDigestsOfVolumes(ImageList& list, std::span<const PartitionItem> edits);

class Parents {
 public:
  explicit Parents(const BuildContext& context) : context_(context) {}

  // Considers the first `itemCount` items, and selects for each of `partitions` its closest
  // earlier copy. `changesId` is that of the new point.
  void EnumeratePossibleParents(const ImageList& list, uint32_t itemCount,
                                std::span<const PartitionItem* const> partitions,
                                const ImageId& changesId);
  // In place of the above: the edited partitions descend from the items that they were copied from.
  void SelectEditedParents(std::span<PartitionAdditions* const> partitions);

  // Fills the hash tables or, for the partitions that were not selected, the Bloom filter.
  void LoadMaps(bool allowBloomFilter);

  // Both give null for no parent.
  const PreviousBackup* FindPreviousBackup(const PartitionItem& item,
                                           uint32_t sectorsPerBlock) const;
  const PreviousBackup* GetBackupOf(const PartitionItem& parent) const;

  // Gives the tables' placeholders the places at which the partitions behind the Bloom filter hold
  // them. `renewFilter` also sizes and fills the filter for the next point.
  void ResolveFuzzyItems(bool renewFilter);

 private:
  struct Entry {
    uint32_t index = 0;
    const PartitionItem* item = nullptr;
    const PointInTime* point = nullptr;
    bool offersDigests = false;  // It lies within the scope of deduplication.
    bool selected = false;
    std::unique_ptr<PreviousBackup> backup;  // Only of a selected one.

    uint64_t DigestCount() const { return item->regions.digests.size / sizeof(BlockDigest); }
    // What was written to a mounted disk: its metadata says nothing of the volume it came from.
    bool IsEdit() const { return point != nullptr && point->kind == PointKind::Edited; }
  };

  void AddEntries(const ImageList& list, uint32_t itemCount);
  void Select(const PartitionItem& partition, const ImageId& changesId);
  void LoadIntoTables(Entry& entry);
  std::optional<Bitmap> BlocksAnEditMayHaveChanged(const Entry& copy,
                                                   const PreviousBackup& backup) const;
  // Where a chunk of `edit` came from: what may vouch for the bytes that it holds.
  enum class Origin {
    Backup,  // A backup that holds file digests of the volume: it vouches as that backup does.
    Edit,    // An edit stored it, this one or one that it was made of.
    // A point that holds no file digests of the volume, such as an edit stored as another kind
    // once it became the first point: only the copy's own chunk can vouch for it.
    Unvouched,
  };
  Origin OriginOf(const ChunkEntry& chunk, const PartitionItem& edit) const;
  void LoadIntoFilter(const Entry& entry);

  // The data that a point stored itself: from the end of the points before it to the start of the
  // next, since its stated size leaves out what a removal released.
  struct PointData {
    Region data;
    bool edited = false;
    std::vector<const PartitionItem*> partitions;
  };

  const BuildContext& context_;
  std::vector<Entry> entries_;  // In the order of their maps in the archive.
  std::vector<Entry> edits_;    // The partitions of every edited point, candidates or not.
  std::vector<PointData> storedByPoint_;  // Of every point.
};

}  // namespace resizer
