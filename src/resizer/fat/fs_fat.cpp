// The FAT processor as a source: reading a volume and answering what a backup asks.
#include "resizer/fat/fs_fat.h"

#include <algorithm>

#include "common/clock.h"
#include "formats/fat/names.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/library/fat_time.h"
#include "resizer/library/racily_clean.h"

namespace resizer {
namespace {

constexpr uint32_t kShallowReadBit = 1;
constexpr uint32_t kFat12Feature = 1;
// Write times are kept to two seconds.
constexpr uint64_t kWriteTimeResolution = 2;

// In seconds of the volume's clock, like the times of its entries.
uint64_t LatestStampedWriteTime() {
  const std::optional<FATTime> latest =
      ConvertToFATTime(static_cast<int64_t>(GetCurrentTimeMs() + kMsAheadOfOtherClocks));
  // A current time that has no FAT form gives the largest value, which no entry's time can exceed.
  return latest ? CountFATSeconds(latest->date, latest->time) : UINT64_MAX;
}

template <class Processor>
std::unique_ptr<FSProcessor> Create() {
  return std::make_unique<Processor>();
}

// The digests of one backup: a bit for each first cluster, and the digests in the order of the
// bits.
class DigestList {
 public:
  // Refers to the caller's bitmap and bytes instead of copying them, so both must outlive the
  // list, and what is written through Find lands in the caller's buffer.
  DigestList(const Bitmap& clusters, ByteSpan digests)
      : clusters_{&clusters}, index_(clusters), digests_(digests) {}

  // Null where the list has none. The two halves of a stored list may disagree.
  Md5Digest* Find(uint32_t cluster) const {
    // The rank is the number of set bits before the cluster. With bits 3, 7 and 9 set, cluster 7
    // has rank 1 and its digest starts at byte 16.
    const uint64_t offset = index_.Rank(cluster) * sizeof(Md5Digest);
    const bool present = clusters_.Test(cluster) && digests_.Contains(offset, sizeof(Md5Digest));
    return present ? &digests_.At<Md5Digest>(offset) : nullptr;
  }

 private:
  const BitmapWindow clusters_;
  const BitmapIndex index_;
  const MutableByteView digests_;
};

}  // namespace

void RegisterFAT16Processor() {
  RegisterFSProcessor(FSType::FAT16, Create<FAT16Processor>);
}

void RegisterFAT32Processor() {
  RegisterFSProcessor(FSType::FAT32, Create<FAT32Processor>);
}

FATProcessor::FATProcessor(bool isFat32) : layout_{.isFat32 = isFat32} {
  // Until a volume is read or a record loaded, the demand is that of an empty one: the root alone
  // takes one cluster at each cluster size.
  demand_.clusters.fill(1);
}

// Keeps the inherited block fields in step with layout_, because the code here uses either:
// blockCount_ and layout_.clusterCount have to be the same number.
void FATProcessor::SetLayout(const FatLayout& layout) {
  layout_ = layout;
  sectorsPerBlock_ = layout.sectorsPerCluster;
  blockCount_ = layout.clusterCount;
  fsSectors_ = layout.TotalSectors();
}

void FATProcessor::SetLabel(const fat::ShortName& label) {
  label_ = label;
  volumeLabel_ = fat::DecodePaddedName(label);
}

CompactFat& FATProcessor::Table() const {
  // Empty before the first read and also after one that threw, since DoReadControlStructures drops
  // the old content before it starts.
  if (!content_.table) {
    throw InternalError("FAT not read");
  }
  return *content_.table;
}

void FATProcessor::ReadSuperblock() {
  if (!FatLayout::IsValidSectorSize(sectorSize_)) {
    throw InvalidFileSystem();
  }
  AlignedBuffer sector(sectorSize_);
  Read(0, 1, sector.data());
  const FatBootInfo boot = ParseBootSector(sector.Span(), layout_.isFat32);
  // Checked before SetLayout, so a layout that reaches past the end of the partition never
  // replaces the current one.
  if (boot.layout.TotalSectors() > partitionSectors_) {
    throw ErrorInSuperblock(ResizerError::InvalidPartitionSize);
  }
  SetLayout(boot.layout);
  declaredSectors_ = boot.declaredSectors;
  codeKind_ = boot.codeKind;
  // Starts the flags afresh. The reads that follow keep this one and replace the others.
  conditionFlags_ = boot.truncatedFat ? fat_condition::kTruncatedFat : 0;
  volumeId_ = {};
  MutableByteView(volumeId_).Write(0, le32(boot.serialNumber));
}

void FATProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* stored) {
  DoReadControlStructures(
      {.mode = (mode & kShallowReadBit) != 0 ? FatReadMode::Shallow : FatReadMode::Full,
       .compareFats = mode == 0 && stored == nullptr});
}

