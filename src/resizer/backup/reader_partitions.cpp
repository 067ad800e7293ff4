/*
 * Checks, restores, fixes, browses and caches the partitions of a backup image. A call looks up
 * the partition item, opens a stream over its stored chunks where it needs the contents, and lets
 * the file system code work on a record tied to that stream. Such work is done on a copy of the
 * item's record, and only a completed check writes back to the item. The caching calls first
 * gather archive regions for all requested partitions and then send them together. The image lock
 * covers the archive access made here, while the restores are handed the reader itself without
 * taking the lock first.
 */
#include <utility>

#include "resizer/backup/image_reader_imp.h"
#include "resizer/backup/restore_partition.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/generic/operations.h"

namespace resizer {
namespace {

// Adds the chunks that hold the file system's tables and the selected files.
void AddSelectedChunks(SequentialImageStream& stream, PartitionInformation record,
                       FileEnumerator& enumerator, uint32_t identifier, Bitmap& filter,
                       RegionSet& regions) {
  SnapshotEmulation volume(stream, nullptr);
  UsedBlocks used;
  FileSystemBitmaps unused;
  GetFilteredFileSystemBitmaps(&volume, record, used, /*excludePagefiles=*/false, unused,
                               /*bitmapLevel=*/0, enumerator, identifier, filter);

  const ChunkMapInfo& map = stream.Map();
  // The last region boundary is where the clusters begin, in sectors from the start of the
  // partition. Map blocks are counted from firstSectorOffset sectors earlier, so that offset is
  // added before dividing. With an offset of 2, a data start of 32 and 8 sectors per block, the
  // first data block is 34 / 8 = 4.
  const uint64_t dataStart = used.regionBoundaries.Get(used.regionBoundaries.Size() - 1);
  const uint64_t firstDataBlock = (map.firstSectorOffset + dataStart) / map.sectorsPerBlock;
  // A partition that was stored sector by sector has blocks of another size than its clusters.
  const auto clusterOf = [&](uint64_t block, uint64_t roundUp) {
    // The block in which the data area begins may itself start earlier: block 4 starts at sector
    // 32, before 34. Without the maximum the unsigned subtraction below would wrap around.
    const uint64_t sector =
        std::max(block * map.sectorsPerBlock, map.firstSectorOffset + dataStart);
    // Rounding down gives the cluster of a chunk's start, rounding up the first cluster past its
    // end. With the numbers above and 16 sectors per cluster, a chunk of blocks 7 and 8 covers
    // sectors 56 to 72, so it starts in cluster 22 / 16 = 1 and ends before (38 + 15) / 16 = 3.
    // Clusters 1 and 2 are looked up.
    return (sector - map.firstSectorOffset - dataStart + roundUp) / record.sectorsPerBlock;
  };
  for (size_t index = 0; index < map.entries.size(); ++index) {
    const uint64_t first = map.entries[index].position;
    // Chunks that start before the first data block hold file system tables and are taken without
    // a look at the bitmap, which only describes clusters.
    if (first < firstDataBlock ||
        used.blocks.FindSet(clusterOf(first, 0),
                            clusterOf(map.ChunkEnd(index), record.sectorsPerBlock - 1)) != kNoBit) {
      stream.AddChunkRegion(index, regions);
    }
  }
}

void AddMetadataRegions(ri_file& archive, const PartitionRegions& partition, RegionSet& regions) {
  // The filter bitmap is wanted even when no chunks are marked as metadata, so it is checked and
  // added before the early return.
  CheckRegion(archive, partition.filterBitmap);
  regions.Add(partition.filterBitmap);
  if (partition.metadataChunks.Empty()) {
    return;
  }
  const Bitmap marked = LoadBitmap(archive, partition.metadataChunks);
  const SequentialChunkMap map = SequentialChunkMap::Load(archive, partition.map);
  // The bits are chunk indexes into the map. Comparing with the map's size ends the loop when no
  // bit is left and also ignores bits beyond the last chunk.
  for (uint64_t index = marked.FindSet(); index < map.entries.size();
       index = marked.FindSet(index + 1)) {
    if (!map.entries[index].IsDeduplicated()) {
      regions.Add(map.entries[index].Location());
    }
  }
}

}  // namespace

// Runs the file system check at most once per item: a complete record or a known status skips it.
// The result is filled from the item in both cases, and a known status is thrown only after that,
// so the caller gets the record along with the error. If the check itself fails, the result keeps
// its old contents.
Common::Error BackupImageReaderImp::CheckPartition(uint32_t index, PartitionInformation& result) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    const auto& partition = Require<PartitionItem>(index);
    const Common::Error knownStatus = partition.information.status;
    // Saved now because the result is overwritten below. The caller's flag serves the check and
    // goes back into the result, but is removed from the copy before that is stored in the item,
    // which outlives this call.
    const CancelFlag* const cancel = result.cancelFlag;
    if (!knownStatus && !partition.information.informationComplete) {
      // A check that fails half-way leaves a record that no longer describes the stored partition.
      PartitionInformation checked = partition.information;
      checked.cancelFlag = cancel;
      const std::unique_ptr<ImageStream> stream = OpenStream(partition);
      {
        // The inner block ends onStream while the stream still exists and before the checked
        // record is moved into the item.
        const SetDrive onStream(checked, stream.get());
        CheckFileSystem(checked, LoadBitmap(Archive(), partition.regions.filterBitmap));
      }
      checked.cancelFlag = nullptr;
      // The check completes the record from the volume it found, and every later opening checks
      // the map against that record: a map that contradicts it is refused here already, and the
      // record stays as it was.
      PartitionInformation& record = Find<PartitionItem>(index)->information;
      // The partition reference above names the same item, so the opening below already sees the
      // new record.
      PartitionInformation before = std::exchange(record, std::move(checked));
      try {
        (void)OpenStream(partition);
      } catch (...) {
        record = std::move(before);
        throw;
      }
    }
    result = partition.information;
    result.cancelFlag = cancel;
    if (knownStatus) {
      throw knownStatus;
    }
  });
}

