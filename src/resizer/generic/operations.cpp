/*
 * Turns requests about a volume into an Operation, a mask of steps with their arguments, and
 * executes it. Requests on a whole drive go through ExecuteOn, which places the record on that
 * drive for the run and then restores its own placement while keeping the findings. Some calls
 * hand errors back as values and the rest let them escape. The remaining functions are plain
 * arithmetic on a record's sizes and touch no drive.
 */
#include "resizer/generic/operations.h"

#include "resizer/generic/operation.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

using enum Operation::Step;

// Describes the record's volume in the record itself and hands out its used blocks.
Operation Analysis(PartitionInformation& record, UsedBlocks& used, bool excludePagefiles) {
  return {.steps = kDetect | kStoreSource | kUsedBlocks,
          .source = &record,
          .destination = &record,
          .usedBlocks = &used,
          .excludePagefiles = excludePagefiles};
}

// Extends the plain analysis, so the used blocks and the bitmaps come from the same processor in
// one run.
Operation BitmapAnalysis(PartitionInformation& record, UsedBlocks& used, bool excludePagefiles,
                         FileSystemBitmaps& bitmaps, uint32_t bitmapLevel) {
  Operation operation = Analysis(record, used, excludePagefiles);
  operation.steps |= kBitmaps;
  operation.bitmaps = &bitmaps;
  operation.bitmapLevel = bitmapLevel;
  return operation;
}

void ExecuteOn(Fdisk::SimpleDisk* drive, const Operation& analysis) {
  // An analysis has one record as source and destination, so placing the destination also places
  // what is read. The scope restores the placement even when Execute throws.
  const SetDrive onDrive(*analysis.destination, drive);
  analysis.Execute();
}

}  // namespace

void CheckFileSystem(PartitionInformation& record, const Bitmap& filter) {
  // kReadMode2 by itself would not ask for a read; kReadFully does, and it marks the record
  // complete once the read has succeeded.
  const Operation check{.steps = kDetect | kApplyFilter | kReadFully | kReadMode2 | kStoreSource,
                        .source = &record,
                        .destination = &record,
                        .filter = &filter};
  check.Execute();
}

void FixPartition(const PartitionInformation& record, const FSParameters& target,
                  const Bitmap& filter) {
  // No read step is asked for and no destination is given, so the executor goes from detection to
  // the fix-up and the record stays unchanged.
  const Operation fix{.steps = kDetect | kApplyFilter | kFixBootSector,
                      .target = &target,
                      .source = &record,
                      .filter = &filter};
  fix.Execute();
}

void DescribeFileSystem(Fdisk::SimpleDisk* drive, PartitionInformation& record) {
  ExecuteOn(drive, {.steps = kDetect | kStoreSource, .source = &record, .destination = &record});
}

std::optional<Common::Error> RefusalOfBootSector(Fdisk::SimpleDisk* drive,
                                                 const PartitionInformation& record) {
  if (record.fsType == FSType::None || !HasFSProcessor(record.fsType)) {
    return std::nullopt;
  }
  // Detection writes its findings into the record it is given, so a copy keeps the caller's type,
  // findings and candidates as they were.
  PartitionInformation described = record;
  described.candidateTypes = 0;
  try {
    DescribeFileSystem(drive, described);
  } catch (const ErrorInSuperblock& verdict) {
    return verdict;
  } catch (const InvalidFileSystem& verdict) {
    return verdict;
  }
  return std::nullopt;
}

void GetUsedBlocks(Fdisk::SimpleDisk* drive, PartitionInformation& record, UsedBlocks& used,
                   bool excludePagefiles) {
  Operation analysis = Analysis(record, used, excludePagefiles);
  // kReadMode1 asks for the ordinary read. Without kReadFully, kSnapshot does not alter that read
  // and just selects the snapshot form of the used-block query.
  analysis.steps |= kReadMode1 | kSnapshot;
  ExecuteOn(drive, analysis);
}

void GetFileSystemBitmaps(Fdisk::SimpleDisk* drive, PartitionInformation& record, UsedBlocks& used,
                          bool excludePagefiles, FileSystemBitmaps& bitmaps, uint32_t bitmapLevel) {
  // Neither read bit is set, so the executor goes from detection to the queries without asking for
  // the control structures first.
  ExecuteOn(drive, BitmapAnalysis(record, used, excludePagefiles, bitmaps, bitmapLevel));
}

