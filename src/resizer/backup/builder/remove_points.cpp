// Removing backup points, and giving back the archive space that no point refers to.
//
// What may be freed is the whole archive less every range that the image list, a point's or a
// partition's stored regions, a chunk map or a chunk of a map occupies. An archive whose file
// system cannot say what is already unallocated remembers where the last clean-up ended: the list
// of that time tells what was freed then, so that it can be counted and freed again with the new
// ranges.
#include <algorithm>
#include <iterator>
#include <optional>
#include <variant>

#include "backup/archive_control.h"
#include "file/sparse/sparse.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/library/progress.h"

namespace resizer {
namespace {

constexpr int64_t kMinimumRegion = 0x10000;
// The cipher block in front of a chunk must stay, even when the archive asked for no alignment.
constexpr int64_t kCipherBlock = 16;

enum class MapKind : uint8_t { Disk, Partition, ExtraFile };

// Whose chunks a map keeps from being freed.
constexpr uint8_t kKeepInPrevious = 1;
constexpr uint8_t kKeepInCurrent = 2;

struct ChunkMapLocation {
  MapKind kind = MapKind::Disk;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t flags = 0;
};

// A set of what may be freed, which also knows what was freed at the last clean-up.
class ReleasableRegions : public SparseByAllocInfo {
 public:
  ReleasableRegions(rio_file& file, uint64_t size, int64_t alignment, uint32_t threshold)
      : SparseByAllocInfo(file, static_cast<int64_t>(size), alignment,
                          std::min<int64_t>(threshold, 100), kMinimumRegion),
        file_(file) {}

  void Exclude(Region region) {
    if (!region.Empty()) {
      SparseByAllocInfo::Exclude(static_cast<int64_t>(region.position),
                                 static_cast<int64_t>(region.position + region.size));
    }
  }

  // Where the last clean-up ended, and a copy of the whole set to stand for what it freed; only
  // where the file system cannot tell that by itself.
  std::pair<std::optional<ReleasableRegions>, uint64_t> GetPreviousSparse() {
    if (HasAllocationInfo()) {
      return {std::nullopt, 0};
    }
    backupmedia::GetSparseMarkRequest request;
    if (!SendIfSupported(file_, request, ResizerError::ReadError) || request.mark == 0) {
      return {std::nullopt, 0};
    }
    return {*this, request.mark};
  }

  // Frees every range and records the clean-up in the archive.
  void Sparse() {
    SparseByAllocInfo::Sparse();
    backupmedia::SetSparseMarkRequest request;
    file_.IOCTL(request);
    if (Common::Error error = file_.TakeError()) {
      throw MakeError(ResizerError::CannotFreeSpace, error);
    }
  }

