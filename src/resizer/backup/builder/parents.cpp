#include "resizer/backup/builder/parents.h"

#include <algorithm>
#include <tuple>

#include "common/byte_view.h"
#include "common/sort.h"
#include "resizer/backup/archive_access.h"

namespace resizer {
namespace {

const PointInTime& PointAt(const ImageList& list, uint32_t index) {
  const auto* point = list.Find<PointInTime>(index);
  if (point == nullptr) {
    throw InternalError("item is not PIT");
  }
  return *point;
}

// The points that a new one of that kind may refer to, as indexes. Once an image has a differential
// point, later ones skip what lies between the base of the differentials and the last of them.
std::vector<uint32_t> CandidatePoints(const ImageList& list, uint32_t itemCount, PointKind kind) {
  if (list.Find<PointInTime>(0) == nullptr) {
    throw InternalError("first item is not a PIT");
  }
  std::vector<uint32_t> points = {0};
  std::optional<size_t> firstDifferential;
  size_t lastDifferential = 0;
  PointKind mode = kind;
  for (uint32_t index = list.NextPoint(0); index < itemCount; index = list.NextPoint(index)) {
    if (IsDifferential(PointAt(list, index).kind)) {
      firstDifferential = firstDifferential.value_or(points.size());
      lastDifferential = points.size();
      mode = PointAt(list, index).kind;
    }
    points.push_back(index);
  }
  const size_t baseEnd =
      mode == PointKind::Differential ? 1 : firstDifferential.value_or(points.size());
  const size_t resume = IsDifferential(kind) ? points.size() : std::max(baseEnd, lastDifferential);
  points.erase(points.begin() + baseEnd, points.begin() + resume);
  return points;
}

bool IsInScope(DeduplicationScope scope, bool firstOfMachine, bool lastOfMachine) {
  using enum DeduplicationScope;
  return scope == AllPoints || (scope >= LastPointOfEachMachine && lastOfMachine) ||
         (scope == FirstAndLastPointOfEachMachine && firstOfMachine);
}

bool IsSameFatLayout(const PartitionInformation& one, const PartitionInformation& other) {
  const auto fatLayout = [](const PartitionInformation& record) {
    return std::tie(record.reservedSectors, record.sectorsPerFat, record.fatCount,
                    record.rootDirectorySectors);
  };
  const FSType type = one.fsType;
  const bool isFat = type == FSType::FAT16 || type == FSType::FAT32 || type == FSType::ExFAT;
  return !isFat || fatLayout(one) == fatLayout(other);
}

bool IsSamePartition(const PartitionItem& one, const PartitionItem& other) {
  const auto layout = [](const PartitionInformation& record) {
    return std::tie(record.sectorSize, record.startSector, record.partitionSectors,
                    record.fsSectors, record.sectorsPerBlock, record.blockCount,
                    record.fileRecordBytes, record.fsType, record.volumeId);
  };
  return layout(one.information) == layout(other.information) &&
         IsSameFatLayout(one.information, other.information) &&
         one.description.id == other.description.id;
}

// Whether the two state one file system layout: identifier, type, sector and block sizes and
// counts, wherever the partition lay and however large it was, so that a volume restored into a
// moved or grown partition is still the volume that was stored. Partitions without a file system
// state no identifier: any two of the same counts match.
bool HaveSameFileSystemLayout(const PartitionItem& one, const PartitionItem& other) {
  const auto layout = [](const PartitionInformation& record) {
    return std::tie(record.sectorSize, record.fsSectors, record.sectorsPerBlock, record.blockCount,
                    record.fileRecordBytes, record.fsType, record.volumeId);
  };
  return layout(one.information) == layout(other.information) &&
         IsSameFatLayout(one.information, other.information);
}

}  // namespace

std::optional<uint32_t> FindPreviousDependentPit(const ImageList& list, uint32_t index) {
  PointAt(list, 0);
  const PointKind kind = PointAt(list, index).kind;
  if (index == 0 || kind == PointKind::Full) {
    return std::nullopt;
  }
  uint32_t previous = 0;
  if (kind == PointKind::Differential) {
    return previous;
  }
  // A point directly before the new one holds nothing to depend on.
  for (uint32_t point = 0; point + 1 < index; point = list.NextPoint(point)) {
    if (kind == PointKind::LateDifferential && IsDifferential(PointAt(list, point).kind)) {
      break;
    }
    previous = point;
  }
  return previous;
}

void ForgetWhatAnEditCannotVouchFor(ImageList& list, uint32_t point) {
  for (uint32_t index = point + 1; index < list.NextPoint(point); ++index) {
    if (auto* partition = list.Find<PartitionItem>(index)) {
      partition->regions.fileHashes = {};
      partition->regions.extraStore = {};
    }
  }
}

std::vector<PartitionItem> EditedPartitionsOf(const ImageList& list, uint32_t point) {
  // An edit of an edit shares the maps that it did not change with the first edit, so a map that
  // only edits hold is still one that an edit stored.
  std::vector<uint64_t> heldByOtherPoints;
  for (uint32_t other = 0; other < list.ItemCount(); other = list.NextPoint(other)) {
    if (other == point || PointAt(list, other).kind == PointKind::Edited) {
      continue;
    }
    for (uint32_t index = other + 1; index < list.NextPoint(other); ++index) {
      if (const auto* item = list.Find<PartitionItem>(index)) {
        heldByOtherPoints.push_back(item->regions.map.position);
      }
    }
  }
  std::vector<PartitionItem> edited;
  for (uint32_t index = point + 1; index < list.NextPoint(point); ++index) {
    const auto* item = list.Find<PartitionItem>(index);
    if (item != nullptr && !item->regions.map.Empty() &&
        std::ranges::find(heldByOtherPoints, item->regions.map.position) ==
            heldByOtherPoints.end()) {
      edited.push_back(*item);
    }
  }
  return edited;
}

void ForgetFileDigestsOfVolumes(ImageList& list, std::span<const PartitionItem> edits) {
  for (uint32_t index = 0; index < list.ItemCount(); ++index) {
    auto* item = list.Find<PartitionItem>(index);
    if (item != nullptr && std::ranges::any_of(edits, [&](const PartitionItem& edit) {
          return HaveSameFileSystemLayout(edit, *item);
        })) {
      item->regions.fileHashes = {};
    }
  }
}

void Parents::EnumeratePossibleParents(const ImageList& list, uint32_t itemCount,
                                       std::span<const PartitionItem* const> partitions,
                                       const ImageId& changesId) {
  if (context_.IsFullBackup() || itemCount == 0) {
    return;
  }
  AddEntries(list, itemCount);
  const auto mapPosition = [](const Entry& entry) { return entry.item->regions.map.position; };
  SortStably(entries_, mapPosition);
  entries_.erase(std::ranges::unique(entries_, {}, mapPosition).begin(), entries_.end());
  for (const PartitionItem* partition : partitions) {
    Select(*partition, changesId);
  }
}

void Parents::AddEntries(const ImageList& list, uint32_t itemCount) {
  std::vector<uint32_t> points = CandidatePoints(list, itemCount, context_.parameters.pointKind);
  const auto machineOf = [&](uint32_t index) { return PointAt(list, index).secondaryId; };
  SortStably(points, machineOf);
  for (size_t i = 0; i < points.size(); ++i) {
    const ImageId machine = machineOf(points[i]);
    const bool inScope =
        IsInScope(context_.parameters.deduplication, i == 0 || machineOf(points[i - 1]) != machine,
                  i + 1 == points.size() || machineOf(points[i + 1]) != machine);
    const uint32_t end = list.NextPoint(points[i]);
    for (uint32_t index = points[i]; index < end; ++index) {
      const auto* item = list.Find<PartitionItem>(index);
      if (item != nullptr && !item->regions.map.Empty()) {
        entries_.push_back({index, item, &PointAt(list, points[i]), inScope});
      }
    }
  }
  for (uint32_t point = 0; point < itemCount; point = list.NextPoint(point)) {
    const PointInTime& pit = PointAt(list, point);
    const uint64_t ownDataStart = list.OwnDataStart(point);
    // Old writers stored no start: then the point's data may reach anywhere past its own start.
    const uint32_t next = list.NextPoint(point);
    const uint64_t nextStart = next < itemCount ? PointAt(list, next).startPosition : 0;
    const uint64_t end = nextStart != 0 ? nextStart : UINT64_MAX;
    PointData& stored = storedByPoint_.emplace_back();
    stored.data = {ownDataStart, end - std::min(end, ownDataStart)};
    stored.edited = pit.kind == PointKind::Edited;
    for (uint32_t index = point + 1; index < std::min(next, itemCount); ++index) {
      if (const auto* item = list.Find<PartitionItem>(index)) {
        stored.partitions.push_back(item);
        if (stored.edited) {
          edits_.push_back({.index = index, .item = item, .point = &pit});
        }
      }
    }
  }
}

Parents::Origin Parents::OriginOf(const ChunkEntry& chunk, const PartitionItem& edit) const {
  if (chunk.IsDeduplicated()) {
    return Origin::Edit;
  }
  Origin origin = Origin::Backup;
  for (const PointData& point : storedByPoint_) {
    if (chunk.offset < point.data.position || chunk.offset >= point.data.End()) {
      continue;
    }
    if (point.edited) {
      return Origin::Edit;
    }
    if (std::ranges::any_of(point.partitions, [&](const PartitionItem* item) {
          return item->regions.fileHashes.Empty() && HaveSameFileSystemLayout(*item, edit);
        })) {
      origin = Origin::Unvouched;
    }
  }
  return origin;
}

// A copy of the volume itself is best, then one from the same machine, then one that was made in
// the same way, then the latest. An edit is a parent only when nothing else is, and then only
// for what its chunks' digests prove.
void Parents::Select(const PartitionItem& partition, const ImageId& changesId) {
  const auto distance = [&](const Entry& entry) {
    return std::tuple(
        entry.IsEdit(), entry.point->secondaryId != changesId,
        entry.item->description.sectorBySector != partition.description.sectorBySector);
  };
  Entry* best = nullptr;
  for (Entry& entry : entries_) {
    if (IsSamePartition(partition, *entry.item) &&
        (best == nullptr || distance(entry) <= distance(*best))) {
      best = &entry;
    }
  }
  if (best != nullptr) {
    best->selected = true;
  }
}

void Parents::SelectEditedParents(std::span<PartitionAdditions* const> partitions) {
  for (const PartitionAdditions* partition : partitions) {
    entries_.push_back({.item = partition->editedFrom, .selected = true});
  }
}

void Parents::LoadMaps(bool allowBloomFilter) {
  HashTables& tables = context_.tables;
  if (!context_.Deduplicates() || context_.parameters.pointKind != PointKind::Incremental) {
    tables.Clear();
  }
  uint64_t otherDigests = 0;
  bool intoFilter = false;
  if (context_.Deduplicates() && tables.Empty()) {
    for (const Entry& entry : entries_) {
      if (entry.offersDigests && !entry.selected) {
        CheckRegion(context_.archive, entry.item->regions.digests);
        otherDigests += entry.DigestCount();
      }
    }
    intoFilter = allowBloomFilter && otherDigests > HashTables::kMaxDigestsInTables;
    if (intoFilter) {
      tables.Filter().Create(otherDigests);
    }
    if (context_.journal != nullptr) {
      context_.journal->ExportChunks(tables);
    }
  }
  for (Entry& entry : entries_) {
    ThrowIfCanceled(context_.cancel);
    if (entry.selected || (otherDigests != 0 && !intoFilter)) {
      LoadIntoTables(entry);
    } else if (entry.offersDigests && intoFilter) {
      LoadIntoFilter(entry);
    }
  }
}

void Parents::LoadIntoTables(Entry& entry) {
  std::unique_ptr<PreviousBackup> backup =
      PreviousBackup::Load(context_, *entry.item, [&](HashTable& table, const HashEntry& chunk) {
        return context_.Deduplicates() ? table.AddOrUpdate(chunk, HashTable::Prefer::Lower)
                                       : table.Put(chunk);
      });
  if (!backup || !entry.selected) {
    return;
  }
  const BackupImageBuilder::Parameters& parameters = context_.parameters;
  if (entry.IsEdit()) {
    backup->ForgetChangeTrackingId();
  } else if (parameters.useFileHashes) {
    if (std::optional<Bitmap> edited = BlocksAnEditMayHaveChanged(entry, *backup)) {
      backup->LoadFileHashes(context_.archive, std::move(*edited));
    }
  }
  if (parameters.keepBlockBitmaps || parameters.changeTracking) {
    backup->LoadBlockBitmap(context_.archive);
  }
  entry.backup = std::move(backup);
}

// An edit of the copy's volume, saved before the copy or after it, may since have been restored
// onto the volume, into this partition or another, and an edit can leave every file entry as it
// was: the file digests cannot tell the edit's data from the copy's. Nor can they tell the edit's
// source from a copy that holds the edit, restored and backed up, once the source is restored in
// its turn. So the digests vouch for no block where an edit holds a chunk that it, or an edit that
// it was made of, stored. A chunk that it took over from a backup of the volume holds what the
// volume held then, under the entries of that time, and vouches as that backup does. One that it
// took over from a point without file digests of the volume may hold the writes of an edit that
// was since stored as another kind: it vouches only where the copy holds that very chunk. A
// tracker sees a restore's writes.
//
// Gives no blocks when an edit cannot be laid over the copy block for block, its map being of
// another form or unreadable: then the digests vouch for nothing, and the volume is read whole.
std::optional<Bitmap> Parents::BlocksAnEditMayHaveChanged(const Entry& copy,
                                                          const PreviousBackup& backup) const {
  const ChunkGeometry& ours = backup.GetChunkMap();
  Bitmap blocks;
  for (const Entry& edit : edits_) {
    if (edit.item->regions.map.position == copy.item->regions.map.position ||
        !HaveSameFileSystemLayout(*edit.item, *copy.item)) {
      continue;
    }
    if (edit.item->description.sectorBySector) {
      return std::nullopt;
    }
    SequentialChunkMap map;
    std::vector<BlockDigest> digests;
    try {
      map = SequentialChunkMap::Load(context_.archive, edit.item->regions.map);
      if (!edit.item->regions.digests.Empty()) {
        digests = ReadChunkDigests(context_.archive, edit.item->regions.digests, map);
      }
    } catch (const Common::Error&) {
      return std::nullopt;
    }
    if (map.sectorSize != ours.sectorSize || map.sectorsPerBlock != ours.sectorsPerBlock ||
        map.firstSectorOffset != ours.firstSectorOffset) {
      return std::nullopt;
    }
    for (size_t chunk = 0; chunk < map.entries.size(); ++chunk) {
      const ChunkEntry& stored = map.entries[chunk];
      const Origin origin = OriginOf(stored, *edit.item);
      if (origin == Origin::Edit ||
          (origin == Origin::Unvouched &&
           (digests.empty() ||
            !backup.HoldsChunk(stored.position, map.ChunkBlockCount(chunk), digests[chunk])))) {
        blocks.Resize(std::max(blocks.Size(), map.ChunkEnd(chunk)));
        blocks.SetRange(stored.position, map.ChunkEnd(chunk), true);
      }
    }
  }
  return blocks;
}

void Parents::LoadIntoFilter(const Entry& entry) {
  const Bytes digests = ReadRegion(context_.archive, entry.item->regions.digests);
  for (uint64_t i = 0; i < entry.DigestCount(); ++i) {
    context_.tables.Filter().Add(ByteView(digests).Read<BlockDigest>(i * sizeof(BlockDigest)));
  }
}

const PreviousBackup* Parents::FindPreviousBackup(const PartitionItem& item,
                                                  uint32_t sectorsPerBlock) const {
  const Entry* first = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.backup && (first == nullptr || entry.index < first->index) &&
        IsSamePartition(item, *entry.item) && entry.backup->IsCompatible(item, sectorsPerBlock)) {
      first = &entry;
    }
  }
  return first != nullptr ? first->backup.get() : nullptr;
}

const PreviousBackup* Parents::GetBackupOf(const PartitionItem& parent) const {
  const auto entry = std::ranges::find(entries_, &parent, &Entry::item);
  return entry != entries_.end() ? entry->backup.get() : nullptr;
}

void Parents::ResolveFuzzyItems(bool renewFilter) {
  if (renewFilter) {
    uint64_t digests = context_.tables.EntryCount();
    for (const Entry& entry : entries_) {
      if (!entry.selected) {
        CheckRegion(context_.archive, entry.item->regions.digests);
        digests += entry.DigestCount();
      }
    }
    context_.tables.Filter().Create(digests);
  }
  for (const Entry& entry : entries_) {
    if (entry.offersDigests && !entry.selected) {
      ThrowIfCanceled(context_.cancel);
      PreviousBackup::Load(context_, *entry.item, [](HashTable& table, const HashEntry& chunk) {
        return table.Update(chunk, HashTable::Prefer::Lower);
      });
    }
  }
}

}  // namespace resizer
