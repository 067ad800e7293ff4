#include "resizer/backup/restore_partition.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "resizer/backup/restore_changes.h"
#include "resizer/generic/operations.h"

namespace resizer {
namespace {

// The tick that divides `ticks` between two pieces of work.
uint32_t Interpolate(TickRange ticks, uint64_t before, uint64_t after) {
  if (before + after == 0) {
    return (ticks.first + ticks.last) / 2;
  }
  return ticks.first + static_cast<uint32_t>(((ticks.last - ticks.first) * before * 2 + 1) /
                                             (before + after) / 2);
}

bool HaveSameLayout(const ChunkGeometry& a, const ChunkGeometry& b) {
  return a.sectorSize == b.sectorSize && a.sectorsPerBlock == b.sectorsPerBlock &&
         a.blocksPerChunk == b.blocksPerChunk && a.firstSectorOffset == b.firstSectorOffset;
}

// Restores a partition with a sequential map by writing its chunks where they were.
class ChunkRestore {
 public:
  ChunkRestore(BackupImageDivedirImp& image, const RestoreOptions& options,
               const PartitionItem& source, SequentialImageStream& stream,
               const PartitionInformation& placement, RestoreTarget& target)
      : image_(image),
        options_(options),
        source_(source),
        stream_(stream),
        map_(stream.Map()),
        placement_(placement),
        target_(target),
        excluded_(map_.entries.size()) {}

  void Run(PartitionInformation& record, const FSParameters& parameters, const Bitmap& filter) {
    // An excluded chunk never reaches the target, which must not take its place for a hole.
    for (size_t index = 0; index < map_.entries.size(); ++index) {
      target_.MarkChunkFilled(map_.entries[index].position);
      target_.MarkChunkFilled(map_.ChunkEnd(index) - 1);
    }
    const uint32_t copyEnd = parameters.fsType != FSType::None ? PlanResize() : PlanCopy();
    const uint32_t copyStart = compareDigests_ ? CompareDigests(parameters, copyEnd) : 0;
    {
      Progress progress(parameters.progressSink, parameters.progressCounter, copyStart, copyEnd);
      stream_.CopyTo(excluded_, placement_.cancelFlag, progress, target_);
    }
    target_.Commit(record, parameters, options_.useStoredFilter, filter,
                   leavesTailInImage_ ? &stream_ : nullptr, {copyEnd, Progress::kScale});
  }

 private:
  // A stretch that is filled with zeros weighs a quarter of a chunk that is copied.
  static constexpr uint64_t kCopyWeight = 4;
  static constexpr uint32_t kTicksBeforeResize = 900;
  static constexpr uint32_t kTicksBeforeTwoResizes = 800;

  // Both plans return the tick at which the copy of the chunks ends.
  uint32_t PlanCopy() {
    if (options_.mode == RestoreMode::ChangesOnly && placement_.sectorSize == map_.sectorSize) {
      DetectChanges();
    }
    const uint64_t written = map_.entries.size() - excluded_.Count();
    return Interpolate({}, kCopyWeight * written, target_.GetUnfilledChunkCount());
  }

  uint32_t PlanResize() {
    const size_t count = map_.entries.size();
    if (EndsWithin(count, placement_.partitionSectors)) {
      return kTicksBeforeResize;
    }
    if (options_.mode == RestoreMode::ResizeInOnePass && map_.dedupMode == DedupMode::None) {
      if (const std::optional<uint64_t> bound = FindRestoreBound()) {
        target_.SetRestoreBound(*bound);
        return kTicksBeforeTwoResizes;
      }
    }
    const ChunkGeometry& geometry = target_.Geometry();
    const uint64_t endBlock = DivideRoundingUp(
        placement_.partitionSectors + geometry.firstSectorOffset, geometry.sectorsPerBlock);
    const size_t kept =
        std::ranges::lower_bound(map_.entries, endBlock, {}, &ChunkEntry::position) -
        map_.entries.begin();
    excluded_.SetRange(kept, count, true);
    leavesTailInImage_ = true;
    return Interpolate({0, kTicksBeforeResize}, kept, count - kept);
  }

  // Whether the first `count` chunks fit in that many sectors of the target.
  bool EndsWithin(size_t count, uint64_t sectors) const {
    const ChunkGeometry& geometry = target_.Geometry();
    return count == 0 || map_.ChunkEnd(count - 1) <=
                             (sectors + geometry.firstSectorOffset) / geometry.sectorsPerBlock;
  }

  // The highest bound that leaves room for the shrunk file system below it and for the compressed
  // chunks that do not fit below it above it.
  std::optional<uint64_t> FindRestoreBound() const {
    const uint64_t sectors = placement_.partitionSectors;
    const uint64_t required = target_.GetRequiredSectors(source_.information);
    uint64_t storedBytes = 0;
    for (size_t count = map_.entries.size(); count-- != 0;) {
      storedBytes += map_.entries[count].size;
      const uint64_t storedSectors = DivideRoundingUp(storedBytes, placement_.sectorSize);
      if (!RangeFits(required, storedSectors, sectors)) {
        return std::nullopt;
      }
      const uint64_t bound = sectors - storedSectors;
      if (!EndsWithin(count, bound)) {
        continue;
      }
      // The target lowers the bound to the start of a chunk that straddles it.
      const ChunkGeometry& geometry = target_.Geometry();
      const bool leavesRoom = map_.entries[count].position * geometry.sectorsPerBlock >=
                              required + geometry.firstSectorOffset;
      return leavesRoom ? std::optional(bound) : std::nullopt;
    }
    return std::nullopt;
  }