void GetFilteredFileSystemBitmaps(Fdisk::SimpleDisk* drive, PartitionInformation& record,
                                  UsedBlocks& used, bool excludePagefiles,
                                  FileSystemBitmaps& bitmaps, uint32_t bitmapLevel,
                                  FileEnumerator& enumerator, uint32_t identifier, Bitmap& filter) {
  Operation analysis = BitmapAnalysis(record, used, excludePagefiles, bitmaps, bitmapLevel);
  // As kBitmaps is set too, the traversal is told to work for the bitmaps, and `filter` is filled
  // after them.
  analysis.steps |= kTraverse;
  analysis.enumerator = &enumerator;
  analysis.traversalId = identifier;
  analysis.selection = &filter;
  ExecuteOn(drive, analysis);
}

Common::Error CalculatePartitionParameters(PartitionInformation& destination,
                                           const PartitionInformation& source,
                                           const FSParameters& target) {
  // Since kLoad builds the source from its record, a record with an error status is refused unless
  // the target type is None.
  const Operation layout{
      .steps = kLoad | kLayOut, .target = &target, .source = &source, .destination = &destination};
  return CatchErrors([&] { layout.Execute(); });
}

void CopyPartition(PartitionInformation& destination, const PartitionInformation& source,
                   const FSParameters& target, const Bitmap& filter, uint32_t firstTick,
                   uint32_t lastTick) {
  // The source is read in full before the layout is computed, and the same processor then supplies
  // the copy.
  const Operation copy{.steps = kDetect | kApplyFilter | kReadFully | kReadMode2 | kLayOut | kCopy,
                       .target = &target,
                       .source = &source,
                       .destination = &destination,
                       .filter = &filter,
                       .firstTick = firstTick,
                       .lastTick = lastTick};
  copy.Execute();
}

void TraverseFSDirectoryTree(const PartitionInformation& record, const Bitmap& filter,
                             FileEnumerator& enumerator, uint32_t identifier) {
  const Operation traversal{.steps = kDetect | kApplyFilter | kTraverse,
                            .source = &record,
                            .enumerator = &enumerator,
                            .traversalId = identifier,
                            .filter = &filter};
  traversal.Execute();
}

Common::Error GetJournalReplayDrive(const PartitionInformation& record,
                                    Fdisk::SimpleDisk*& journalDrive) {
  const Operation query{
      .steps = kDetect | kJournalDrive, .source = &record, .journalDrive = &journalDrive};
  return CatchErrors([&] { query.Execute(); });
}

uint64_t GetFATDataStart(const PartitionInformation& record) {
  // The product is formed in 64 bits. With 32 reserved sectors and two FATs of 1000, the FATs end
  // at 2032; 32 root directory sectors on FAT16 move the data start to 2064.
  const uint64_t fatsEnd =
      record.reservedSectors + uint64_t{record.fatCount} * record.sectorsPerFat;
  switch (record.fsType) {
    case FSType::FAT16:
      return fatsEnd + record.rootDirectorySectors;
    case FSType::FAT32:
      return fatsEnd;
    case FSType::ExFAT:
      // The reserved sectors of an exFAT record are taken to reach up to the data, so the FATs are
      // not added.
      return record.reservedSectors;
    default:
      return 0;
  }
}

std::optional<uint64_t> GetNTFSSpareBootSector(uint64_t partitionSectors, uint64_t clusterSectors,
                                               bool backupBootInMiddle) {
  // Without a sector beyond the clusters the last one belongs to a cluster, and may hold data.
  if (backupBootInMiddle || partitionSectors <= clusterSectors) {
    return std::nullopt;
  }
  return partitionSectors - 1;
}

std::optional<uint64_t> GetSpareBootSector(const PartitionInformation& record) {
  if (record.fsType != FSType::NTFS) {
    return std::nullopt;
  }
  return GetNTFSSpareBootSector(record.partitionSectors, record.blockCount * record.sectorsPerBlock,
                                record.ntfs.backupBootInMiddle);
}

SetDrive::SetDrive(PartitionInformation& record, Fdisk::SimpleDisk* drive)
    : record_(record),
      drive_(record.drive),
      startSector_(record.startSector),
      partitionSectors_(record.partitionSectors) {
  // A null drive throws before the record is altered. The destructor does not run then, and there
  // is nothing to put back.
  if (drive == nullptr) {
    throw InternalError("drive not specified");
  }
  record.drive = drive;
  record.startSector = 0;
  record.partitionSectors = drive->GetSectorCount();
}

SetDrive::~SetDrive() {
  // Only the placement returns to its old values; findings stored in the record during the scope
  // remain.
  record_.drive = drive_;
  record_.startSector = startSector_;
  record_.partitionSectors = partitionSectors_;
}

}  // namespace resizer
