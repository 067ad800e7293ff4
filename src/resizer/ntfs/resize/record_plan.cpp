#include "resizer/ntfs/resize/record_plan.h"

#include "resizer/ntfs/resize/file_split.h"
#include "resizer/ntfs/resize/record_update.h"

namespace resizer::ntfs {
namespace {

void TryUpdateOrSplit(FileRecord& record, RecordUpdater& updater, BlockMap& map, RecordPlan& plan) {
  const uint64_t base = CheckBaseNumber(record, plan.mftBitmap);
  // Splitting a file deals with all the records that its attribute list names.
  Require(!plan.recordPatches.contains(base), ThrowCorruptAttributeList);
  try {
    if (!RecordNeedsUpdate(record) || !updater.UpdateFileRecord(record)) {
      plan.recordsToUpdate.Clear(record.Number());
    }
  } catch (const FullCopyingRequired&) {
    // A driver reads these from the mirror, which could not hold their extension records.
    if (base == kMftMirrorRecord || base == kLogFileRecord || base == kVolumeRecord)
      throw;
    SplitFile(record.GetVolume(), record.BaseReference(), updater, map, plan);
    Require(!plan.recordsToUpdate.Test(record.Number()), ThrowCorruptAttributeList);
  }
}

Bitmap RecordsOfRegeneratedStreams(const Volume& source, const RecordPlan& plan) {
  Bitmap records(plan.mftBitmap.Size());
  for (const uint64_t base : {kMftRecord, kLogFileRecord, kBitmapRecord, kBadClustersRecord}) {
    for (const uint64_t reference : LoadedFile(source, base)->BuildFileRecordList(plan.mftBitmap)) {
      const uint64_t number = RecordNumberOf(reference);
      if (plan.recordsToUpdate.Test(number))
        records.Set(number);
    }
  }
  return records;
}

}  // namespace

void UpdateFileRecords(const Volume& source, const FileFilter& filter, DryRun extent, BlockMap& map,
                       RecordPlan& plan) {
  if (map.ChangesClusterSize() || filter.active)
    extent = DryRun::AllRecords;
  // The MFT bitmap leaves out the excluded files, whose deletion needs no trying.
  const Bitmap candidates =
      extent == DryRun::AllRecords ? plan.mftBitmap : RecordsOfRegeneratedStreams(source, plan);
  if (extent == DryRun::NothingMoves)
    plan.recordsToUpdate = candidates;

  RecordUpdater updater(map, filter, plan.recordsToRewrite);
  RecordBatch batch(source);
  FileRecord record(source);
  for (uint64_t number = candidates.FindSet(); number != kNoBit;
       number = candidates.FindSet(number + 1)) {
    if (!plan.recordsToUpdate.Test(number))
      continue;
    record.Load(number, batch.Fetch(number));
    TryUpdateOrSplit(record, updater, map, plan);
  }
}

}  // namespace resizer::ntfs