  void DetectChanges() {
    const Region digests = source_.regions.digests;
    if (!digests.Empty() && digests.size != map_.entries.size() * sizeof(BlockDigest)) {
      throw CorruptImage();
    }
    if (options_.tracker != nullptr && UseTrackedChanges()) {
      return;
    }

    const bool sectorBySector = source_.description.sectorBySector;
    compareDigests_ = options_.useStoredFilter && !digests.Empty() &&
                      (sectorBySector || !source_.regions.blockBitmap.Empty());
    // What a tracker reports for "*" is all that was ever written; the rest reads as zeros.
    std::optional<Fdisk::SectorRegions> written;
    if (options_.tracker != nullptr && (compareDigests_ || sectorBySector)) {
      written = AskTracker(*options_.tracker, "*", placement_);
    }
    if (written) {
      SpareZeroFill(*written, nullptr);
    }
    if (!compareDigests_) {
      return;
    }
    LoadUsedBlocks();
    if (written) {
      MarkChunksByRanges(excluded_, *written, map_, usedBlocks_, true);
    } else {
      excluded_.SetRange(0, excluded_.Size(), true);
    }
  }

  std::string ChangesId() {
    if (options_.baseIndex != 0) {
      return std::string(options_.changesId);
    }
    if (!options_.useStoredFilter || placement_.startSector != source_.information.startSector) {
      return {};
    }
    return ReadChangeTrackingId(image_.Archive(), source_.regions);
  }

  // Returns false, having decided nothing, unless the tracker knows the target's past.
  bool UseTrackedChanges() {
    const std::string id = ChangesId();
    if (id.empty()) {
      return false;
    }
    const std::optional<Fdisk::SectorRegions> changed =
        AskTracker(*options_.tracker, id, placement_);
    if (!changed) {
      return false;
    }

    std::unique_ptr<SequentialImageStream> base;
    if (options_.baseIndex == 0) {
      excluded_.SetRange(0, excluded_.Size(), true);
    } else {
      base = OpenBase();
      if (!base) {
        return false;
      }
      stream_.FillExcludeBitmap(excluded_, *base);
    }
    LoadUsedBlocks();
    MarkChunksByRanges(excluded_, *changed, map_, usedBlocks_, false);
    SpareZeroFill(*changed, base.get());
    return true;
  }

  // Null for a base that says nothing certain about the target's chunks.
  std::unique_ptr<SequentialImageStream> OpenBase() {
    const auto& base = image_.Require<PartitionItem>(options_.baseIndex);
    if (!base.description.sectorBySector) {
      return nullptr;
    }
    try {
      auto stream = image_.OpenSequentialStream(base);
      return HaveSameLayout(stream->Map(), map_) ? std::move(stream) : nullptr;
    } catch (const IsRandomAccessStream&) {
      return nullptr;
    }
  }

  // A stretch without a chunk needs no zeros if it is zero on the target already: it is outside the
  // ranges, and it is a hole in the base as well, if there is one.
  void SpareZeroFill(const Fdisk::SectorRegions& ranges, const SequentialImageStream* base) {
    if (map_.firstSectorOffset != 0) {
      return;
    }
    const Bitmap& unfilled = target_.UnfilledChunks();
    auto range = ranges.begin();
    for (uint64_t chunk = unfilled.FindSet(); chunk != kNoBit;
         chunk = unfilled.FindSet(chunk + 1)) {
      const uint64_t start = chunk * map_.SectorsPerChunk();
      while (range != ranges.end() && range->End() <= start) {
        ++range;
      }
      if (range != ranges.end() && range->first < start + map_.SectorsPerChunk()) {
        continue;
      }
      if (base == nullptr || IsHole(*base, chunk)) {
        target_.MarkChunkFilled(chunk * map_.blocksPerChunk);
      }
    }
  }

  bool IsHole(const SequentialImageStream& base, uint64_t chunk) const {
    const uint64_t endSector =
        std::min((chunk + 1) * map_.SectorsPerChunk(), stream_.GetSectorCount());
    const std::vector<ChunkEntry>& entries = base.Map().entries;
    const size_t next = base.Map().FindChunk(chunk * map_.blocksPerChunk);
    return endSector <= base.GetSectorCount() &&
           (next == entries.size() || entries[next].position >= (chunk + 1) * map_.blocksPerChunk);
  }

  void LoadUsedBlocks() {
    usedBlocks_ = ReadBlockBitmap(image_.Archive(), source_.regions.blockBitmap, map_);
  }

