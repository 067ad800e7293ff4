// Cloning points of one image into another. Each source point becomes a new point of the target
// with the same time, name, changes id and items. Stored chunks are copied in source order, each
// once, and the maps are rewritten for their new places; chunks that the target already holds are
// referred to, not copied.
#include <algorithm>
#include <iterator>

#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/backup/maintenance/clone_helper.h"
#include "resizer/generic/partition_codec.h"

namespace resizer {
namespace {

void RequireSame(bool condition, Common::ErrorSite site = {}) {
  if (!condition) {
    throw CorruptImage(site);
  }
}

// The stored width of a disk or extra-file map's entries.
EntryWidth SimpleMapWidth(ImageItemType type, StoreReader& header) {
  if (type == ImageItemType::ExtraFile) {
    return EntryWidth::NoPosition;
  }
  return header.GetFlag(map_record::kWideDiskEntries) ? EntryWidth::Full
                                                      : EntryWidth::ShortPosition;
}

}  // namespace

// Copies the source header record by record and leaves out those written afresh below, so that
// none appears twice. With `keepDedup` the deduplication flags and tree records stay and `mode` is
// not used; without it the tree records go and both flags are set from `mode`. A given
// `sequentialCount` replaces the stored chunk count and moves the chunk size to the wide record.
StoreBuilder RewriteMapHeader(StoreReader& source, uint32_t compressionFlag, bool keepDedup,
                              DedupMode mode, std::optional<uint64_t> sequentialCount) {
  // The flag that EncodeCompression writes.
  constexpr uint32_t kUncompressed = 99;
  constexpr uint32_t kTreeRecords[] = {map_record::kWordsPerChunk,
                                       map_record::kSectorsPerArchiveBlock, map_record::kIsTree,
                                       map_record::kRootBlock, map_record::kSecondRootBlock};
  StoreBuilder header;
  for (const StoreReader::Record& record : source.Records()) {
    const bool dedupRecord =
        record.id == map_record::kBlockDedup || record.id == map_record::kChunkDedup;
    // EncodeCompression states the compression again further down, so a copied record could repeat
    // or contradict it.
    if (record.id == kUncompressed || (!keepDedup && dedupRecord) ||
        (!keepDedup && std::ranges::find(kTreeRecords, record.id) != std::end(kTreeRecords))) {
      continue;
    }
    if (sequentialCount && record.id == map_record::kChunkSize) {
      header.Add(map_record::kWideChunkSize, record.value, /*force=*/true);
    } else if (sequentialCount && record.id == map_record::kChunkCount) {
      continue;
    } else {
      header.Add(record.id, record.value, /*force=*/true);
    }
  }
  if (sequentialCount) {
    header.AddNumber(map_record::kChunkCount, *sequentialCount);
  }
  EncodeCompression(compressionFlag, header);
  if (!keepDedup) {
    // At most one of the two flags is set; with DedupMode::None neither is.
    header.AddFlag(map_record::kBlockDedup, mode == DedupMode::Blocks);
    header.AddFlag(map_record::kChunkDedup, mode == DedupMode::Chunks);
  }
  return header;
}

// A flag of 0 stores the entries as they are, and any other value packs them with zlib.
// `compressionFlag` has to be the one given to RewriteMapHeader, since a reader learns from the
// header how to unpack the entries.
Bytes EncodeClonedMap(const StoreBuilder& header, std::span<const ChunkEntry> entries,
                      EntryWidth width, uint32_t compressionFlag) {
  const std::unique_ptr<Compressor> compressor =
      CreateCompressor(compressionFlag == 0 ? compression::kStored : compression::kZlibBest);
  return EncodeMapBlob(header, entries, width, *compressor);
}

// Plans the whole job before a byte is copied. Every index must name a point. The partitions of
// all points are gathered first, since the possible parents in the target are looked up for them
// together; then each item is processed in source order, which fills `infos_` and `plan_`. A point
// given twice fails in ProcessImageItem, so the caller removes duplicates.
CloneHelper::CloneHelper(BackupImageReaderImp& reader, BackupImageBuilderImp& target,
                         BuildContext& context, std::span<const uint32_t> points)
    : reader_(reader),
      source_(reader.Archive()),
      store_(reader.GetDedupSource()),
      target_(target),
      context_(context),
      parents_(context) {
  std::vector<const PartitionItem*> partitions;
  for (const uint32_t point : points) {
    if (reader.Find<PointInTime>(point) == nullptr) {
      throw InternalError("item is not PIT");
    }
    for (uint32_t index = point + 1; index < reader.NextPoint(point); ++index) {
      if (const auto* partition = reader.Find<PartitionItem>(index)) {
        partitions.push_back(partition);
      }
    }
  }
  // An empty target has no parents to offer. A partition in the list implies at least one point,
  // so `points[0]` exists, and its secondary id can stand for all because ClonePoints refuses
  // points whose ids differ.
  if (!partitions.empty() && target.ItemCount() != 0) {
    // No point of the target is open, so every stored one may be a parent.
    parents_.EnumeratePossibleParents(target, target.ItemCount(), partitions,
                                      reader.Find<PointInTime>(points[0])->secondaryId);
    parents_.LoadMaps(/*allowBloomFilter=*/false);
  }
  for (const uint32_t point : points) {
    for (uint32_t index = point + 1; index < reader.NextPoint(point); ++index) {
      ProcessImageItem(index);
    }
  }
  // Taken after the plan is complete: chunks are added in item order, not in offset order, so an
  // earlier begin() could have later chunks in front of it.
  next_ = plan_.begin();
}

// Notes what must be known of one item before copying and enters its chunks in the plan. The
// planned chunks keep a pointer to the item's entry in `infos_`, so entries must stay where they
// are until the last chunk is taken.
void CloneHelper::ProcessImageItem(uint32_t index) {
  const ImageItem& item = *reader_.GetItem(index);
  const auto [slot, added] = infos_.try_emplace(index);
  if (!added) {
    throw InternalError("item is already processed");
  }
  CloneItemInfo& info = slot->second;
  info.type = item.Type();
  switch (info.type) {
    case ImageItemType::VolumeGroup:
      return;
    case ImageItemType::HardDisk: {
      const Region map = item.As<HardDiskItem>()->map;
      if (!map.Empty()) {
        for (const ChunkEntry& entry : DiskChunkMap::Load(source_, map).entries) {
          AddChunk(entry.offset, entry.size, info);
        }
      }
      return;
    }
    case ImageItemType::ExtraFile: {
      const ExtraFileItem& file = *item.As<ExtraFileItem>();
      if (file.map.Empty()) {
        // Only an empty file has no map.
        RequireSame(file.description.size == 0);
        return;
      }
      for (const ChunkEntry& entry : ExtraFileChunkMap::Load(source_, file.map).entries) {
        AddChunk(entry.offset, entry.size, info);
      }
      return;
    }
    case ImageItemType::Partition: {
      const std::optional<uint32_t> point = reader_.FindPoint(index);
      // For a partition of an edited point, the place where that point's own data starts is noted
      // before ProcessPartition runs, which receives it through `info`.
      if (point && reader_.Find<PointInTime>(*point)->kind == PointKind::Edited) {
        info.editsOwnData = reader_.OwnDataStart(*point);
      }
      ProcessPartition(*item.As<PartitionItem>(), info);
      return;
    }
    default:
      throw CorruptImage();
  }
}

// Enters a stored chunk in the plan, keyed by its source offset. Chunks must be equal or disjoint.
// With 50 bytes at 100 planned, the same pair again is shared, 120 is refused because 150 lies
// beyond it, and 150 with 30 bytes is accepted if the next chunk starts at 180 or later. The first
// item to name a chunk becomes its owner, and Take converts the chunk by that item's info.
void CloneHelper::AddChunk(uint64_t offset, uint32_t size, CloneItemInfo& info) {
  // Raised before the return for shared chunks, so that the item's bound covers those as well.
  info.chunksEnd = std::max(info.chunksEnd, offset + size);
  const auto after = plan_.upper_bound(offset);
  if (after != plan_.begin()) {
    const auto& [start, chunk] = *std::prev(after);
    if (start == offset && chunk.size == size) {
      return;  // Shared with an item that came before.
    }
    RequireSame(start + std::prev(after)->second.size <= offset);
  }
  RequireSame(after == plan_.end() || offset + size <= after->first);
  plan_.emplace(offset, PlannedChunk{&info, size, std::nullopt});
  // Shared chunks have returned above, so the total counts each chunk once, as the progress in
  // Take does.
  plannedBytes_ += size;
}

// Gives the exclusive bound up to which CopyUpTo must have run before the item can be cloned. Say
// chunks lie at 1000 with 200 bytes and at 1500 with 100, and the map at 1300: the last chunk
// before the map ends at 1200, so the first one is copied. If the item also uses the chunk at
// 1500, its own end of 1600 wins and both are copied.
uint64_t CloneHelper::GetLastChunkOffset(uint32_t index) const {
  const ImageItem& item = *reader_.GetItem(index);
  Region map;
  switch (item.Type()) {
    case ImageItemType::None:
    case ImageItemType::PointInTime:
      throw CorruptImage();
    case ImageItemType::HardDisk:
      map = item.As<HardDiskItem>()->map;
      break;
    case ImageItemType::Partition:
      map = item.As<PartitionItem>()->regions.map;
      break;
    case ImageItemType::ExtraFile:
      map = item.As<ExtraFileItem>()->map;
      break;
    default:
      // Items without a map need no chunks, and a bound of 0 makes CopyUpTo copy nothing.
      return 0;
  }
  // What lies before the map, the way a writer leaves it; and at least the item's own chunks,
  // wherever they lie.
  uint64_t bound = InfoOf(index).chunksEnd;
  const auto after = plan_.upper_bound(map.position);
  if (after != plan_.begin()) {
    const auto& [start, chunk] = *std::prev(after);
    bound = std::max(bound, start + chunk.size);
  }
  return bound;
}

// Continues where the previous call stopped, so each planned chunk is copied once and a bound that
// was already passed does nothing. The plan is ordered by offset and AddChunk keeps it free of
// overlaps, which is what ReadSortedChunks demands of its input.
void CloneHelper::CopyUpTo(uint64_t bound, Progress& progress) {
  std::vector<SortedChunk> batch;
  for (; next_ != plan_.end() && next_->first < bound; ++next_) {
    batch.push_back({next_->first, next_->second.size, &next_->second});
  }
  if (!batch.empty()) {
    // The sweep's own progress would count source offsets.
    Progress sweep;
    // Take reports to this progress, which is set just for the sweep because Take has no parameter
    // for it.
    progress_ = &progress;
    ReadSortedChunks(*this, batch, source_, context_.cancel, sweep, 0);
    progress_ = nullptr;
  }
}

// Whole-chunk deduplication needs a hash storage and a chunk that need not stay in the archive.
// Where either is lacking the chunk is stored plain; the other modes pass unchanged.
DedupMode CloneHelper::EffectiveTargetMode(const CloneItemInfo& info, bool metadata) const {
  if (info.targetMode == DedupMode::Chunks &&
      (context_.hashStorage == nullptr || KeepsMetadataInArchive(metadata))) {
    return DedupMode::None;
  }
  return info.targetMode;
}

// Receives each chunk of a sweep and settles its new place. A chunk is either written to the
// target, which sets `place`, or found there already, which puts it into `reused_` and leaves
// `place` empty. Both ways advance the progress by the source size, so that the sum reaches
// PlannedBytes even where the stored size changes.
void CloneHelper::Take(const SortedChunk& chunk, ConstByteSpan bytes) {
  PlannedChunk& planned = plan_.at(chunk.offset);
  const CloneItemInfo& info = *planned.owner;
  DataType type = DataType::ImageList;
  Bytes converted;
  ConstByteSpan output = bytes;
  if (info.type == ImageItemType::ExtraFile) {
    type = DataType::Metadata;
  } else if (info.type == ImageItemType::Partition) {
    const bool metadata = metadataChunks_.contains(chunk.offset);
    type = metadata ? DataType::Metadata : DataType::PartitionData;
    // Counted before conversion, so data that ends up as a reference to an existing chunk is
    // included in the point's size.
    dataBytes += info.geometry.DataBytes(bytes);
    // A chunk that a map of whole-chunk deduplication stores holds plain data.
    const DedupMode sourceMode =
        info.geometry.dedupMode == DedupMode::Chunks ? DedupMode::None : info.geometry.dedupMode;
    const DedupMode targetMode = EffectiveTargetMode(info, metadata);
    // Because a source in Chunks mode counts as None here, cloning it into a Chunks target still
    // goes through ConvertChunk and can find an existing chunk, while cloning it into a plain
    // target copies the bytes as they are.
    if (sourceMode != targetMode) {
      ConvertedChunk result =
          ConvertChunk(bytes, chunk.size, info, sourceMode, targetMode,
                       KeepsMetadataInArchive(metadata), store_, context_.hashStorage);
      if (result.reference) {
        reused_[chunk.offset] = *result.reference;
        progress_->Advance(chunk.size);
        return;
      }
      converted = std::move(result.stored);
      // `output` is only a view, so `converted` has to live until the write below.
      output = converted;
    } else if (sourceMode == DedupMode::Blocks && store_ != nullptr &&
               context_.hashStorage != nullptr) {
      RebackupDedupBlocks(bytes, info, *store_, *context_.hashStorage);
    }
  }
  // The place is that of the chunk alone; the padding that follows it is not part of the region
  // that the maps will name.
  planned.place = context_.stream.Write(output, type);
  context_.stream.WritePadding();
  progress_->Advance(chunk.size);
}

const CloneItemInfo& CloneHelper::InfoOf(uint32_t index) const {
  const auto found = infos_.find(index);
  if (found == infos_.end()) {
    throw InternalError("nothing known about given ImageItem");
  }
  return found->second;
}

// Translates a source offset into the chunk's region in the target. `reused_` is asked first,
// because a reused chunk is also in the plan but has no place there and would look unprocessed. An
// offset outside the plan gives nullopt and leaves the decision to the caller; a planned chunk
// without a place means that CopyUpTo was not run far enough.
std::optional<Region> CloneHelper::FindNewLocation(uint64_t offset) const {
  if (const auto reused = reused_.find(offset); reused != reused_.end()) {
    return reused->second.place;
  }
  const auto planned = plan_.find(offset);
  if (planned == plan_.end()) {
    return std::nullopt;
  }
  if (!planned->second.place) {
    throw InternalError("Chunk isn't processed");
  }
  return planned->second.place;
}

// Digests are kept for reused chunks alone, so asking for one that was written anew is an error.
const BlockDigest& CloneHelper::GetHash(uint64_t offset) const {
  const auto reused = reused_.find(offset);
  if (reused == reused_.end()) {
    throw InternalError("chunk must exist");
  }
  return reused->second.digest;
}

Region CloneHelper::CopyData(Region region, DataType type) {
  if (region.Empty()) {
    return {};
  }
  return context_.Write(ReadRegion(source_, region), type);
}

// Clones a disk or an extra file by decoding its map, replacing each offset and size by the new
// ones and encoding the map again with the same width and compression. CopyUpTo must have run for
// the item, or FindNewLocation throws. An item without a map is added with an empty region.
void CloneHelper::CloneSimpleItem(uint32_t index) {
  const ImageItem& item = *reader_.GetItem(index);
  const bool isDisk = item.Type() == ImageItemType::HardDisk;
  const Region map = isDisk ? item.As<HardDiskItem>()->map : item.As<ExtraFileItem>()->map;
  Region newMap;
  if (!map.Empty()) {
    MapBlob blob(source_, map);
    const EntryWidth width = SimpleMapWidth(item.Type(), blob.Header());
    std::vector<ChunkEntry> entries = blob.DecodeEntries(width);
    for (ChunkEntry& entry : entries) {
      // An entry of size 0 has no stored chunk, so there is nothing to look up, and its offset is
      // cleared so that no source position gets into the new map.
      if (entry.size == 0) {
        entry.offset = 0;
        continue;
      }
      const std::optional<Region> place = FindNewLocation(entry.offset);
      if (!place) {
        throw InternalError("chunk must exist");
      }
      entry.offset = place->position;
      entry.size = static_cast<uint32_t>(place->size);
    }
    const uint32_t flag = DecodeCompression(blob.Header());
    // With `keepDedup` true the records are carried over and the mode argument has no effect.
    const StoreBuilder header = RewriteMapHeader(blob.Header(), flag, true, DedupMode::None);
    newMap = context_.Write(EncodeClonedMap(header, entries, width, flag), DataType::ImageList);
  }
  if (isDisk) {
    target_.AddHardDiskItem(item.As<HardDiskItem>()->description, newMap);
  } else {
    target_.AddExtraFileItem(item.As<ExtraFileItem>()->description, newMap);
  }
}

namespace {

// Copies the points of `reader` into `target`. The target's list in memory is put back to the
// last saved one on failure, and its hash tables are dropped in any case: they may name chunks
// that no saved list refers to.
class PointCloner {
 public:
  PointCloner(BackupImageReaderImp& reader, BackupImageBuilderImp& target, const CancelFlag* cancel,
              ProgressSink* sink)
      : reader_(reader),
        target_(target),
        context_(target.MakeContext(cancel, sink)),
        savedItems_(target.ItemCount()) {}

