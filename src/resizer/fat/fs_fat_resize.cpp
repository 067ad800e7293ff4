// The FAT processor as a destination: laying out, formatting and copying a volume.
#include <algorithm>

#include "resizer/fat/block_placement.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/fat/new_layout.h"
#include "resizer/fat/sector_batch.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;
using Parcel = SourceBlocks::Parcel;

// A source of another file system type cannot be converted, so it ends the operation here instead
// of passing a null pointer on.
FATProcessor& AsFat(FSProcessor& processor) {
  auto* fat = dynamic_cast<FATProcessor*>(&processor);
  if (fat == nullptr) {
    throw ResizeImpossible();
  }
  return *fat;
}

// Room for the root directory of a new volume: its region, or its clusters.
AlignedBuffer NewRoot(const FatLayout& layout, uint32_t entries) {
  return AlignedBuffer(layout.isFat32
                           ? size_t{layout.ClustersForEntries(entries)} * layout.ClusterBytes()
                           : size_t{layout.rootSectors} * layout.sectorSize);
}

// Carries out a placement.
class BlockCopier {
 public:
  // The buffer never needs more slots than there are blocks to move, so a small copy does not
  // allocate the whole queue capacity. The layout, placement and converter are kept by reference
  // and must outlive the copier.
  BlockCopier(FSProcessor& source, FSProcessor& destination, const FatLayout& layout,
              const BlockPlacement& placement, const FatEntryConverter& convert, ConstByteSpan root)
      : source_(source),
        destination_(destination),
        layout_(layout),
        placement_(placement),
        convert_(convert),
        root_(root),
        reads_(source, IoOperation::Read),
        buffer_(std::min<size_t>(placement.QueueCapacity(), placement.MovingBlocks()) *
                layout.ClusterBytes()) {}

  // Parcels are read into the back of the buffer and batches are written from its front. A parcel
  // needs room for all of its blocks at once, so batches go out until it fits. What is still
  // queued after the last parcel is drained at the end.
  void Run() {
    placement_.ForEachMovingParcel([&](const Parcel& parcel) {
      while (queue_.size() + parcel.blocks.size() > placement_.QueueCapacity()) {
        WriteBatch();
      }
      ReadParcel(parcel, Slots(queue_.size(), parcel.blocks.size()));
      queue_.insert(queue_.end(), parcel.blocks.begin(), parcel.blocks.end());
    });
    while (!queue_.empty()) {
      WriteBatch();
    }
  }

 private:
  ByteSpan Slots(size_t first, size_t count) {
    return buffer_.Span().subspan(first * layout_.ClusterBytes(), count * layout_.ClusterBytes());
  }

  // Answers the part of `target` that is left.
  ByteSpan AddReads(const Parcel& parcel, ByteSpan target) {
    for (const auto& [sector, count] : parcel.extents) {
      reads_.Add(sector, count, target.data());
      target = target.subspan(size_t{count} * layout_.sectorSize);
    }
    return target;
  }

  void ReadParcel(const Parcel& parcel, ByteSpan target) {
    switch (parcel.kind) {
      // A chain can end before the new cluster is full, and the rest is then zeroed. With 8-sector
      // clusters made from 2-sector ones, a file of three clusters gives 6 sectors to read and 2
      // to zero. The reads may still be pending at that point, but they do not touch the zeroed
      // part.
      case Parcel::Kind::FileData:
        FillBytes(AddReads(parcel, target), 0);
        break;
      // Entries are converted as a whole directory, through a buffer of their own. The flush has
      // to come before the conversion, which needs the bytes, and before `stored` is released.
      case Parcel::Kind::Directory: {
        AlignedBuffer stored(parcel.extents.size() * source_.BlockBytes());
        AddReads(parcel, stored.Span());
        reads_.Flush();
        ConvertDirectory(AsFatEntries(stored.Span()), AsFatEntries(target), convert_);
        break;
      }
      case Parcel::Kind::Root:
        CopyBytes(target, root_);
        break;
    }
  }

  // Pending reads must land first: the slots about to be written may still be waiting for them,
  // and on a shared drive these writes could overwrite the sectors they are to read. The batch
  // sizes come from the placement and are used strictly in order.
  void WriteBatch() {
    reads_.Flush();
    const uint32_t count = placement_.Batches().at(batch_++);
    SectorBatch writes(destination_, IoOperation::Write);
    for (uint32_t i = 0; i < count; ++i) {
      writes.Add(layout_.ClusterSector(placement_.ClusterOf(queue_[i])), layout_.sectorsPerCluster,
                 Slots(i, 1).data());
    }
    writes.Flush();
    destination_.ReportSectorsWritten();
    // Keeps the rule that slot i holds the block queue_[i]. With 5 blocks queued and a batch of 2,
    // the erase leaves 3, and slots 2 to 4 move to 0 to 2.
    queue_.erase(queue_.begin(), queue_.begin() + count);
    CopyBytes(buffer_.Span(), Slots(count, queue_.size()));
  }