  // The excluded chunks are only candidates so far. Returns the tick that the comparison reached.
  uint32_t CompareDigests(const FSParameters& parameters, uint32_t copyEnd) {
    const uint64_t candidates = excluded_.Count();
    if (candidates == 0) {
      return 0;
    }
    const uint32_t lastTick =
        Interpolate({0, copyEnd}, candidates, map_.entries.size() - candidates);
    Progress progress(parameters.progressSink, parameters.progressCounter, 0, lastTick);
    FillExcludeBitmap(excluded_, map_, placement_,
                      ReadChunkDigests(image_.Archive(), source_.regions.digests, map_),
                      usedBlocks_, progress);
    return progress.GetTick();
  }

  BackupImageDivedirImp& image_;
  const RestoreOptions& options_;
  const PartitionItem& source_;
  SequentialImageStream& stream_;
  const ChunkMapInfo& map_;
  const PartitionInformation& placement_;
  RestoreTarget& target_;
  Bitmap excluded_;
  Bitmap usedBlocks_;
  bool compareDigests_ = false;
  bool leavesTailInImage_ = false;
};

// A partition stored whole holds plain sectors where the processor of its record's file system
// refuses its boot sector as stored: the record is its source's and the host made another file
// system or wiped it, or the host left a FAT larger than its partition. It is then restored as one
// whose record states no file system: whole, or not at all. A copy or resize of the file system
// that it states is refused. All this is decided before anything is written.
void TakeRefusedBootSectorForPlainSectors(PartitionInformation& record, ImageStream& stream,
                                          const FSParameters& parameters) {
  const std::optional<Common::Error> refusal = RefusalOfBootSector(&stream, record);
  if (!refusal) {
    return;
  }
  if (parameters.fsType != FSType::None) {
    throw *refusal;
  }
  PartitionInformation plain = record;
  plain.fsType = FSType::None;
  plain.informationComplete = false;
  DescribeFileSystem(&stream, plain);
  plain.cancelFlag = record.cancelFlag;
  record = plain;
}

}  // namespace

bool KeepsSectorsPastFileSystem(const PartitionItem& source, const PartitionInformation& target) {
  return source.description.sectorBySector &&
         target.partitionSectors == source.information.partitionSectors;
}

void DoRestorePartition(BackupImageDivedirImp& image, const RestoreOptions& options,
                        PartitionInformation& target, const FSParameters& requested) {
  const ImageLock::Guard guard = image.Lock();
  if (target.drive == nullptr) {
    throw InternalError("destination drive not specified");
  }
  if (target.drive->GetBlockSize() != target.sectorSize) {
    throw InternalError("destination sector size does not match");
  }
  const auto& source = image.Require<PartitionItem>(options.index);
  FSParameters parameters = requested;
  parameters.keepSectorsPastFileSystem |= KeepsSectorsPastFileSystem(source, target);
  PartitionInformation record = source.information;
  record.cancelFlag = target.cancelFlag;
  const Bitmap filter =
      LoadBitmap(image.Archive(), options.useStoredFilter ? source.regions.filterBitmap : Region());
  const std::unique_ptr<ImageStream> stream = image.OpenStream(source);
  if (stream->GetBlockSize() != record.sectorSize) {
    throw InternalError("source sector size does not match");
  }
  if (source.description.sectorBySector) {
    TakeRefusedBootSectorForPlainSectors(record, *stream, parameters);
  }

  auto* const sequential = dynamic_cast<SequentialImageStream*>(stream.get());
  const bool resizesInPlace =
      sequential != nullptr &&
      (options.mode == RestoreMode::ResizeInPlace || options.mode == RestoreMode::ResizeInOnePass);
  if (parameters.fsType != FSType::None && !resizesInPlace) {
    const SetDrive onStream(record, stream.get());
    CopyPartition(target, record, parameters, filter);
    return;
  }

  // Without a resize the commit places the record on the target, which needs nothing that the copy
  // writes: a target that the partition does not fit is refused before anything is written to it.
  const auto refuseUnfitTarget = [&] {
    if (parameters.fsType == FSType::None) {
      (void)PlaceRecord(record, target, {});
    }
  };
  const uint64_t zeroFilledSectors =
      source.description.sectorBySector ? record.partitionSectors : 0;
  if (sequential != nullptr) {
    RestoreTarget chunks(target, sequential->Map(), zeroFilledSectors, image.GetDedupSource());
    refuseUnfitTarget();
    ChunkRestore(image, options, source, *sequential, target, chunks)
        .Run(record, parameters, filter);
  } else {
    auto& tree = static_cast<RandomAccessStream&>(*stream);
    RestoreTarget chunks(target, tree.Map(), zeroFilledSectors, nullptr);
    refuseUnfitTarget();
    {
      Progress progress(parameters.progressSink, parameters.progressCounter);
      tree.CopyTo(target.cancelFlag, progress, chunks);
    }
    chunks.Commit(record, parameters, options.useStoredFilter, filter, nullptr,
                  {Progress::kScale, Progress::kScale});
  }
  target = record;
}

}  // namespace resizer
