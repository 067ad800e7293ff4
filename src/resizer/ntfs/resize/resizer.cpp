// The course of a resize: settle a placement without writing, copy the blocks, then write what the
// copy could not convert on its way.
#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "resizer/generic/copy_plan.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/resize/enlarged_map.h"
#include "resizer/ntfs/resize/packed_map.h"
#include "resizer/ntfs/resize/record_plan.h"
#include "resizer/ntfs/resize/record_update.h"

namespace resizer {

using namespace ntfs;

namespace {

// Converts the records that pass through the copy whole, which saves reading them again.
class ConvertingReader final : public BlockReader {
 public:
  ConvertingReader(const Volume& source, const BlockMap& map, RecordUpdater& updater,
                   Bitmap& recordsToUpdate)
      : source_(source),
        blockSectors_(map.SectorsPerBlock()),
        blockBytes_(uint64_t{blockSectors_} * source.SectorSize()),
        blocksPerCluster_(map.SourceRatio()),
        mftRuns_(source.Mft().runs),
        updater_(updater),
        recordsToUpdate_(recordsToUpdate),
        record_(source) {
    mftRuns_.Sort();
  }

  void Read(std::span<const uint64_t> blocks, ByteSpan data) override {
    for (size_t first = 0, end = 0; first < blocks.size(); first = end) {
      end = first + 1;
      if (blocks[first] == kNoBlock) {
        FillBytes(data.subspan(first * blockBytes_, blockBytes_), 0);
        continue;
      }
      while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1)
        ++end;
      source_.Io().Read(blocks[first] * blockSectors_, (end - first) * blockSectors_,
                        &data[first * blockBytes_]);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      ConvertRecordsFrom(blocks.subspan(i), data.subspan(i * blockBytes_));
    }
  }

  uint64_t ConvertedRecords() const { return converted_; }

 private:
  // The place of a source block in the MFT, in blocks.
  std::optional<uint64_t> MftBlockOf(uint64_t block) const {
    if (block == kNoBlock)
      return std::nullopt;
    const std::optional<uint64_t> vcn = mftRuns_.FindLCN(block / blocksPerCluster_);
    if (!vcn)
      return std::nullopt;
    return *vcn * blocksPerCluster_ + block % blocksPerCluster_;
  }

  // Those that begin in the first of the blocks.
  void ConvertRecordsFrom(std::span<const uint64_t> blocks, ByteSpan data) {
    const uint32_t size = source_.RecordBytes();
    const std::optional<uint64_t> place = MftBlockOf(blocks[0]);
    if (!place || *place * blockBytes_ % size != 0)
      return;
    for (uint64_t i = 1; i * blockBytes_ < size; ++i) {
      if (i >= blocks.size() || MftBlockOf(blocks[i]) != *place + i)
        return;
    }
    for (uint64_t offset = 0; offset < blockBytes_; offset += size) {
      const uint64_t number = (*place * blockBytes_ + offset) / size;
      if (number >= recordsToUpdate_.Size() || !recordsToUpdate_.Test(number))
        continue;
      const ByteSpan image = data.subspan(offset, size);
      record_.Load(number, image);
      if (updater_.UpdateFileRecord(record_))
        record_.Save(image);
      recordsToUpdate_.Clear(number);
      ++converted_;
    }
  }

  const Volume& source_;
  const uint32_t blockSectors_;
  const uint64_t blockBytes_;
  const uint32_t blocksPerCluster_;
  StoredRunlist mftRuns_;
  RecordUpdater& updater_;
  Bitmap& recordsToUpdate_;
  FileRecord record_;
  uint64_t converted_ = 0;
};

// The first element of IndexSectorsBySize whose blocks get other VCNs under the new cluster size.
size_t FirstRenumberedClass(uint32_t sectorSize, uint32_t oldSectors, uint32_t newSectors) {
  const auto [smaller, larger] = std::minmax(oldSectors, newSectors);
  if (sectorSize != kFixupStride)
    return Log2(smaller);
  // Blocks smaller than a cluster count in 512 bytes, just as clusters of one sector do.
  return Log2(smaller == 1 ? larger : smaller) - 1;
}

}  // namespace

class NTFSProcessor::Resizer {
 public:
  Resizer(NTFSProcessor& source, NTFSProcessor& destination)
      : from_(source),
        to_(destination),
        source_{source.volume_, source.usedClusters_, source.bootClusters_},
        volume_(destination.volume_) {}

