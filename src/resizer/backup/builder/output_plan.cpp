/*
 * Plans the backup of one partition before its data is read: which blocks are used, how they are
 * cut into chunks, and which chunks can be taken from the parent point. AnalyzeFileSystem runs the
 * steps in a fixed order, since each uses members that earlier ones have set: the geometry gives
 * the block grid, the grid places the unchanged and used blocks, and these decide the layout and
 * the inheritance. What remains set in pending_ is what the reading functions have to fetch.
 */
#include <algorithm>
#include <utility>

#include "resizer/backup/builder/output_stream.h"

namespace resizer {
namespace {

// Asks a tracker for everything that was ever written to the volume.
constexpr std::string_view kSinceEmpty = "*";

}  // namespace

OutputStream::OutputStream(BuildContext& context, PartitionAdditions& partition)
    : context_(context), partition_(partition), content_(context, partition) {}

void OutputStream::AnalyzeFileSystem(const Parents& parents) {
  const PartitionItem& item = *partition_.item;
  const PreviousBackup* parent = nullptr;
  if (!item.description.sectorBySector && IsResizableFSType(item.information.fsType)) {
    // The analysis of the files needs the parent's layout and digests, so the parent is looked up
    // by the block size in the record. Once Finish has settled the real block size, a second
    // search may find one, and FitsGeometry drops a parent that no longer matches.
    parent = FindParent(parents, item.information.sectorsPerBlock);
    AnalyzeFiles(parent);
  }
  content_.Finish();
  if (parent == nullptr) {
    parent = FindParent(parents, content_.SectorsPerBlock());
  }
  if (parent != nullptr && !FitsGeometry(*parent)) {
    parent = nullptr;
  }
  ChooseGeometry(parent);
  const bool unchangedMeansEmpty = FindUnchangedBlocks(parent);
  PrepareVolume();
  LayOutChunks();
  InheritChunks(parent, unchangedMeansEmpty);
  MarkMetadataChunks();
}

const PreviousBackup* OutputStream::FindParent(const Parents& parents,
                                               uint32_t sectorsPerBlock) const {
  return context_.edited ? parents.GetBackupOf(*partition_.editedFrom)
                         : parents.FindPreviousBackup(*partition_.item, sectorsPerBlock);
}

uint32_t OutputStream::NominalChunkBlocks(uint32_t sectorsPerBlock, bool variableLayout) const {
  const PartitionInformation& record = partition_.item->information;
  // The chunk size is passed on in sectors: 256 KiB with sectors of 512 bytes gives 512. A record
  // without a block size counts as one sector per block.
  return ChunkBlocks(context_.parameters.chunkSize / record.sectorSize,
                     variableLayout || IsAware() ? record.fsSectors : record.partitionSectors,
                     std::max(1U, sectorsPerBlock), variableLayout);
}

void OutputStream::AnalyzeFiles(const PreviousBackup* parent) {
  const BackupImageBuilder::Parameters& parameters = context_.parameters;
  uint32_t variableBlocks = 0;
  // The parent decides on the layout, whatever the parameter says; the parameter counts only for a
  // point without a parent that is not a full one.
  if (parent != nullptr && parent->UsesVariableLayout()) {
    variableBlocks = parent->GetChunkMap().blocksPerChunk;
  } else if (parent == nullptr && parameters.variableLayout && !context_.IsFullBackup()) {
    variableBlocks = NominalChunkBlocks(partition_.item->information.sectorsPerBlock, true);
  }
  // A chunk of a single block leaves no room for variable starts, so the fixed grid is used.
  if (variableBlocks < 2) {
    variableBlocks = 0;
  }
  const bool useHashes = parameters.useFileHashes && !context_.IsFullBackup();
  if (!useHashes && variableBlocks == 0 && parameters.exclusionFilter == nullptr) {
    return;
  }
  // An edit can overwrite a file without a trace in its metadata, so the digests of an edited
  // volume's files are neither compared nor kept: they would vouch for data never compared.
  const bool keepsHashes = useHashes && !context_.edited;

  FileSystemBitmaps files;
  if (parent != nullptr && keepsHashes) {
    parent->GetFileHashes(files);
  }
  if (!content_.AnalyzeFiles(files, variableBlocks)) {
    return;
  }
  if (!keepsHashes && (context_.edited || parameters.exclusionFilter != nullptr)) {
    // Keeps only the metadata blocks and the file starts; the digests and the unchanged blocks are
    // dropped.
    files = {.first = std::move(files.first), .second = std::move(files.second)};
  }
  files_ = std::move(files);
  // Without file starts there is nothing to align chunks to, and the fixed grid remains.
  if (variableBlocks != 0 && !files_.second.Empty()) {
    map_.variableLayout = true;
    map_.blocksPerChunk = variableBlocks;
  }
}

// The analysis may have found other clusters than the record promised, or none.
bool OutputStream::FitsGeometry(const PreviousBackup& parent) const {
  const ChunkGeometry& theirs = parent.GetChunkMap();
  if (theirs.sectorSize != partition_.item->information.sectorSize ||
      theirs.sectorsPerBlock != content_.SectorsPerBlock()) {
    return false;
  }
  if (!IsAware()) {
    return theirs.firstSectorOffset == 0;
  }
  // The first block of the file system must fall on a chunk boundary of the parent's grid. With
  // 512 sectors per chunk and an offset of 412, an origin of 100 gives 512 and fits, while 108
  // gives 520 and does not. Variable chunks need only a block boundary, but the same maximum size.
  const uint64_t origin = content_.BlockOrigin() + theirs.firstSectorOffset;
  if (map_.variableLayout) {
    return theirs.blocksPerChunk == map_.blocksPerChunk && origin % theirs.sectorsPerBlock == 0;
  }
  return origin % theirs.SectorsPerChunk() == 0;
}

// A map has one form for all its chunks, so that of the parent's holds for the new ones too.
void OutputStream::ChooseGeometry(const PreviousBackup* parent) {
  const uint64_t origin = content_.BlockOrigin();
  if (parent != nullptr) {
    // The layout is the parent's, but the compression is that of the current parameters.
    static_cast<ChunkGeometry&>(map_) = parent->GetChunkMap();
    map_.compression = context_.parameters.compression;
    SetCompressionFlag(parent->GetChunkMap().compression, map_.compression);
    // A parent with a deduplicating map binds this one to the same mode, which cannot work without
    // a hash storage.
    if (map_.dedupMode != DedupMode::None && context_.hashStorage == nullptr) {
      throw DedupInvalid();
    }
  } else {
    map_.sectorSize = partition_.item->information.sectorSize;
    map_.sectorsPerBlock = content_.SectorsPerBlock();
    if (!map_.variableLayout) {
      map_.blocksPerChunk = NominalChunkBlocks(map_.sectorsPerBlock, false);
    }
    const uint64_t unit = map_.variableLayout ? map_.sectorsPerBlock : map_.SectorsPerChunk();
    // Shifts the grid so that the file system starts on a boundary. With an origin of 100, 8
    // sectors per block and 512 per chunk, the offset is 412 and headBlocks_ becomes 512 / 8 = 64.
    // In a variable layout the unit is one block, which gives 4 and 13.
    map_.firstSectorOffset = static_cast<uint32_t>(AlignUp(origin, unit) - origin);
    map_.compression = context_.parameters.compression;
    map_.dedupMode = context_.ChooseDedupMode(map_);
    map_.Validate();
  }
  map_.sectorBySector = !IsAware();
  headBlocks_ = (origin + map_.firstSectorOffset) / map_.sectorsPerBlock;

  table_ = &context_.TableFor(map_);
  // Partitions may share a table, so it is entered in the journal only once.
  if (context_.journal != nullptr && table_->journalId == 0) {
    table_->journalId = context_.journal->CreateHashTable(table_->description);
  }
}

// Returns whether the blocks were compared with an empty volume, rather than with the parent.
bool OutputStream::FindUnchangedBlocks(const PreviousBackup* parent) {
  const Bitmap inUnchangedFiles = std::move(files_.unchangedBlocks);
  // An edit can overwrite a file without a trace in its metadata.
  if (parent != nullptr && !context_.edited && inUnchangedFiles.SetBitsEnd() != 0) {
    // The analysis counts blocks from the start of the file system; adding headBlocks_ turns them
    // into positions on the grid.
    unchanged_ = ShiftUp(inUnchangedFiles, headBlocks_);
    parent->ClearUnvouchedBlocks(unchanged_);
  }
  if (!context_.parameters.changeTracking) {
    return false;
  }
  // An answer of the tracker replaces what the files' metadata told; if the query fails, that is
  // kept.
  if (parent != nullptr && (context_.edited || !parent->GetChangeTrackingId().empty())) {
    ApplyChangeBlockTracking(parent->GetChangeTrackingId());
  }
  // The tracker of an edit knows only one starting point, whichever it is asked for.
  return unchanged_.Empty() && !IsAware() && !context_.edited &&
         ApplyChangeBlockTracking(kSinceEmpty);
}

bool OutputStream::ApplyChangeBlockTracking(std::string_view id) {
  const uint64_t sectors = content_.BlockOrigin() + content_.BlockCount() * map_.sectorsPerBlock;
  Fdisk::SectorRegions changed;
  if (partition_.volume->GetChangedSectors(id, {0, sectors}, changed)) {
    return false;
  }
  // Starts with all blocks unchanged and clears each one that a changed sector touches, so a block
  // that changed in part is read again as a whole.
  unchanged_ = Bitmap(BlockEnd(), true);
  for (const Fdisk::SectorRegion& region : changed) {
    if (region.first < sectors) {
      MarkSectors(unchanged_, region.first,
                  region.first + std::min(region.count, sectors - region.first), false);
    }
  }
  // If everything changed, the bitmap ends up empty, which InheritChunk takes as nothing to
  // inherit.
  unchanged_.Shrink(unchanged_.SetBitsEnd());
  return true;
}

void OutputStream::PrepareVolume() {
  // The volume may be exchanged here, so the tracker has to be asked before, and LayOutChunks,
  // which already passes reads to the volume, must come after.
  if (VolumeWrapper* const wrapper = context_.parameters.volumeWrapper) {
    if (const Common::Error error = wrapper->Wrap(partition_.volume, partition_.id)) {
      throw error;
    }
  }
  if (context_.tables.Filter().Empty()) {
    partition_.NotifySnapshot(snapshot_stage::kAnalyzed);
  }
}

void OutputStream::LayOutChunks() {
  if (IsAware()) {
    Fdisk::SectorRegions unwanted = content_.HeadGaps();
    used_ = ShiftUp(content_.TakeUsedBlocks(unwanted), headBlocks_);
    // Makes room for the whole grid before the extents of the head are marked.
    used_.Resize(BlockEnd());
    for (const Fdisk::SectorRegion& extent : content_.HeadExtents()) {
      MarkSectors(used_, extent.first, extent.End(), true);
    }
    for (const Fdisk::SectorRegion& region : unwanted) {
      // A null buffer passes the sectors to the volume without taking their data.
      ReadDrive(region.first, region.count, nullptr);
    }
    const Bitmap fileStarts = ShiftUp(std::exchange(files_.second, {}), headBlocks_);
    starts_ = map_.variableLayout
                  ? VariableLayout(used_, fileStarts, headBlocks_, map_.blocksPerChunk)
                  : GridLayout(used_, map_.blocksPerChunk);
  } else {
    starts_ = FixedLayout(BlockEnd(), map_.blocksPerChunk);
    // Stands for a chunk of zeros without any stored data. When deduplicating, it is shared
    // through its digest.
    const HashEntry zeros = {HashEntry::kPlaceholderLocation, 0, DigestOfZeros()};
    bool isNew = false;
    zeroIndex_ = context_.Deduplicates() ? table_->FindOrAdd(zeros, isNew) : table_->Put(zeros);
  }
  hashIndexes_.resize(starts_.size());
  // Every chunk counts as still to be read until InheritChunk clears it and takes its sectors off
  // the sum.
  pending_ = Bitmap(starts_.size(), true);
  totalSectors_ = CountUsed(0, BlockEnd()) * map_.sectorsPerBlock;
  sectorsToBackUp_ = totalSectors_;
}

void OutputStream::InheritChunks(const PreviousBackup* parent, bool unchangedMeansEmpty) {
  // The parent's block bitmap has no bearing on blocks that were compared with an empty volume.
  if (parent != nullptr && !unchangedMeansEmpty) {
    parent->ApplyBlockBitmap(unchanged_);
  }
  const PreviousBackup::Chunk zeros = {zeroIndex_, map_.blocksPerChunk};
  for (size_t chunk = 0; chunk < starts_.size(); ++chunk) {
    const PreviousBackup::Chunk theirs =
        parent != nullptr ? parent->GetChunkHashIndex(starts_[chunk]) : PreviousBackup::Chunk();
    // Where a sector-by-sector parent has no chunk, CollectEntries had left out zeros, so blocks
    // unchanged since then are zeros still.
    const bool leftOutAsZeros =
        parent != nullptr && parent->WasSectorBySector() && theirs.blocks == 0;
    InheritChunk(chunk, unchangedMeansEmpty || leftOutAsZeros ? zeros : theirs);
    if (pending_.Test(chunk) && !context_.Deduplicates()) {
      // Without deduplication a pending chunk keeps the index of the parent's chunk at the same
      // start, or else that of the zeros, as the one to be compared with.
      hashIndexes_[chunk] = theirs.hashIndex != 0 ? theirs.hashIndex : zeroIndex_;
    }
  }
  unchanged_ = {};
}

void OutputStream::InheritChunk(size_t chunk, PreviousBackup::Chunk source) {
  if (source.hashIndex == 0 || unchanged_.Empty()) {
    return;
  }
  const uint64_t begin = starts_[chunk];
  const uint64_t end = ChunkEnd(chunk);
  bool inherits = true;
  const auto check = [&](uint64_t from, uint64_t to) {
    // A chunk is inherited whole or not at all: each used run must be unchanged and lie within the
    // source's length. For a chunk at block 100 and a source of 64 blocks, a run from 160 to 170
    // ends at 70 and rules it out.
    inherits = inherits && to - begin <= source.blocks && unchanged_.Count(from, to) == to - from;
  };
  if (IsAware()) {
    ForEachRun(used_, begin, end, check);
  } else {
    check(begin, end);
  }
  if (inherits) {
    sectorsToBackUp_ -= CountUsed(begin, end) * map_.sectorsPerBlock;
    // The volume is still told of the blocks, though their data is not needed.
    ReadBlockRange(begin, end, nullptr);
    hashIndexes_[chunk] = source.hashIndex;
    pending_.Clear(chunk);
  }
}

void OutputStream::MarkMetadataChunks() {
  const Bitmap blocks = std::move(files_.first);
  if (blocks.Empty()) {
    return;
  }
  metadataChunks_ = Bitmap(starts_.size());
  for (size_t chunk = 0; chunk < starts_.size(); ++chunk) {
    // Whatever starts before the file system counts as metadata. Testing this first also keeps the
    // subtraction from wrapping below zero.
    if (starts_[chunk] < headBlocks_ ||
        blocks.FindSet(starts_[chunk] - headBlocks_, ChunkEnd(chunk) - headBlocks_) != kNoBit) {
      metadataChunks_.Set(chunk);
    }
  }
  // The bitmap may now be shorter than the list of chunks, so MakeJob checks its size before
  // testing a bit.
  metadataChunks_.Shrink(metadataChunks_.SetBitsEnd());
}

}  // namespace resizer