  FSProcessor& source_;
  FSProcessor& destination_;
  const FatLayout& layout_;
  const BlockPlacement& placement_;
  const FatEntryConverter& convert_;
  const ConstByteSpan root_;
  SectorBatch reads_;
  AlignedBuffer buffer_;
  std::vector<uint64_t> queue_;  // The blocks in the buffer.
  size_t batch_ = 0;
};

// The new first sector of the source cluster that begins at `sector`; 0 when there is none.
uint64_t RemapTrackedSector(uint64_t sector, const FatLayout& source, const CompactFat& table,
                            const SourceBlocks& blocks, const BlockPlacement& placement,
                            const FatLayout& destination) {
  if (sector < source.GetFirstDataSector() || sector >= source.TotalSectors()) {
    return 0;
  }
  const auto cluster =
      static_cast<uint32_t>((sector - source.GetFirstDataSector()) / source.sectorsPerCluster);
  // Only a sector that begins a cluster can be followed. If the data area starts at sector 100
  // with 8 sectors per cluster, 116 is the start of cluster 2, while 117 also divides down to 2
  // but fails this comparison. The cluster must be in use before its block is looked up by rank.
  if (source.ClusterSector(cluster) != sector || !table.IsUsed(cluster)) {
    return 0;
  }
  // A used cluster may begin no block, for example when it was merged into the middle of a group.
  const uint64_t block = blocks.BlockAt(cluster);
  return block == SourceBlocks::kNoBlock ? 0
                                         : destination.ClusterSector(placement.ClusterOf(block));
}

}  // namespace

// Two volumes without a drive do not count as sharing one, although their null pointers are equal.
bool FATProcessor::SharesDriveWith(const FATProcessor& other) const {
  return drive_ != nullptr && drive_ == other.drive_;
}

void FATProcessor::CalculateParameters(const FSParameters& parameters,
                                       FSProcessor* sourceProcessor) {
  if (!FatLayout::IsValidSectorSize(sectorSize_)) {
    throw FormatImpossible();
  }
  const FATProcessor* source = sourceProcessor != nullptr ? &AsFat(*sourceProcessor) : nullptr;
  // A format has no content to fit, so it asks for a single root entry, enough for the label.
  if (source == nullptr) {
    demand_.rootEntries = 1;
  } else if (source->sectorSize_ == sectorSize_) {
    TakeOver(*source, parameters.newSerial);
  } else {
    throw SectorSizeMismatch();
  }

  FatLayoutPlanner planner(layout_.isFat32, sectorSize_, fsSectors_, parameters, demand_,
                           source != nullptr ? &source->layout_ : nullptr);
  // Comparing the positions of old and new clusters needs the source's table and content, hence
  // the demand for a full read.
  const bool sharesDrive =
      source != nullptr && SharesDriveWith(*source) && source->lastRead_ == FatReadMode::Full;
  // This is a function because the layout changes in between: the call after GrowMetadata must see
  // the enlarged metadata, not the layout the shift was chosen from.
  const auto drive = [&] {
    return SharedDrive(source->startSector_, startSector_, planner.Layout());
  };
  // The aligning shift is the default. On a shared drive, unless the parameters are strict,
  // another shift up to the maximum may replace it.
  uint32_t shift = planner.AligningShift();
  if (sharesDrive && !parameters.strict && planner.MaximumShift() != 0) {
    const SourceBlocks blocks(source->layout_, source->content_, planner.Layout());
    shift = drive().ChooseDataShift(blocks, shift, planner.MaximumShift());
  }
  planner.GrowMetadata(shift);
  if (sharesDrive && drive().HasBadClusterUnderMetadata(source->layout_, source->Table())) {
    throw BadBlocks();
  }

  SetLayout(planner.Layout());
  // Resize later recovers the used count as blockCount_ - freeBlocks_, so bad clusters must not be
  // subtracted yet.
  freeBlocks_ = blockCount_ - planner.GetUsedClusterCount();
  // The field counts from the given base: a start of 1050624 with a base of 1048576 gives 2048.
  hiddenSectors_ = static_cast<uint32_t>(startSector_ - parameters.hiddenSectorsBase);
  markDirty_ = parameters.markDirty;
  // Comes after TakeOver, so that a label given explicitly replaces the source's.
  labelGiven_ = parameters.label.has_value();
  if (labelGiven_) {
    SetLabel(EncodeFatLabel(*parameters.label));
  }
}

// Must run before the planner is built, which copies demand_. With `newSerial` the volume keeps
// the serial number it already has.
void FATProcessor::TakeOver(const FATProcessor& source, bool newSerial) {
  demand_ = source.demand_;
  label_ = source.label_;
  volumeLabel_ = source.volumeLabel_;
  fileCount_ = source.fileCount_;
  directoryCount_ = source.directoryCount_;
  fileBytes_ = source.fileBytes_;
  codeKind_ = source.codeKind_;
  if (!newSerial) {
    volumeId_ = source.volumeId_;
  }
}