  void Resize() {
    Ensure(!from_.mftBitmap_.Empty() && !from_.recordsToUpdate_.Empty(), "source is not checked");
    if (to_.sectorsPerBlock_ > from_.sectorsPerBlock_) {
      PlaceEnlarged();
    } else {
      CalculateIntersection();
    }
    if (from_.filter_.active && to_.Overlaps(from_))
      CheckIndexesToRebuild();
    ApplyLayout();

    to_.StartCopy(map_->SectorsToCopy() + ResizeWork());
    RecordUpdater updater(*map_, from_.filter_, plan_.recordsToRewrite);
    CopyData(updater);
    UpdateRemainingRecords(updater);
    WriteBootSectors();
    WritePatches();
    RewriteListsAndIndexes();
    WriteMirror();
    WriteRegeneratedStreams();
    to_.CheckSectorsCopied();

    if (to_.volumeLabel_.substr(0, kMaxLabelLength) != from_.volumeLabel_ &&
        !to_.WriteVolumeName(to_.volumeLabel_)) {
      to_.volumeLabel_ = from_.volumeLabel_;
    }
    if (to_.markDirty_)
      to_.MarkVolumeDirty();
    // The selection now describes the destination's records.
    to_.filter_ = from_.filter_;
  }

 private:
  TargetLayout WantedLayout() const {
    return {.sharesDrive = to_.drive_ == from_.drive_,
            .fixedStart = to_.fixedStart_,
            .startSector = to_.startSector_,
            .fsSectors = to_.fsSectors_,
            .sectorsPerCluster = to_.sectorsPerBlock_,
            .clusterBytes = to_.BlockBytes(),
            .clusterCount = to_.blockCount_,
            .freeClusters = to_.freeBlocks_,
            .bootClusters = to_.bootClusters_,
            .logFileClusters = to_.logFileClusters_,
            .recordCount = volume_.Mft().recordCount,
            .required = to_.requiredClusters_};
  }

  void PlaceEnlarged() {
    Bitmap files = from_.recordsToUpdate_;
    for (uint64_t number = files.FindSet(); number != kNoBit; number = files.FindSet(number + 1)) {
      if (!from_.mftBitmap_.Test(number))
        files.Clear(number);
    }
    TryPlacement(std::make_unique<EnlargedMap>(source_, WantedLayout(), files), DryRun::AllRecords);
  }

  // Leaves as many blocks where they are as the run lists can bear.
  void CalculateIntersection() {
    const CountedBitmap& used =
        usedBlocks_.emplace(from_.usedClusters_, from_.sectorsPerBlock_ / to_.sectorsPerBlock_);
    const bool inPlace = to_.Overlaps(from_);
    std::optional<Intersection> intersection =
        FindIntersection(source_, used, WantedLayout(), from_.recordsToUpdate_.Count());
    for (; intersection; intersection = ShrinkIntersection(source_, used, *intersection)) {
      auto map = std::make_unique<PackedMap>(source_, used, *intersection, inPlace);
      const DryRun extent = map->NothingMoves() ? DryRun::NothingMoves : DryRun::AllRecords;
      try {
        return TryPlacement(std::move(map), extent);
      } catch (const FullCopyingRequired&) {
        continue;
      }
    }
    TryPlacement(std::make_unique<PackedMap>(source_, used, Intersection{WantedLayout()}, inPlace),
                 DryRun::RegeneratedOnly);
  }

  // Changes neither processor, so a failed try leaves nothing to undo.
  void TryPlacement(std::unique_ptr<BlockMap> map, DryRun extent) {
    map_ = std::move(map);
    const MftLayout& old = source_.volume.Mft();
    mftCluster_ = map_->RemapMFT(old.cluster, old.firstExtentRecords);
    mirrorCluster_ = map_->RemapMFT(old.mirrorCluster, old.mirroredRecords);

    plan_ = {};
    plan_.mftBitmap = from_.mftBitmap_;
    plan_.recordsToUpdate = from_.recordsToUpdate_;
    plan_.recordsToRewrite.Init(old.recordCount);
    if (from_.filter_.active)
      from_.viewIndexFiles_.MarkIn(plan_.recordsToRewrite);
    UpdateFileRecords(source_.volume, from_.filter_, extent, *map_, plan_);
  }

