#include "resizer/ntfs/file_deletion.h"

#include <numeric>
#include <vector>

#include "resizer/generic/copy_plan.h"
#include "resizer/ntfs/index.h"
#include "resizer/ntfs/index_rebuild.h"
#include "resizer/ntfs/mft_locator.h"

namespace resizer::ntfs {
namespace {

uint64_t FileRefFromDirectoryEntry(const IndexEntry& entry) {
  return entry.Header().fileReference;
}

uint64_t FileRefFromObjectId(const IndexEntry& entry) {
  const auto& header = entry.View().At<ViewIndexEntryHeader>();
  Require(header.dataOffset >= sizeof(header) + header.keyLength, ThrowCorruptIndex);
  return entry.View().Sub(header.dataOffset, header.dataLength).Read<le64>();
}

uint64_t FileRefFromReparsePoint(const IndexEntry& entry) {
  return entry.Key().Read<ReparseIndexKey>().fileReference;
}

struct IndexOfFiles {
  std::u16string_view name;
  uint64_t (*fileReferenceOf)(const IndexEntry&);

  EntryPredicate KeptBy(const FileFilter& filter) const {
    return [this, &filter](const IndexEntry& entry) {
      return filter.Keeps(RecordNumberOf(fileReferenceOf(entry)));
    };
  }
};

// The indexes that the file may have and whose entries name files.
std::vector<IndexOfFiles> IndexesOf(const File& file, const ViewIndexFiles& views) {
  std::vector<IndexOfFiles> indexes{{kFileNameIndexName, FileRefFromDirectoryEntry}};
  const uint64_t number = file.Base().Number();
  if (number == views.objectIds)
    indexes.push_back({kObjectIdIndexName, FileRefFromObjectId});
  if (number == views.reparsePoints) {
    indexes.push_back({kReparseIndexName, FileRefFromReparsePoint});
  }
  return indexes;
}

void CalculateDeleteFilesFromIndex(File& file, std::u16string_view name,
                                   IndexDeletionSectors& sectors) {
  const std::optional<Attribute> attribute = file.FindAttr(AttributeType::IndexRoot, name);
  if (!attribute)
    return;
  const Volume& volume = file.GetVolume();
  const uint32_t sectorsPerRecord = volume.Mft().sectorsPerRecord;
  const IndexRoot root = CheckIndexRoot(volume, *attribute);
  if (!root.IsLarge()) {
    // A small directory is edited when its record is rewritten anyway.
    if (name != kFileNameIndexName)
      sectors[0] += sectorsPerRecord;
    return;
  }

  const IndexAllocation allocation(file, root.geometry);
  sectors[0] += sectorsPerRecord + root.geometry.sectorsPerBlock * allocation.InUse().Count();
  if (allocation.HasResidentBitmap()) {
    sectors[0] += sectorsPerRecord;
    return;
  }
  const uint64_t bitmapSectors = DivideRoundingUp(allocation.BlockCount(), 8 * volume.SectorSize());
  uint64_t counted = 0;
  for (size_t i = 0; i < sectors.size(); ++i) {
    const uint64_t inWholeClusters = AlignUp(bitmapSectors, uint64_t{1} << i);
    sectors[i] += inWholeClusters - counted;
    counted = inWholeClusters;
  }
}

// Goes through the records in use and works out the bitmaps of what is kept.
class RecordSweep {
 public:
  RecordSweep(const Volume& volume, const FileFilter& filter, Bitmap reserved)
      : volume_(volume),
        filter_(filter),
        keptRecords_(volume.Mft().recordCount),
        recordsToRewrite_(volume.Mft().recordCount),
        keptClusters_(std::move(reserved)) {}

  Bitmap DeleteExcludedFiles() {
    SweepRecords();
    LoadedFile(volume_, kMftRecord)
        ->SaveBitmap(keptRecords_, 0x00, /*wholeAllocation=*/true, AttributeType::Bitmap, {},
                     ThrowCorruptMFTBitmap);
    LoadedFile(volume_, kBitmapRecord)
        ->SaveBitmap(keptClusters_, 0xFF, /*wholeAllocation=*/true, AttributeType::Data, {},
                     ThrowCorruptBlockBitmap);
    views_.MarkIn(recordsToRewrite_);
    for (uint64_t number = recordsToRewrite_.FindSet(); number != kNoBit;
         number = recordsToRewrite_.FindSet(number + 1)) {
      DeleteFilesFromIndexes(*LoadedFile(volume_, number), filter_, views_);
    }
    return std::move(keptClusters_);
  }