void FATProcessor::ReadControlStructuresSnapshot() {
  // The snapshot bitmap counts in clusters from the first data sector, so the areas in front of
  // that are covered by the reads below.
  SetSnapshotBitmap(/*reset=*/true, static_cast<uint32_t>(layout_.GetFirstDataSector()),
                    sectorsPerBlock_, blockCount_);
  const uint64_t activeStart = layout_.FatStart(layout_.activeFat);
  const uint64_t activeEnd = activeStart + layout_.GetFATSectors(blockCount_);
  // These two reads pass no buffer; they cover what lies around the used part of the active FAT.
  // With 32 reserved sectors and two FATs of 100 sectors, the first active and 98 sectors of it
  // needed, they take sectors 0 to 31 and 130 to 231.
  Read(0, activeStart, nullptr);
  // Nothing is left when the last FAT is active and full to its end; the test also keeps the
  // unsigned difference from wrapping.
  if (activeEnd < layout_.RootStart()) {
    Read(activeEnd, layout_.RootStart() - activeEnd, nullptr);
  }
  DoReadControlStructures({.mode = FatReadMode::Snapshot});
}

void FATProcessor::DoReadControlStructures(FatReadOptions options) {
  options.excludeSwapFiles = excludeSwapFiles_;
  options.filter = Filter();
  // Cleared first, so that if the read throws, ReadLazily does not take the emptied content for a
  // finished Collect read.
  lastRead_.reset();
  content_ = {};  // The old tables go first: both may be huge.
  content_ = ReadFatContent(*this, layout_, options);
  lastRead_ = options.mode;

  // Only the superblock read can tell that the FAT is truncated, so that flag survives; the other
  // flags come from this read alone.
  conditionFlags_ = (conditionFlags_ & fat_condition::kTruncatedFat) | content_.conditions;
  freeBlocks_ = blockCount_ - Table().UsedCount();
  badBlocks_ = content_.badClusters;
  fileCount_ = content_.fileCount;
  directoryCount_ = content_.directoryCount;
  fileBytes_ = content_.fileBytes;
  demand_ = content_.demand;
  SetLabel(content_.label.value_or(fat::kBlankLabel));
}

void FATProcessor::StoreInformation(PartitionInformation& record) {
  FSProcessor::StoreInformation(record);
  // A count of zero leaves the field as the base class set it.
  if (declaredSectors_ != 0) {
    record.declaredSectors = declaredSectors_;
  }
  record.reservedSectors = layout_.reservedSectors;
  record.sectorsPerFat = layout_.fatSectors;
  record.fatCount = static_cast<uint8_t>(layout_.fatCount);
  record.rootDirectorySectors = layout_.rootSectors;
  record.rootEntryCount = demand_.rootEntries;
  record.fat = {demand_.clusters, static_cast<uint8_t>(layout_.activeFat)};
  record.featureMask = layout_.IsFat12() ? kFat12Feature : 0;
}