  // Items are removed from the end until the last saved count is reached. After a complete run the
  // two counts are equal and the loop does nothing.
  ~PointCloner() {
    while (target_.ItemCount() > savedItems_) {
      target_.RemoveItem(target_.ItemCount() - 1);
    }
    context_.tables.Clear();
  }

  // Clones the points in source order, whatever order the caller gave. Sorting also serves the
  // binary search below, and removing duplicates keeps CloneHelper from meeting an item twice.
  void Run(std::vector<uint32_t> points, bool newIds) {
    std::ranges::sort(points);
    points.erase(std::ranges::unique(points).begin(), points.end());
    CloneHelper helper(reader_, target_, context_, points);
    // Of the source's edits that the target will not hold as edits.
    std::vector<PartitionItem> notCarried;
    // The whole source is searched, so edits that lie before, between or after the chosen points
    // are all found.
    for (uint32_t index = 0; index < reader_.ItemCount(); ++index) {
      const auto* point = reader_.Find<PointInTime>(index);
      if (point != nullptr && point->kind == PointKind::Edited &&
          !std::ranges::binary_search(points, index)) {
        std::ranges::move(EditedPartitionsOf(reader_, index), std::back_inserter(notCarried));
      }
    }

    StreamProgress progress(context_.stream, context_.sink, nullptr);
    progress.Start(helper.PlannedBytes(), 1);
    const bool multipleFlushes = context_.stream.MultipleFlushSupported();
    for (size_t i = 0; i < points.size(); ++i) {
      const PointInTime& source = *reader_.Find<PointInTime>(points[i]);
      const uint32_t index = AddPoint(source, i == 0, newIds);
      target_.BeginWritePit(index);
      const uint64_t writtenBefore = context_.stream.GetTotalWritten();
      // Both values describe a single point, so they start afresh for each one.
      helper.dataBytes = 0;
      helper.keepSourceSize = false;

      for (uint32_t item = points[i] + 1; item < reader_.NextPoint(points[i]); ++item) {
        // The chunks must be in the target before the item's map can be rewritten for their new
        // places.
        helper.CopyUpTo(helper.GetLastChunkOffset(item), progress);
        switch (reader_.GetItem(item)->Type()) {
          case ImageItemType::VolumeGroup:
            target_.AddVolumeGroupItem(*reader_.GetItem(item)->As<VolumeGroupDescription>());
            break;
          case ImageItemType::Partition:
            helper.ClonePartition(item);
            break;
          case ImageItemType::HardDisk:
          case ImageItemType::ExtraFile:
            helper.CloneSimpleItem(item);
            break;
          default:
            throw CorruptImage();
        }
      }

      PointInTime& point = *target_.Find<PointInTime>(index);
      // AddPoint turns an edit into a full point when the target is empty. Its partitions then
      // join `notCarried` before the digests are dropped below, so this point and every later one
      // are treated accordingly.
      if (source.kind == PointKind::Edited && point.kind != PointKind::Edited) {
        ForgetWhatAnEditCannotVouchFor(target_, index);
        std::ranges::move(EditedPartitionsOf(reader_, points[i]), std::back_inserter(notCarried));
      }
      ForgetFileDigestsOfVolumes(target_, notCarried);
      point.metaInformation = helper.CopyData(source.metaInformation, DataType::ImageList);
      point.sizes.bytesPassed = helper.keepSourceSize ? source.sizes.bytesPassed : helper.dataBytes;
      point.sizes.partitionDataBytes = source.sizes.partitionDataBytes;
      // Measured after the meta information is copied, so the size covers chunks, maps and meta
      // information alike.
      point.sizes.sizeInArchive = context_.stream.GetTotalWritten() - writtenBefore;

      // If the stream can be flushed repeatedly, each point is saved as soon as it is complete,
      // and a failure in the third of three points leaves two in the target. Otherwise the list is
      // saved once after the last point, and a failure leaves none of them.
      if (multipleFlushes || i + 1 == points.size()) {
        if (context_.hashStorage != nullptr) {
          context_.hashStorage->Flush();
        }
        target_.ImageStreamInfo::SetName(source.name);
        target_.SaveList();
        // Moved forward only after SaveList has returned, so that a failed save still makes the
        // destructor remove the points it did not store.
        savedItems_ = target_.ItemCount();
      }
    }
  }