 private:
  rio_file& file_;
};

// Sorts the locations and makes one of those that name the same map.
void MergeLocations(std::vector<ChunkMapLocation>& locations) {
  std::ranges::sort(locations, {}, &ChunkMapLocation::offset);
  std::vector<ChunkMapLocation> merged;
  for (const ChunkMapLocation& location : locations) {
    if (!merged.empty() && merged.back().offset == location.offset) {
      if (merged.back().size != location.size || merged.back().kind != location.kind) {
        throw CorruptImage();
      }
      merged.back().flags |= location.flags;
    } else {
      merged.push_back(location);
    }
  }
  locations = std::move(merged);
}

// Keeps the list's regions out of `set`, and its map blobs out of `second` too. The chunks of the
// maps are for ExcludeMappedChunks: for the previous set when `second` is given, else for the
// current one.
void CollectMapLocations(const ImageStreamInfo& list, std::vector<ChunkMapLocation>& locations,
                         ReleasableRegions& set, ReleasableRegions* second) {
  const Region listRegion{
      list.Trailer().itemList.position,
      list.GetEndPosition() - std::min(list.GetEndPosition(), list.Trailer().itemList.position)};
  set.Exclude(listRegion);
  if (second != nullptr) {
    second->Exclude(listRegion);
  }
  const uint8_t flags = second != nullptr ? kKeepInPrevious : kKeepInCurrent;
  const auto addMap = [&](MapKind kind, Region map) {
    if (map.Empty()) {
      return;
    }
    set.Exclude(map);
    if (second != nullptr) {
      second->Exclude(map);
    }
    locations.push_back({kind, map.position, map.size, flags});
  };
  for (uint32_t index = 0; index < list.ItemCount(); ++index) {
    const ImageItem& item = *list.GetItem(index);
    if (const auto* point = item.As<PointInTime>()) {
      set.Exclude(point->metaInformation);
    } else if (const auto* partition = item.As<PartitionItem>()) {
      const PartitionRegions& regions = partition->regions;
      for (const Region& region :
           {regions.digests, regions.filterBitmap, regions.bootEntries, regions.fileHashes,
            regions.metadataChunks, regions.blockBitmap, regions.extraStore}) {
        set.Exclude(region);
      }
      addMap(MapKind::Partition, regions.map);
    } else if (const auto* disk = item.As<HardDiskItem>()) {
      addMap(MapKind::Disk, disk->map);
    } else if (const auto* file = item.As<ExtraFileItem>()) {
      addMap(MapKind::ExtraFile, file->map);
    }
  }
  MergeLocations(locations);
}

// The chunks of the map, without those that the deduplication store holds. None for an extra
// file whose map is damaged: it refers to nothing.
std::vector<ChunkEntry> LoadChunks(ri_file& archive, const ChunkMapLocation& location) {
  const Region region{location.offset, location.size};
  switch (location.kind) {
    case MapKind::Disk:
      return DiskChunkMap::Load(archive, region).entries;
    case MapKind::Partition:
      return SequentialChunkMap::Load(archive, region).entries;
    case MapKind::ExtraFile:
      try {
        return ExtraFileChunkMap::Load(archive, region).entries;
      } catch (const Common::Error& error) {
        if (!error.Is(ResizerError::CorruptImage)) {
          throw;
        }
        return {};
      }
  }
  return {};
}

// One map at a time is in memory.
void ExcludeMappedChunks(ri_file& archive, std::span<const ChunkMapLocation> locations,
                         ReleasableRegions* previous, ReleasableRegions* current) {
  for (const ChunkMapLocation& location : locations) {
    ReleasableRegions* const previousTarget =
        (location.flags & kKeepInPrevious) != 0 ? previous : nullptr;
    ReleasableRegions* const currentTarget =
        (location.flags & kKeepInCurrent) != 0 ? current : nullptr;
    if (previousTarget == nullptr && currentTarget == nullptr) {
      continue;
    }
    for (const ChunkEntry& entry : LoadChunks(archive, location)) {
      if (entry.IsDeduplicated()) {
        continue;
      }
      for (ReleasableRegions* set : {previousTarget, currentTarget}) {
        if (set != nullptr) {
          set->Exclude(entry.Location());
        }
      }
    }
  }
}

// A point reaches to the next one, the last to the end of the archive as it was loaded.
void UpdatePointSizes(ImageList& list, uint64_t archiveSize, ReleasableRegions* set) {
  for (uint32_t index = 0; index < list.ItemCount(); index = list.NextPoint(index)) {
    PointInTime* point = list.Find<PointInTime>(index);
    if (point == nullptr) {
      continue;
    }
    const uint32_t next = list.NextPoint(index);
    const uint64_t end =
        next < list.ItemCount() ? list.Find<PointInTime>(next)->startPosition : archiveSize;
    const uint64_t start = std::min(point->startPosition, end);
    uint64_t size = end - start;
    if (set != nullptr) {
      size -=
          std::min<uint64_t>(size, static_cast<uint64_t>(set->GetSize(static_cast<int64_t>(start),
                                                                      static_cast<int64_t>(end))));
    }
    point->sizes.sizeInArchive = size;
  }
}

}  // namespace

int64_t BackupImageBuilderImp::ReleaseAlignment() {
  const int64_t alignment = Stream().GetAlignment();
  return trailer_.encryptionDescriptor.empty() ? alignment : std::max(alignment, kCipherBlock);
}

Common::Error BackupImageBuilderImp::RemovePoints(std::span<const uint32_t> indices,
                                                  ProgressSink* sink) {
  return CatchErrors([&] {
    RequireWritable();
    if (HasOpenPoint()) {
      throw InternalError("It's impossible to remove slices while current slice is not closed");
    }
    if (indices.empty()) {
      return;
    }
    // Their digests may name chunks that are about to be freed.
    tables_.Clear();

    std::vector<uint32_t> requested(indices.begin(), indices.end());
    std::ranges::sort(requested);
    requested.erase(std::ranges::unique(requested).begin(), requested.end());
    std::vector<uint32_t> removed;
    for (const uint32_t index : requested) {
      const ImageItem* item = GetItem(index);
      if (item == nullptr || item->Type() != ImageItemType::PointInTime) {
        throw MakeItemRefusal(item == nullptr ? ImageItemType::None : item->Type());
      }
      for (uint32_t member = index; member < NextPoint(index); ++member) {
        removed.push_back(member);
      }
    }
    std::vector<uint32_t> survivors;
    for (uint32_t index = 0; index < ItemCount(); ++index) {
      if (Find<PointInTime>(index) != nullptr && !std::ranges::binary_search(requested, index)) {
        survivors.push_back(index);
      }
    }
    // The caller's request, not the archive, is at fault.
    if (survivors.empty()) {
      throw ::MakeError(FileError::InvalidUsage);
    }
    // The edits that leave the list, and the one that becomes its first point, which is stored
    // without its kind.
    std::vector<PartitionItem> leavingEdits;
    for (uint32_t index = 0; index < ItemCount(); ++index) {
      const auto* point = Find<PointInTime>(index);
      const bool leaves =
          std::ranges::binary_search(requested, index) || (index == survivors[0] && index != 0);
      if (point != nullptr && point->kind == PointKind::Edited && leaves) {
        std::ranges::move(EditedPartitionsOf(*this, index), std::back_inserter(leavingEdits));
      }
    }

    // What to put back should anything fail before the new list is stored.
    std::vector<ImageItem::Content> savedItems;
    for (uint32_t index = 0; index < ItemCount(); ++index) {
      savedItems.push_back(GetItem(index)->content);
    }
    const std::u16string savedName = trailer_.name;
    const uint64_t archiveSize = GetEndPosition();
    std::optional<ReleasableRegions> current;
    bool worthReleasing = false;
    try {
      // A surviving point takes over the space of the removed ones before it.
      uint64_t start = 0;
      for (const uint32_t index : survivors) {
        PointInTime& point = *Find<PointInTime>(index);
        const uint32_t next = NextPoint(index);
        const uint64_t nextStart =
            next < ItemCount() ? Find<PointInTime>(next)->startPosition : archiveSize;
        point.startPosition = start;
        start = nextStart;
      }
      for (size_t done = 0; done < removed.size(); ++done) {
        RemoveItem(removed[done] - static_cast<uint32_t>(done));
      }
      if (const PointInTime* first = Find<PointInTime>(0);
          first != nullptr && first->kind == PointKind::Edited) {
        ForgetWhatAnEditCannotVouchFor(*this, 0);
      }
      ForgetFileDigestsOfVolumes(*this, leavingEdits);
      // The image's name is that of its last point, which may now be another.
      trailer_.name = Find<PointInTime>(FindLastPoint().value())->name;

      MoveToEnd();
      unsavedData_ = true;
      Stream().SetAlignment(0);
      Stream().WritePadding();

      current.emplace(output_, archiveSize, ReleaseAlignment(), parameters_.releaseThreshold);
      auto [previous, previousPosition] = current->GetPreviousSparse();
      std::vector<ChunkMapLocation> locations;
      CollectMapLocations(*this, locations, *current, nullptr);
      if (previous) {
        // An older list that cannot be read tells nothing of what was freed.
        try {
          std::vector<ChunkMapLocation> all = locations;
          ImageListReader older(*this, previousPosition);
          older.LoadImageList();
          const uint64_t olderEnd = std::min(older.GetEndPosition(), archiveSize);
          previous->Exclude({olderEnd, archiveSize - olderEnd});
          CollectMapLocations(older, all, *previous, &*current);
          ExcludeMappedChunks(Archive(), all, &*previous, &*current);
        } catch (const Common::Error& error) {
          if (!error.Is(ResizerError::CorruptImage)) {
            throw;
          }
          previous.reset();
          ExcludeMappedChunks(Archive(), locations, nullptr, &*current);
        }
      } else {
        ExcludeMappedChunks(Archive(), locations, nullptr, &*current);
      }
      worthReleasing = current->IsWorthSparsing(previous ? &*previous : nullptr);
      UpdatePointSizes(*this, archiveSize,
                       worthReleasing ? &*current : (previous ? &*previous : nullptr));
      if (previous) {
        current->RemoveContained(*previous);
      }
      // Reading the maps moved the archive's position; the list goes after the padding.
      output_.SeekEnd(0);
      ThrowIfFailed(output_, ResizerError::WriteError);
      SaveList();
    } catch (...) {
      Clear();
      for (ImageItem::Content& content : savedItems) {
        AddItem(std::move(content));
      }
      trailer_.name = savedName;
      throw;
    }

    if (worthReleasing) {
      if (const Common::Error error = CatchErrors([&] { current->Sparse(); });
          error && sink != nullptr) {
        sink->OnWarning(error);
      }
    }
  });
}

Common::Error BackupImageBuilderImp::ForceSparse() {
  return CatchErrors([&] {
    RequireWritable();
    if (HasOpenPoint()) {
      throw InternalError("It's impossible to force sparse while current slice is not closed");
    }
    tables_.Clear();
    const uint64_t archiveSize = GetEndPosition();
    ReleasableRegions set(output_, archiveSize, ReleaseAlignment(), parameters_.releaseThreshold);
    std::vector<ChunkMapLocation> locations;
    CollectMapLocations(*this, locations, set, nullptr);
    ExcludeMappedChunks(Archive(), locations, nullptr, &set);

    MoveToEnd();
    const bool releasing = set.GetSize(0, static_cast<int64_t>(archiveSize)) != 0;
    set.SparseByAllocInfo::Sparse();
    // The archive keeps no change that was not flushed.
    if (releasing) {
      output_.Flush();
      ThrowIfFailed(output_, ResizerError::WriteError);
    }
    Stream().WritePlainPadding();
  });
}

}  // namespace resizer