void FATProcessor::LoadInformation(const PartitionInformation& record) {
  FSProcessor::LoadInformation(record);
  // Both sizes are divisors in the layout's arithmetic, so they are checked before anything is
  // computed from them.
  if (!FatLayout::IsValidSectorSize(sectorSize_)) {
    throw InternalError("invalid FAT sector size");
  }
  if (!FatLayout::IsValidClusterSize(sectorsPerBlock_)) {
    throw InternalError("invalid FAT cluster size");
  }
  // The record supplies neither rootCluster nor mirrored, so both take their defaults here.
  layout_ = {.isFat32 = layout_.isFat32,
             .sectorSize = sectorSize_,
             .sectorsPerCluster = sectorsPerBlock_,
             .clusterCount = static_cast<uint32_t>(blockCount_),
             .reservedSectors = record.reservedSectors,
             .fatSectors = record.sectorsPerFat,
             .fatCount = record.fatCount,
             .activeFat = record.fat.activeFat,
             .rootSectors = layout_.isFat32 ? 0 : record.rootDirectorySectors};
  demand_ = {record.fat.usedClusters, record.rootEntryCount};

  // The comparison of clusterCount with blockCount_ catches a count that lost its upper bits in
  // the cast to 32 bits. The recorded parts must also add up exactly to the recorded file system
  // size.
  if (layout_.reservedSectors == 0 || layout_.fatCount == 0 ||
      layout_.fatCount > FatLayout::kMaxFatCount || layout_.clusterCount != blockCount_ ||
      layout_.fatSectors < layout_.GetFATSectors(blockCount_) ||
      layout_.TotalSectors() != fsSectors_) {
    throw InternalError("invalid FAT partition information");
  }
  // A full root without a label counts one entry more than it has.
  const uint64_t capacity = uint64_t{layout_.rootSectors} * layout_.EntriesPerSector();
  // A root region of 32 sectors of 512 bytes holds 512 entries, so a demand of 513 passes and 514
  // does not.
  if (!layout_.isFat32 &&
      (capacity > FatLayout::kMaxRootEntries || demand_.rootEntries > capacity + 1)) {
    throw InternalError("invalid FAT16 partition information");
  }
}

void FATProcessor::Collect(FileEnumerator* enumerator, uint32_t identifier, bool skipOpenFiles) {
  std::vector<uint64_t> openFiles;
  if (skipOpenFiles) {
    const std::span<const uint64_t> positions = GetOpenFiles();
    openFiles.assign(positions.begin(), positions.end());
    // The walk expects ascending positions. The copy is sorted because the list from GetOpenFiles
    // is read-only, and it lives until the read has returned.
    std::ranges::sort(openFiles);
  }
  DoReadControlStructures({.mode = FatReadMode::Collect,
                           .bitmapLevel = bitmapLevel_,
                           .openFiles = openFiles,
                           .enumerator = enumerator,
                           .enumeratorId = identifier});
}

void FATProcessor::ReadLazily() {
  // Content from an earlier Collect read is reused, so after TraverseDirectoryTree the hash and
  // bitmap queries see just its selection. Content from any other mode lacks the hashes and is
  // read again.
  if (lastRead_ != FatReadMode::Collect) {
    Collect(nullptr, 0, /*skipOpenFiles=*/true);
  }
}

void FATProcessor::TraverseDirectoryTree(FileEnumerator& enumerator, uint32_t identifier,
                                         bool lazy) {
  Collect(&enumerator, identifier, /*skipOpenFiles=*/lazy);

  // Directories that were searched in vain have been read, but are not part of the selection.
  CompactFat& table = Table();
  Bitmap& selected = content_.selected;
  // Hashes name clusters while the selection is by rank, hence the conversion.
  std::erase_if(content_.hashes, [&](const FatContent::Hash& hash) {
    return !selected.Test(table.RankOf(hash.cluster));
  });
  for (uint32_t rank = 0; rank < table.UsedCount(); ++rank) {
    if (!selected.Test(rank)) {
      // Takes the cluster out of its chain and out of the used blocks, by the same mark that
      // GetUsedBlocks puts on swap files.
      table.SetNext(rank, CompactFat::kInvalid);
      content_.directoryClusters.Clear(rank);
    }
  }
}

void FATProcessor::GetFilterBitmap(Bitmap& filter) {
  const CompactFat& table = Table();
  // Starts from all selected clusters and clears each one that another links to, which leaves the
  // first of each chain. For a chain of ranks 4, 5 and 9, rank 4 clears 5, rank 5 clears 9, and 4
  // remains.
  Bitmap heads = content_.selected;
  for (uint32_t rank = 0; rank < heads.Size(); ++rank) {
    if (const uint32_t next = table.Next(rank); CompactFat::IsRank(next)) {
      heads.Clear(next);
    }
  }
  filter = table.ToClusterBitmap(heads);
}

