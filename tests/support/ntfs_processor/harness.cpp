/*
 * Wraps a test disk in the partition record that the resizer's operations expect, then runs those
 * operations on it. NtfsPartition fills the record from the disk without reading the file system;
 * CheckedNtfs and FilterKeeping build on it.
 */
#include "support/ntfs_processor/harness.h"

#include "common/text.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/data.h"
#include "support/disk/test_snapshot.h"
#include "support/host.h"

using resizer::FileSelection;

std::unique_ptr<TestDisk> NtfsSampleDisk() {
  // Unpacked on the first call only; each call builds a new disk from it.
  static const Bytes kImage =
      ToBytes(RunChecked("xz -dc " + Quote(SourcePath("tests/data/ntfs/processor-sample.img.xz"))));
  return std::make_unique<TestDisk>(ConstByteSpan(kImage));
}

PartitionInformation NtfsPartition(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors) {
  resizer::RegisterNTFSProcessor();
  PartitionInformation record;
  // The record only points to the disk, which must outlive it.
  record.drive = &disk;
  record.sectorSize = disk.GetBlockSize();
  record.startSector = start;
  // `start` must not lie past the end of the disk, or the unsigned difference wraps.
  record.partitionSectors = sectors != 0 ? sectors : disk.GetSectorCount() - start;
  record.fsType = resizer::FSType::NTFS;
  return record;
}

PartitionInformation CheckedNtfs(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors) {
  PartitionInformation record = NtfsPartition(disk, start, sectors);
  resizer::CheckFileSystem(record);
  return record;
}

// Hands the path to the function as UTF-8, together with the item itself.
FileSelection Selector::Select(BackupFileInfo& item) {
  return function_(Utf16ToUtf8(item.FullPath()), item);
}

resizer::Bitmap FilterKeeping(Fdisk::SimpleDisk& disk,
                              const std::function<bool(const std::string& path)>& accept) {
  Selector selector([&](const std::string& path, BackupFileInfo&) {
    return accept(path) ? FileSelection::IncludeAndAskAboutContent : FileSelection::Exclude;
  });
  TestSnapshot snapshot(disk);
  PartitionInformation record = NtfsPartition(disk);
  resizer::UsedBlocks used;
  resizer::FileSystemBitmaps bitmaps;
  resizer::Bitmap filter;
  resizer::GetFilteredFileSystemBitmaps(&snapshot, record, used, false, bitmaps, 0, selector, 0,
                                        filter);
  // Drops the tail after the last bit in use but keeps whole bytes: an end of 13 becomes 16.
  filter.Resize(AlignUp(filter.SetBitsEnd(), 8));
  return filter;
}
