/*
 * Runs one request as a fixed sequence: obtain a processor for the source, query it, set the
 * label, build a destination from it, fix the boot sector. The bits in `steps` gate the stages,
 * and processor_ carries the source's state from one to the next. It comes from detection on the
 * drive or from a stored record; only a format can do without it, so the other stages need kDetect
 * or kLoad.
 */
#include "resizer/generic/operation.h"

#include "resizer/generic/processor_factory.h"

namespace resizer {
namespace {

// Extents are half-open: one that ends at sector 100 does not overlap one that starts there.
bool Overlap(const FSProcessor& one, const FSProcessor& other) {
  return one.Drive() == other.Drive() &&
         one.StartSector() < other.StartSector() + other.FsSectors() &&
         other.StartSector() < one.StartSector() + one.FsSectors();
}

class Executor : private Operation {
 public:
  explicit Executor(const Operation& operation) : Operation(operation) {}

  void Run() {
    if (Any(kDetect | kFixBootSector) && source->drive == nullptr) {
      throw InternalError("source drive not specified");
    }
    if (Any(kDetect)) {
      DetectSource();
      ExamineSource();
    } else if (Any(kLoad)) {
      LoadSource();
    }
    QuerySource();
    if (Any(kSetLabel)) {
      SetLabel();
    }
    if (Any(kLayOut)) {
      BuildDestination();
    }
    if (Any(kFixBootSector)) {
      processor_->FixBootSector(*target);
    }
  }

 private:
  bool Any(uint32_t mask) const { return (steps & mask) != 0; }
  bool All(uint32_t mask) const { return (steps & mask) == mask; }

  void DetectSource() {
    // A layout with target type None copies plain sectors, so nothing is detected and the record
    // is taken as it stands.
    if (Any(kLayOut) && target->fsType == FSType::None) {
      processor_ = InitSourceFSProcessor(*source, FSType::None);
      processor_->LoadInformation(*source);
      return;
    }
    try {
      processor_ = DetectSourceFSProcessor(*source);
    } catch (const ErrorInSuperblock& error) {
      // Stored before deciding whether to rethrow, so that a caller who catches the error still
      // learns which type was found.
      if (Any(kStoreSource)) {
        destination->fsType = error.fsType;
      }
      if (!FixesAVolumeKeptWhole()) {
        throw;
      }
    } catch (const InvalidFileSystem&) {
      if (!FixesAVolumeKeptWhole()) {
        throw;
      }
    }
    if (!processor_) {
      // A volume kept whole whose boot sector states no file system of the record's type, or one
      // that its processor cannot take, holds plain sectors as its writer left them: a host made
      // another file system, wiped it or left it larger than its partition. Only such verdicts
      // come here; a failed read, a lack of memory or a cancellation fails the fix-up.
      processor_ = InitSourceFSProcessor(*source, FSType::None);
    }
  }

  bool FixesAVolumeKeptWhole() const {
    return Any(kFixBootSector) && target->keepSectorsPastFileSystem;
  }

  // The findings are stored before the read as well, so that a damaged volume is still described.
  void ExamineSource() {
    if (Any(kApplyFilter) && filter != nullptr && !filter->Empty()) {
      processor_->SetFileFilterBitmap(*filter);
    }
    // A complete record of the detected type is kept in place of the processor's first findings
    // and is handed to the ordinary read, which otherwise gets null.
    const bool known = source->informationComplete && source->fsType == processor_->GetFSType();
    if (Any(kStoreSource) && known) {
      *destination = *source;
    } else if (Any(kStoreSource)) {
      processor_->StoreInformation(*destination);
    }
    if (Any(kUsedBlocks)) {
      processor_->SetExcludePagefiles(excludePagefiles);
    }
    if (!Any(kReadMode1 | kReadFully)) {
      return;
    }
    // Both bits are needed here. kSnapshot with kReadMode1 takes the ordinary read and affects
    // just the later query for used blocks.
    if (All(kReadFully | kSnapshot)) {
      processor_->ReadControlStructuresSnapshot();
    } else {
      processor_->ReadControlStructures(steps & (kReadMode1 | kReadMode2),
                                        known ? source : nullptr);
    }
    if (Any(kStoreSource)) {
      processor_->StoreInformation(*destination);
      // A full read raises the flag; a partial one leaves it as StoreInformation did.
      destination->informationComplete |= Any(kReadFully);
    }
  }

