#include <algorithm>

#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/disk_and_file.h"
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/builder/partition_pass.h"
#include "resizer/library/job_queue.h"

namespace resizer {
namespace {

// Calls visit(item, additions) for the items of that type that are to be read.
template <typename Item, typename Additions, typename Visit>
void ForEachSelected(ImageList& list, uint32_t pointIndex, Visit visit) {
  for (uint32_t index = pointIndex; index < list.ItemCount(); ++index) {
    ImageItem& item = *list.GetItem(index);
    if (item.additions && item.As<Item>() != nullptr) {
      visit(*item.As<Item>(), static_cast<Additions&>(*item.additions));
    }
  }
}

// Moves up behind the first partition those later ones whose volumes belong with its volume, each
// part keeping its order, and returns the end of the group.
std::vector<PartitionAdditions*>::iterator GatherGroup(
    std::vector<PartitionAdditions*>::iterator first,
    std::vector<PartitionAdditions*>::iterator end, bool groupVolumeSets) {
  std::vector<PartitionAdditions*> members;
  std::vector<PartitionAdditions*> others;
  for (auto other = first + 1; other != end; ++other) {
    const bool belongs = groupVolumeSets && (*other)->volume->BelongsWith(*(*first)->volume);
    (belongs ? members : others).push_back(*other);
  }
  const auto groupEnd = std::ranges::copy(members, first + 1).out;
  std::ranges::copy(others, groupEnd);
  return groupEnd;
}

}  // namespace

void BackupImageBuilderImp::RequireWritable() {
  RequireUnlocked();
  if (unsavedData_) {
    throw InternalError("an earlier operation left the archive unfinished");
  }
}

BuildContext BackupImageBuilderImp::MakeContext(const CancelFlag* cancel, ProgressSink* sink) {
  if (parameters_.deduplication == DeduplicationScope::None) {
    journal_.reset();
  }
  return {.parameters = parameters_,
          .archive = Archive(),
          .rawArchive = output_,
          .stream = Stream(),
          .tables = tables_,
          .hashStorage = hashStorage_,
          .journal = journal_.get(),
          .edited = edited_ && HasOpenPoint(),
          .cancel = cancel,
          .sink = sink};
}

void BackupImageBuilderImp::MoveToEnd() {
  const uint64_t size = output_.SeekEnd(0);
  ThrowIfFailed(output_, ResizerError::ReadError);
  // Unsaved data may still be in buffers, and an archive that is only written knows no size.
  if (!unsavedData_) {
    Stream().Restart(std::max(size, GetEndPosition()));
  }
}

void BackupImageBuilderImp::BeginWritePit(uint32_t index) {
  MoveToEnd();
  unsavedData_ = true;
  PointInTime& point = *Find<PointInTime>(index);
  point.startPosition = Stream().GetPosition();
  const std::optional<uint32_t> parent = FindPreviousDependentPit(*this, index);
  Stream().WritePitInfo(point.id, parent ? Find<PointInTime>(*parent)->id : ImageId());
  Stream().SetAlignment(hashStorage_ != nullptr ? 0 : parameters_.alignment);
  if (journal_ && Stream().GetPosition() == 0) {
    SetEndPosition(WriteEncryptionHeader());
  }
  Stream().WritePadding();
  if (journal_) {
    journal_->Initialize(GetIncompleteVolumeId(), GetEndPosition());
  }
}

void BackupImageBuilderImp::SaveList() {
  unsavedData_ = true;
  SaveImageList();
  unsavedData_ = false;
  Find<PointInTime>(FindLastPoint().value())->name = trailer_.name;
  if (journal_) {
    tables_.ForgetJournalIds();
    journal_->Invalidate();
  }
}

Common::Error BackupImageBuilderImp::CommitBackup(const CancelFlag* cancel, StageCallback* stages,
                                                  ProgressSink* sink) {
  return CatchErrors([&] {
    RequireWritable();
    if (!HasOpenPoint()) {
      throw NothingToBackup();
    }
    if (parameters_.chunkSize == 0 || parameters_.chunkSize > kMaxChunkBytes) {
      throw InternalError("invalid chunk size");
    }
    BuildContext context = MakeContext(cancel, sink);
    context.stages = stages;
    Commit(context);
  });
}

void BackupImageBuilderImp::Commit(BuildContext& context) {
  const std::vector<PartitionAdditions*> partitions = CollectPartitions();
  Parents parents(context);
  if (!partitions.empty()) {
    LoadParents(parents, partitions);
  }
  BeginWritePit(*pointIndex_);
  WriteHardDisks(context);
  WritePartitions(context, parents, partitions);
  WriteExtraFiles(context);
  WriteMetaInformation(context);
  OpenPoint().sizes.sizeInArchive = Stream().GetTotalWritten();
  OpenPoint().secondaryId = changesId_;
  SaveList();

  const Common::Error error = CatchErrors([&] {
    for (const PartitionAdditions* partition : partitions) {
      partition->NotifySnapshot(snapshot_stage::kCommitted);
    }
  });
  EndPoint();
  if (error) {
    throw error;
  }
}

std::vector<PartitionAdditions*> BackupImageBuilderImp::CollectPartitions() {
  std::vector<PartitionAdditions*> partitions;
  ForEachSelected<PartitionItem, PartitionAdditions>(
      *this, *pointIndex_, [&](PartitionItem&, PartitionAdditions& partition) {
        partition.bootEntries = bootEntries_[partition.id];
        partitions.push_back(&partition);
      });
  return partitions;
}

void BackupImageBuilderImp::LoadParents(Parents& parents,
                                        std::span<PartitionAdditions* const> partitions) {
  if (edited_) {
    parents.SelectEditedParents(partitions);
  } else {
    std::vector<const PartitionItem*> items;
    for (const PartitionAdditions* partition : partitions) {
      items.push_back(partition->item);
    }
    parents.EnumeratePossibleParents(*this, *pointIndex_, items, changesId_);
  }
  parents.LoadMaps(/*allowBloomFilter=*/true);
}

void BackupImageBuilderImp::WriteHardDisks(BuildContext& context) {
  ForEachSelected<HardDiskItem, HardDiskAdditions>(
      *this, *pointIndex_,
      [&](HardDiskItem& item, HardDiskAdditions& disk) { DoBackupHardDisk(context, disk, item); });
}

void BackupImageBuilderImp::WritePartitions(BuildContext& context, Parents& parents,
                                            std::vector<PartitionAdditions*> partitions) {
  if (partitions.empty()) {
    return;
  }
  if (parameters_.snapshotFlags != 0) {
    for (const PartitionAdditions* partition : partitions) {
      partition->NotifySnapshot(parameters_.snapshotFlags);
    }
  }
  const auto first = std::ranges::find(partitions, true, &PartitionAdditions::backUpFirst);
  if (first != partitions.end()) {
    std::rotate(partitions.begin(), first, first + 1);
  }
  if (parameters_.readErrorMode == ReadErrorMode::StartWithoutSnapshot && journal_) {
    context.inconsistency = Canceled();
  }

  const ThreadPriorityGuard priority;
  for (auto group = partitions.begin(); group != partitions.end();) {
    const auto end = GatherGroup(group, partitions.end(), parameters_.groupVolumeSets);
    BackupPartitions(context, parents, {group, end}, end == partitions.end(), OpenPoint().sizes);
    group = end;
  }
  if (context.inconsistency) {
    throw MakeError(ResizerError::InconsistentBackup, context.inconsistency);
  }
}

void BackupImageBuilderImp::WriteExtraFiles(BuildContext& context) {
  ForEachSelected<ExtraFileItem, ExtraFileAdditions>(
      *this, *pointIndex_, [&](ExtraFileItem& item, ExtraFileAdditions& file) {
        context.Announce(BackupStage::ExtraFile);
        if (file.source) {
          DoBackupExtraFile(context, *file.source, item);
        }
      });
}

void BackupImageBuilderImp::WriteMetaInformation(const BuildContext& context) {
  if (metaInformation_.empty()) {
    return;
  }
  PointInTime& point = OpenPoint();
  point.metaCompression = parameters_.compression;
  point.metaInformation = context.Write(
      context.MakeCompressor(point.metaCompression)->Process(ElementBytes(metaInformation_)),
      DataType::ImageList);
}

void BackupImageBuilderImp::EndPoint() {
  ReleaseAttachedObjects();
  pointIndex_.reset();
  uniqueId_.reset();
  changesId_ = {};
  if (parameters_.pointKind == PointKind::Full ||
      parameters_.deduplication < DeduplicationScope::LastPointOfEachMachine) {
    tables_.Clear();
  }
  if (IsDifferential(parameters_.pointKind)) {
    parameters_.pointKind = PointKind::Incremental;
  }
  tables_.Compact();
}

}  // namespace resizer