 private:
  void SweepRecords() {
    const Bitmap inUse = LoadMftBitmap(volume_);
    RecordBatch batch(volume_, kCopyBufferBytes);
    FileRecord record(volume_);
    uint64_t endOfRun = 0;
    for (uint64_t number = inUse.FindSet(); number != kNoBit; number = inUse.FindSet(number + 1)) {
      if (number >= endOfRun)
        endOfRun = inUse.FindClear(number);
      record.Load(number, batch.Fetch(number, endOfRun));
      CheckBaseNumber(record, inUse);
      if (filter_.KeepsRecord(record)) {
        Keep(record);
      } else {
        record.MarkDeleted();
        record.Save();
      }
    }
  }

  void Keep(FileRecord& record) {
    keptRecords_.Set(record.Number());
    for (const Attribute attribute : record) {
      if (!attribute.IsResident())
        ClaimClusters(attribute, keptClusters_, ThrowCorruptFileRecord);
      if (attribute.Is(AttributeType::FileName)) {
        views_.Note(CheckFileNameAttribute(volume_, attribute), record.BaseNumber());
      }
    }
    const auto root = record.FindAttr(AttributeType::IndexRoot, kFileNameIndexName);
    if (root && DeleteFilesFromIndexRoot(record, *root, filter_, recordsToRewrite_))
      record.Save();
  }

  const Volume& volume_;
  const FileFilter& filter_;
  Bitmap keptRecords_;
  Bitmap recordsToRewrite_;
  Bitmap keptClusters_;
  ViewIndexFiles views_;
};

}  // namespace

void ViewIndexFiles::Note(const FileName& name, uint64_t recordNumber) {
  if (name.ParentNumber() != kExtendRecord)
    return;
  if (name.Equals(kObjectIdFileName))
    objectIds = recordNumber;
  if (name.Equals(kReparseFileName))
    reparsePoints = recordNumber;
}

void ViewIndexFiles::MarkIn(Bitmap& records) const {
  if (objectIds)
    records.Set(*objectIds);
  if (reparsePoints)
    records.Set(*reparsePoints);
}

Bitmap DeleteExcludedFiles(const Volume& volume, const FileFilter& filter, Bitmap reserved) {
  volume.ResetLogFile(LoadedFile(volume, kLogFileRecord)
                          ->LoadRunlist(AttributeType::Data, {}, ThrowCorruptRunList)
                          .runs);
  return RecordSweep(volume, filter, std::move(reserved)).DeleteExcludedFiles();
}

bool DeleteFilesFromIndexRoot(FileRecord& record, const Attribute& root, const FileFilter& filter,
                              Bitmap& recordsToRewrite) {
  const Volume& volume = record.GetVolume();
  const IndexNode node = CheckIndexRoot(volume, root).node;
  if (node.Children() != 0) {
    recordsToRewrite.Set(record.BaseNumber());
    return false;
  }
  Bytes kept;
  for (const IndexEntry entry : node) {
    if (!entry.IsLast())
      entry.CheckFileName(volume);
    if (entry.IsLast() || filter.Keeps(entry.RecordNumber()))
      Append(kept, entry.View());
  }
  const auto removed = static_cast<uint32_t>(node.EntryBytes().size() - kept.size());
  if (removed == 0)
    return false;

  CopyBytes(node.EntryBytes(), kept);
  node.Header().indexLength -= removed;
  node.Header().allocatedSize -= removed;
  root.Resident().valueLength -= removed;
  record.ResizeAttribute(root, root.Span().size() - removed);
  return true;
}

int64_t DeleteFilesFromIndexes(File& file, const FileFilter& filter, const ViewIndexFiles& views) {
  const Volume& volume = file.GetVolume();
  IndexDeletionSectors estimate{};
  CalculateDeleteFilesFromIndexes(file, views, estimate);
  const uint64_t estimated = std::accumulate(
      estimate.begin(), estimate.begin() + Log2(volume.SectorsPerCluster()) + 1, uint64_t{0});

  const uint64_t writtenBefore = volume.Io().SectorsWritten();
  for (const IndexOfFiles& index : IndexesOf(file, views)) {
    DeleteFilesFromIndex(file, index.name, index.KeptBy(filter));
  }
  return static_cast<int64_t>(estimated - (volume.Io().SectorsWritten() - writtenBefore));
}

void CheckDeleteFilesFromIndexes(File& file, const FileFilter& filter,
                                 const ViewIndexFiles& views) {
  for (const IndexOfFiles& index : IndexesOf(file, views)) {
    CheckDeleteFilesFromIndex(file, index.name, index.KeptBy(filter));
  }
}

void CalculateDeleteFilesFromIndexes(File& file, const ViewIndexFiles& views,
                                     IndexDeletionSectors& sectors) {
  for (const IndexOfFiles& index : IndexesOf(file, views)) {
    CalculateDeleteFilesFromIndex(file, index.name, sectors);
  }
}

}  // namespace resizer::ntfs