// StartCopy gets the sectors up to the end of the first cluster on FAT32, where the root lies in
// cluster 0, and only those before the data area otherwise.
void FATProcessor::Format() {
  StartCopy(layout_.ClusterSector(layout_.isFat32 ? 1 : 0));
  AlignedBuffer root = NewRoot(layout_, 1);
  ConvertRootDirectory({}, AsFatEntries(root.Span()), nullptr, label_);

  Bitmap used(blockCount_);
  if (layout_.isFat32) {
    used.Set(layout_.rootCluster);
  }
  content_.table = std::make_unique<CompactFat>(std::move(used));
  if (layout_.isFat32) {
    // The root is the only used cluster, so it has rank 0 and its chain ends at once. It is
    // written here because WriteMetadata writes only a root that lies outside the data area.
    Table().SetNext(0, CompactFat::kEnd);
    Write(layout_.ClusterSector(layout_.rootCluster), sectorsPerBlock_, root.data());
  }
  WriteMetadata(MakeReservedArea(layout_, codeKind_), std::move(root), /*writeLabel=*/true);
}

// Everything needed from the source's metadata is read or already in memory before the first
// write, since on a shared drive the copy may overwrite it. The placement then decides where
// blocks go, and the table, tracked sector and directory entries are derived from it.
void FATProcessor::Resize(FSProcessor& sourceProcessor) {
  FATProcessor& source = AsFat(sourceProcessor);
  if (source.lastRead_ != FatReadMode::Full) {
    throw InternalError("source not read in full before resize");
  }
  const FatLayout& from = source.layout_;

  // The source's boot code suits only its own type.
  const bool sameType = from.isFat32 == layout_.isFat32;
  AlignedBuffer reservedArea = MakeReservedArea(layout_, codeKind_);
  if (sameType) {
    // Reading only the smaller of the two sizes keeps within the buffer and the source's reserved
    // area; any further sectors stay as MakeReservedArea left them.
    source.Read(0, std::min(from.reservedSectors, layout_.reservedSectors), reservedArea.data());
  }

  std::optional<SharedDrive> drive;
  if (SharesDriveWith(source)) {
    drive.emplace(source.startSector_, startSector_, layout_);
  }
  const SourceBlocks blocks(from, source.content_, layout_);
  const BlockPlacement placement(from, source.Table(), blocks, layout_, drive,
                                 static_cast<uint32_t>(blockCount_ - freeBlocks_));
  // Follows the construction of the placement, which was given the used count without bad
  // clusters.
  badBlocks_ = placement.BadClusters();
  freeBlocks_ -= badBlocks_;
  if (layout_.isFat32) {
    layout_.rootCluster = placement.ClusterOf(blocks.RootBlock());
  }
  trackedSector_ =
      RemapTrackedSector(source.trackedSector_, from, source.Table(), blocks, placement, layout_);
  content_.table = placement.BuildNewFAT();

  // Translates a first cluster from old cluster to block to new cluster. The same converter serves
  // the root here and the subdirectories in BlockCopier.
  const FatEntryConverter convert = [&](fat::DirectoryEntry& entry) {
    return ConvertEntry(
        entry, from, source.Table(), source.Filter(), layout_.isFat32,
        [&](uint32_t cluster) { return placement.ClusterOf(blocks.BlockAt(cluster)); });
  };
  AlignedBuffer root = NewRoot(layout_, demand_.rootEntries);
  ConvertRootDirectory(AsFatEntries(source.content_.root.Span()), AsFatEntries(root.Span()),
                       convert, label_);

  // Adds one cluster per moving block to the metadata: with data from sector 100, 8 sectors per
  // cluster and 10 moving blocks, the total is 180.
  StartCopy(layout_.ClusterSector(placement.MovingBlocks()));
  BlockCopier(source, *this, layout_, placement, convert, root.Span()).Run();
  // The metadata goes last, because on a shared drive its place may hold source clusters until
  // they are read. The label is passed when it was given or when the type changed, as the reserved
  // area was then not taken from the source.
  WriteMetadata(std::move(reservedArea), std::move(root), labelGiven_ || !sameType);
}

// On FAT32 the root has already been written to its clusters, so `root` is used only for the fixed
// region.
void FATProcessor::WriteMetadata(AlignedBuffer reservedArea, AlignedBuffer root, bool writeLabel) {
  DescribeVolume(reservedArea.Span(), layout_,
                 {.geometryWord = GetGeometryWord(),
                  .hiddenSectors = hiddenSectors_,
                  .serialNumber = ByteView(volumeId_).Read<le32>(),
                  .freeClusters = static_cast<uint32_t>(freeBlocks_),
                  .label = writeLabel ? std::optional(label_) : std::nullopt,
                  .dirty = markDirty_});
  Write(0, layout_.reservedSectors, reservedArea.data());
  Table().WriteFATs(*this, layout_);
  if (!layout_.isFat32) {
    Write(layout_.RootStart(), layout_.rootSectors, root.data());
  }
  ReportSectorsWritten();
  CheckSectorsCopied();
}

}  // namespace resizer