Common::Error BackupImageReaderImp::CalculatePartitionParameters(uint32_t index,
                                                                 PartitionInformation& target,
                                                                 const FSParameters& parameters) {
  PartitionInformation source;
  PartitionImageParameters unused;
  // An error here returns before the target is touched.
  if (Common::Error error = GetPartitionImageParameters(index, source, unused)) {
    return error;
  }
  // The qualifier is needed: inside this method the plain name would find the member itself and
  // not the free function.
  return resizer::CalculatePartitionParameters(target, source, parameters);
}

Common::Error BackupImageReaderImp::RestorePartition(uint32_t index, PartitionInformation& target,
                                                     const FSParameters& parameters,
                                                     RestoreMode mode,
                                                     Fdisk::ChangeBlockTracker* tracker) {
  return CatchErrors([&] {
    DoRestorePartition(*this, {index, 0, {}, mode, /*useStoredFilter=*/true, tracker}, target,
                       parameters);
  });
}

Common::Error BackupImageReaderImp::RestorePartitionChanges(uint32_t index, uint32_t baseIndex,
                                                            std::string_view changesId,
                                                            PartitionInformation& target,
                                                            const FSParameters& parameters,
                                                            Fdisk::ChangeBlockTracker* tracker) {
  return CatchErrors([&] {
    // Changes can only be laid over a partition of the same file system, so a request for a
    // conversion is refused before anything is written.
    if (parameters.fsType != FSType::None) {
      throw InternalError("invalid usage of RestorePartitionChanges");
    }
    DoRestorePartition(
        *this,
        {index, baseIndex, changesId, RestoreMode::ChangesOnly, /*useStoredFilter=*/false, tracker},
        target, parameters);
  });
}