  // In place, a defect that showed only after the copy would leave neither volume whole.
  void CheckIndexesToRebuild() const {
    const Bitmap& records = plan_.recordsToRewrite;
    for (uint64_t number = records.FindSet(); number != kNoBit;
         number = records.FindSet(number + 1)) {
      CheckDeleteFilesFromIndexes(*LoadedFile(source_.volume, number), from_.filter_,
                                  from_.viewIndexFiles_);
    }
  }

  void ApplyLayout() {
    const TargetLayout& target = map_->Target();
    const uint64_t shift = target.startSector - to_.startSector_;
    to_.startSector_ += shift;
    to_.hiddenSectors_ += static_cast<uint32_t>(shift);
    to_.partitionSectors_ -= shift;
    to_.fsSectors_ -= shift;
    to_.blockCount_ = target.clusterCount;
    to_.freeBlocks_ = target.freeClusters;
    to_.requiredClusters_ = target.required;
    to_.indexSectors_.back() += plan_.newListSectors - plan_.oldListSectors;
    to_.unusedRecords_ = target.recordCount - plan_.mftBitmap.Count();

    MftLayout& mft = volume_.Mft();
    mft.cluster = mftCluster_;
    mft.mirrorCluster = mirrorCluster_;
    mft.runs = map_->RemapMftRuns();

    const uint64_t trackedBlock = from_.trackedSector_ / map_->SectorsPerBlock();
    if (from_.trackedSector_ % from_.sectorsPerBlock_ == 0 && map_->StartsCluster(trackedBlock)) {
      to_.trackedSector_ = map_->RemapBlock(trackedBlock) * to_.sectorsPerBlock_;
    }
  }

  // The sectors to write besides the copied blocks.
  uint64_t ResizeWork() const {
    constexpr uint64_t kBootSectors = 2;
    uint64_t clusters = map_->Target().Overhead();
    for (const ClusterPatch& patch : plan_.clusterPatches)
      clusters += patch.runs.Clusters();
    const uint64_t records = source_.volume.Mft().mirroredRecords + plan_.recordsToUpdate.Count() +
                             plan_.recordPatches.size();
    const IndexDeletionSectors& deletion = from_.indexDeletionSectors_;
    return kBootSectors + clusters * to_.sectorsPerBlock_ +
           records * volume_.Mft().sectorsPerRecord + RenumberingWork() +
           std::accumulate(deletion.begin(), deletion.begin() + Log2(to_.sectorsPerBlock_) + 1,
                           uint64_t{0});
  }

  uint64_t RenumberingWork() const {
    if (!map_->ChangesClusterSize())
      return 0;
    const IndexSectorsBySize& sectors = from_.indexSectors_;
    const size_t first =
        FirstRenumberedClass(to_.sectorSize_, from_.sectorsPerBlock_, to_.sectorsPerBlock_);
    return std::accumulate(sectors.begin() + first, sectors.end(), uint64_t{0}) -
           plan_.oldListSectors;
  }

  // For work that was counted and then needed no write of its own.
  void CountAsWritten(uint64_t sectors) {
    to_.sectorsWritten_ += sectors;
    to_.ReportSectorsWritten();
  }

  void CopyData(RecordUpdater& updater) {
    ConvertingReader reader(source_.volume, *map_, updater, plan_.recordsToUpdate);
    map_->CopyData(reader, to_);
    // Not earlier: during the copy the count belongs to the thread that writes.
    CountAsWritten(reader.ConvertedRecords() * volume_.Mft().sectorsPerRecord);
  }

  // Those that stayed where they were, or crossed the end of a batch.
  void UpdateRemainingRecords(RecordUpdater& updater) {
    const Bitmap& remaining = plan_.recordsToUpdate;
    const uint32_t size = volume_.RecordBytes();
    const uint32_t sectorsPerRecord = volume_.Mft().sectorsPerRecord;
    const uint64_t capacity = std::min(remaining.Count(), kCopyBufferBytes / size);
    AlignedBuffer buffer = volume_.AllocateSectors(capacity * sectorsPerRecord);
    FileRecord record(source_.volume);
    for (uint64_t first = remaining.FindSet(), end = 0; first != kNoBit;
         first = remaining.FindSet(end)) {
      end = remaining.FindClear(first, first + capacity);
      const ByteSpan images = buffer.Span().first((end - first) * size);
      volume_.ReadFileRecords(first, images);
      bool changed = false;
      for (uint64_t number = first; number < end; ++number) {
        const ByteSpan image = images.subspan((number - first) * size, size);
        record.Load(number, image);
        if (!updater.UpdateFileRecord(record))
          continue;
        record.Save(image);
        changed = true;
      }
      if (changed)
        volume_.WriteAttributeSectors(volume_.Mft().runs, first * sectorsPerRecord, images);
      CountAsWritten(changed ? 0 : (end - first) * sectorsPerRecord);
    }
  }