// The list of the previous backup comes in through `hashed` and `hashes`, and the current one goes
// out through them. In between, each file or directory whose digest is the same in both has its
// whole chain marked in `unchanged`.
void FATProcessor::GetIncrementalHash(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged) {
  ReadLazily();
  const CompactFat& table = Table();
  unchanged.Init(hashed.Empty() ? 0 : blockCount_);
  // Looks into the two parameters themselves, so every lookup has to be done before they are
  // overwritten below.
  const DigestList previous(hashed, hashes);
  const auto forEachCluster = [&](uint32_t first, const auto& visit) {
    table.ForEachInChain(table.RankOf(first), [&](uint32_t rank) { visit(table.ClusterOf(rank)); });
  };
  RacilyCleanFiles<uint32_t> racy(kWriteTimeResolution, LatestStampedWriteTime());
  Bitmap clusters(blockCount_);
  for (const auto& [cluster, digest, writeTime] : content_.hashes) {
    clusters.Set(cluster);
    if (const Md5Digest* before = previous.Find(cluster); before != nullptr && *before == digest) {
      forEachCluster(cluster, [&](uint32_t each) { unchanged.Set(each); });
      // Directories carry no write time: their digest covers their data, so an equal digest is
      // enough.
      if (writeTime) {
        racy.Add(*writeTime, cluster);
      }
    }
  }
  // Write times advance in steps of two seconds, so a second write within one step leaves the
  // stamp as it was. Files too recent to rule that out lose their marks again and count as
  // changed.
  for (const uint32_t first : racy.Take()) {
    forEachCluster(first, [&](uint32_t each) { unchanged.Clear(each); });
  }

  // Cuts the bitmap behind its last set bit but keeps at least one bit: if 41 is the highest
  // hashed cluster, 42 bits remain.
  clusters.Shrink(std::max<uint64_t>(clusters.SetBitsEnd(), 1));
  hashed = std::move(clusters);
  hashes.assign(content_.hashes.size() * sizeof(Md5Digest), 0);
  // Puts the digests into bit order, whatever order the walk found them in. Find cannot return
  // null here: each cluster has its bit, and the buffer has room for one digest per hash.
  const DigestList current(hashed, hashes);
  for (const FatContent::Hash& hash : content_.hashes) {
    *current.Find(hash.cluster) = hash.digest;
  }
}

void FATProcessor::GetFSBitmaps(Bitmap& directories, Bitmap& chunkStarts) {
  ReadLazily();
  directories = Table().ToClusterBitmap(content_.directoryClusters);
  // Below level 2 the caller gets an empty bitmap.
  chunkStarts = bitmapLevel_ >= 2 ? Table().ToClusterBitmap(content_.chunkStarts) : Bitmap();
}

void FATProcessor::GetUsedBlocks(Bitmap& used) {
  CompactFat& table = Table();
  for (const uint32_t first : content_.swapFiles) {
    table.ForEachInChain(first, [&](uint32_t rank) { table.SetNext(rank, CompactFat::kInvalid); });
  }
  used = table.DataClusters();
}

void FATProcessor::GetRegionBoundaries(NumberArray& boundaries) {
  // The list stays ascending, and its entries alternately open and close a stored span. With 32
  // reserved sectors, two FATs of 100 and 32 root sectors, an active first FAT gives 0, 132, 232,
  // 264; an active second one gives 0, 32, 132, 264.
  std::vector<uint64_t> kept = {0, layout_.reservedSectors};
  for (const uint64_t sector : {layout_.FatStart(layout_.activeFat),
                                layout_.FatStart(layout_.activeFat + 1), layout_.RootStart()}) {
    if (sector == kept.back()) {
      kept.pop_back();  // An empty span joins its neighbours.
    } else {
      kept.push_back(sector);
    }
  }
  // Without a root region the data may start at the boundary added last, which is then not
  // repeated.
  if (kept.back() != layout_.GetFirstDataSector()) {
    kept.push_back(layout_.GetFirstDataSector());
  }
  boundaries.Init(kept.size(), kept.back());
  for (size_t i = 0; i < kept.size(); ++i) {
    boundaries.Set(i, kept[i]);
  }
}

}  // namespace resizer