Common::Error BackupImageReaderImp::FixPartitionAfterRestore(uint32_t index,
                                                             const PartitionInformation& target,
                                                             const FSParameters& parameters) {
  return CatchErrors([&] {
    if (parameters.fsType != FSType::None) {
      throw InternalError("invalid usage of FixPartitionAfterRestore");
    }
    ImageLock::Guard guard = Lock();
    const auto& source = Require<PartitionItem>(index);
    const PartitionInformation volume = PlaceRecord(source.information, target, parameters);
    // A partition stored whole whose boot sector as stored its record's processor refuses is plain
    // sectors: on a larger target there is nothing to fix, as a restore of it fixes nothing. One of
    // the partition's size is judged where it lies, by the fix-up itself.
    if (source.description.sectorBySector &&
        target.partitionSectors > source.information.partitionSectors &&
        RefusalOfBootSector(OpenStream(source).get(), source.information)) {
      return;
    }
    FSParameters fixUp = parameters;
    // A partition stored by sectors keeps fsType None, as the check above demands of the caller.
    // For others the fix-up gets the type from the placed record.
    if (!source.description.sectorBySector) {
      fixUp.fsType = volume.fsType;
    }
    // The caller's own wish to keep these sectors is never switched off here.
    fixUp.keepSectorsPastFileSystem |= KeepsSectorsPastFileSystem(source, target);
    const Bitmap filter = LoadBitmap(Archive(), source.regions.filterBitmap);
    // The filter was the last thing needed from the archive. The lock is released so that other
    // calls need not wait for the fix-up, and the item must not be used past this line.
    guard.unlock();
    FixPartition(volume, fixUp, filter);
  });
}

Common::Error BackupImageReaderImp::TraverseDirectoryTree(uint32_t index,
                                                          FileEnumerator* enumerator,
                                                          uint32_t identifier) {
  return CatchErrors([&] {
    if (enumerator == nullptr) {
      throw InternalError("filter is missing");
    }
    const ImageLock::Guard guard = Lock();
    const auto& partition = Require<PartitionItem>(index);
    // Declared before the record and onStream, so it is destroyed after both.
    const std::unique_ptr<ImageStream> stream = OpenStream(partition);
    PartitionInformation record = partition.information;
    const SetDrive onStream(record, stream.get());
    TraverseFSDirectoryTree(record, LoadBitmap(Archive(), partition.regions.filterBitmap),
                            *enumerator, identifier);
  });
}

Common::Error BackupImageReaderImp::CacheFSMetadata(std::span<const uint32_t> indexes) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    RegionSet regions;
    for (const uint32_t index : indexes) {
      AddMetadataRegions(Archive(), Require<PartitionItem>(index).regions, regions);
    }
    // Sent only once all items have been looked up: one index that is no partition fails the call
    // before any request goes out.
    regions.SendEach<backupmedia::CacheRegionRequest>(Archive());
  });
}

Common::Error BackupImageReaderImp::CacheRestoreDataForSelection(std::span<Selection> selections,
                                                                 FileEnumerator& enumerator) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    RegionSet regions;
    for (Selection& selection : selections) {
      const auto& partition = Require<PartitionItem>(selection.index);
      Bitmap filter = LoadBitmap(Archive(), partition.regions.filterBitmap);
      std::unique_ptr<SequentialImageStream> stream = OpenSequentialStream(partition);
      // Other file systems add no regions to cache, but their selection still gets an image to
      // read from.
      if (IsResizableFSType(partition.information.fsType)) {
        AddSelectedChunks(*stream, partition.information, enumerator, selection.index, filter,
                          regions);
      }
      // The stream and the filter are given away here, so this has to follow AddSelectedChunks,
      // which uses both. If a later selection fails, the earlier ones keep their images and
      // nothing is sent.
      selection.image = MakeSafe(std::move(stream), std::move(filter));
    }
    regions.SendEach<backupmedia::CacheRegionRequest>(Archive());
  });
}

}  // namespace resizer