  void WriteBootSectors() {
    AlignedBuffer sector = volume_.AllocateSectors(1);
    to_.Read(0, 1, sector.data());
    to_.WriteBootSectors(sector.Span());
  }

  void WritePatches() {
    for (const ClusterPatch& patch : plan_.clusterPatches) {
      AlignedBuffer clusters =
          volume_.AllocateSectors(patch.runs.Clusters() * to_.sectorsPerBlock_);
      CopyBytes(clusters.Span(), patch.data);
      volume_.WriteAttributeSectors(patch.runs, 0, clusters.Span());
    }
    AlignedBuffer record = volume_.AllocateSectors(volume_.Mft().sectorsPerRecord);
    for (const auto& [number, image] : plan_.recordPatches) {
      CopyBytes(record.Span(), image);
      volume_.WriteFileRecord(number, record.Span());
    }
  }

  void RewriteListsAndIndexes() {
    const Bitmap& records = plan_.recordsToRewrite;
    uint64_t renumbered = 0;
    for (uint64_t number = records.FindSet(); number != kNoBit;
         number = records.FindSet(number + 1)) {
      LoadedFile file(volume_, number);
      if (map_->ChangesClusterSize()) {
        const uint64_t writtenBefore = to_.sectorsWritten_;
        if (!plan_.recordPatches.contains(number))
          UpdateAttributeList(*file, *map_);
        file->EnumAttrs(AttributeType::IndexRoot,
                        [&](const Attribute& root) { UpdateIndex(*file, root, source_.volume); });
        renumbered += to_.sectorsWritten_ - writtenBefore;
      }
      int64_t spared = 0;
      if (from_.filter_.active) {
        spared = DeleteFilesFromIndexes(*file, from_.filter_, from_.viewIndexFiles_);
      }
      CountAsWritten(static_cast<uint64_t>(spared));
    }
    if (from_.indexSectorsIncludeExcludedFiles_ && renumbered < RenumberingWork()) {
      CountAsWritten(RenumberingWork() - renumbered);
    }
  }

  // Until now the destination had no mirrored records, so each was written once.
  void WriteMirror() {
    MftLayout& mft = volume_.Mft();
    mft.mirroredRecords = source_.volume.Mft().mirroredRecords;
    const uint64_t sectors = mft.mirroredRecords * mft.sectorsPerRecord;
    AlignedBuffer records = volume_.AllocateSectors(sectors);
    volume_.ReadFileRecords(0, records.Span());
    to_.Write(mft.mirrorCluster * to_.sectorsPerBlock_, sectors, records.data());
    to_.ReportSectorsWritten();
  }

  void WriteRegeneratedStreams() {
    const StoredRunlist mftBitmap = map_->RegeneratedRuns(StreamRole::MftBitmap);
    volume_.WriteBitmap(mftBitmap, mftBitmap.Clusters(), plan_.mftBitmap, 0x00);
    volume_.ResetLogFile(map_->RegeneratedRuns(StreamRole::LogFile));
    const StoredRunlist clusterBitmap = map_->RegeneratedRuns(StreamRole::ClusterBitmap);
    volume_.WriteBitmap(clusterBitmap, clusterBitmap.Clusters(), map_->UsedClusters(), 0xFF);
  }

  const NTFSProcessor& from_;
  NTFSProcessor& to_;
  const SourceLayout source_;
  Volume& volume_;  // The destination's.

  std::optional<CountedBitmap> usedBlocks_;
  std::unique_ptr<BlockMap> map_;
  RecordPlan plan_;
  uint64_t mftCluster_ = 0;
  uint64_t mirrorCluster_ = 0;
};

void NTFSProcessor::Resize(FSProcessor& source) {
  if (source.GetFSType() != FSType::NTFS)
    throw ResizeImpossible();
  Resizer(static_cast<NTFSProcessor&>(source), *this).Resize();
}

}  // namespace resizer