 private:
  // Appends the point and returns its index, which is the last one. Into an empty target even an
  // edit goes as Full; otherwise the first cloned point takes the kind from the target's
  // parameters unless it is an edit, and the rest keep their own.
  uint32_t AddPoint(const PointInTime& source, bool first, bool newId) {
    // An edit stays one wherever its kind can be stored: later backups must not trust file digests
    // for the blocks that it wrote. The first point of a list is stored without a kind.
    PointKind kind = source.kind;
    if (target_.ItemCount() == 0) {
      kind = PointKind::Full;
    } else if (first && source.kind != PointKind::Edited) {
      kind = context_.parameters.pointKind;
    }
    target_.AddPointInTimeItem(source.creationTime, source.timeZoneBias, source.name, kind,
                               newId ? RandomImageId() : source.id);
    const uint32_t index = target_.ItemCount() - 1;
    PointInTime& point = *target_.Find<PointInTime>(index);
    point.secondaryId = source.secondaryId;
    // The meta information is copied later as stored bytes, so the compression it was packed with
    // must go along.
    point.metaCompression = source.metaCompression;
    return index;
  }

  BackupImageReaderImp& reader_;
  BackupImageBuilderImp& target_;
  BuildContext context_;
  uint32_t savedItems_;
};

}  // namespace

// Checks everything about the request before the first point is added, holding the source's lock
// throughout. Errors thrown inside come back as the return value. Indices may be unsorted or
// repeated, but each must name a point, and all points must share one changes id, which the target
// then has to accept.
Common::Error BackupImageReaderImp::ClonePoints(BackupImageBuilder& target,
                                                std::span<const uint32_t> indices,
                                                const CancelFlag* cancel, ProgressSink* sink,
                                                bool newImageIds) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    auto* builder = dynamic_cast<BackupImageBuilderImp*>(&target);
    if (builder == nullptr) {
      throw InternalError("unknown image builder");
    }
    // A locked image shows no items: the target would lose its points, the source would seem
    // to have none.
    if (IsEncrypted()) {
      throw InternalError("password required");
    }
    builder->RequireWritable();
    if (indices.empty()) {
      throw ::MakeError(FileError::InvalidUsage);
    }
    if (builder->HasOpenPoint()) {
      throw InternalError("It's impossible to add new slices while current slice is not closed");
    }
    const ImageId* changesId = nullptr;
    for (const uint32_t index : indices) {
      const auto* point = Find<PointInTime>(index);
      if (point == nullptr) {
        throw MakeItemRefusal(GetItemType(index));
      }
      if (changesId != nullptr && point->secondaryId != *changesId) {
        throw InternalError("Cloning several pits from different machines is not supported");
      }
      changesId = &point->secondaryId;
    }
    if (const Common::Error error = builder->SetImageChangesId(*changesId)) {
      throw error;
    }
    // The temporary lives until Run has returned or thrown, so its destructor tidies the target in
    // both cases, still under the lock.
    PointCloner(*this, *builder, cancel, sink)
        .Run(std::vector<uint32_t>(indices.begin(), indices.end()), newImageIds);
  });
}

}  // namespace resizer