  void LoadSource() {
    // Plain sectors can be laid out even when the record carries an error status, since no file
    // system has to be interpreted.
    const bool plainSectors = target->fsType == FSType::None;
    if (!plainSectors && source->status) {
      throw ResizeImpossible();
    }
    processor_ = DoCreateFSProcessor(plainSectors ? FSType::None : source->fsType);
    processor_->LoadInformation(*source);
  }

  void QuerySource() {
    if (Any(kJournalDrive)) {
      *journalDrive = processor_->GetJournalReplayDrive();
    }
    // The level is set before the traversal, which is told whether bitmaps are wanted; the results
    // are fetched after it.
    if (Any(kBitmaps)) {
      processor_->SetBitmapLevel(bitmapLevel);
    }
    if (Any(kTraverse)) {
      processor_->TraverseDirectoryTree(*enumerator, traversalId, Any(kBitmaps));
    }
    if (Any(kBitmaps)) {
      processor_->GetIncrementalHash(bitmaps->hashed, bitmaps->hashes, bitmaps->unchangedBlocks);
      processor_->GetFSBitmaps(bitmaps->first, bitmaps->second);
      if (Any(kTraverse)) {
        processor_->GetFilterBitmap(*selection);
      }
      processor_->StoreInformation(*destination);
    }
    if (Any(kUsedBlocks)) {
      if (Any(kSnapshot)) {
        processor_->GetUsedBlocksSnapshot(usedBlocks->blocks);
      } else {
        processor_->GetUsedBlocks(usedBlocks->blocks);
      }
      processor_->GetRegionBoundaries(usedBlocks->regionBoundaries);
    }
  }

  // Runs a change and, if it throws once the writer has written a sector, sets the damage flag
  // before passing the error on. A failure ahead of the first write leaves the flag alone.
  template <class Change>
  void ChangeInPlace(const FSProcessor& writer, Change change) const {
    try {
      change();
    } catch (...) {
      if (damaged != nullptr && writer.SectorsWritten() != 0) {
        *damaged = true;
      }
      throw;
    }
  }

  void SetLabel() {
    ChangeInPlace(*processor_, [&] { processor_->SetVolumeLabel(*target); });
    // Just the label is taken over, so the destination's other fields stay as earlier steps left
    // them.
    PartitionInformation changed;
    processor_->StoreInformation(changed);
    destination->volumeLabel = changed.volumeLabel;
  }

  void Place(FSProcessor& writer) const {
    Placement placement{.sectorSize = destination->sectorSize,
                        .sectors = destination->partitionSectors};
    if (Any(kFormat | kCopy)) {
      if (destination->drive == nullptr) {
        throw InternalError("destination drive not specified");
      }
      placement.drive = destination->drive;
      placement.startSector = destination->startSector;
      placement.cancelFlag = Any(kCopy) ? source->cancelFlag : destination->cancelFlag;
      writer.GetProgress().Attach(target->progressSink, target->progressCounter, firstTick,
                                  lastTick);
    }
    writer.SetPlacement(placement);
  }

  void Copy(FSProcessor& writer) {
    // A copy elsewhere leaves the source intact, so it may be cancelled. On overlapping sectors,
    // stopping midway could leave neither the old volume nor the new one whole, so cancelling is
    // turned off on both sides.
    if (damaged == nullptr || !Overlap(writer, *processor_)) {
      writer.Resize(*processor_);
      return;
    }
    processor_->DisableCancel();
    writer.DisableCancel();
    ChangeInPlace(writer, [&] { writer.Resize(*processor_); });
  }

  void BuildDestination() {
    const std::unique_ptr<FSProcessor> writer = DoCreateFSProcessor(target->fsType);
    Place(*writer);
    writer->CalculateParameters(*target, processor_.get());
    if (Any(kFormat)) {
      writer->Format();
    }
    if (Any(kCopy)) {
      Copy(*writer);
    }
    // Worked out before StoreInformation, because the destination may be the source record itself.
    // A layout made from a stored record is no more complete than that record.
    const bool complete = !Any(kLoad) || source->informationComplete;
    writer->StoreInformation(*destination);
    destination->informationComplete = complete;
  }

  std::unique_ptr<FSProcessor> processor_;  // Of the source; none for a format.
};

}  // namespace

void Operation::Execute() const {
  const NewHandler newHandler;
  Executor(*this).Run();
}

}  // namespace resizer
