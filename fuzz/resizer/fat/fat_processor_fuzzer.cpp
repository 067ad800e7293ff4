// Takes a packed volume through the roads of backup, restore and resize, and asks each file all
// that a backup may ask. Whatever passes the check must also lay out a copy from its stored
// findings, and resize in place, into a volume with the same content and no condition.
#include <cassert>

#include "resizer/fat/fs_fat.h"
#include "resizer/generic/file_enumerator.h"
#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"
#include "support/disk/test_snapshot.h"
#include "support/filesys/fuzz_volume.h"

namespace {

using namespace resizer;

// The answer depends on the item alone, so a volume gets the same choices on each run: an 8-letter
// name with time 0 and id 6 gives 14 % 5 = 4.
struct ByName : FileEnumerator {
  FileSelection Select(BackupFileInfo& item) override {
    AskEverything(item);
    return static_cast<FileSelection>(
        (item.FileName().size() + item.ModificationTime() + item.EnumeratorId()) % 5);
  }
};

// Damaged input may end in any error but Internal, which stops the fuzzer.
template <class Work>
bool Succeeds(Work work) {
  const Common::Error error = CatchErrors(work);
  assert(!error.Is(ResizerError::Internal));
  return !error;
}

// One number sets each option through its own modulus, so the options vary independently: 9 gives
// start 2, FAT32, 16 sectors per block and no smallest layout. The copy keeps the source's drive,
// so copying overwrites the source volume.
void ResizeInPlace(const PartitionInformation& source, size_t choice) {
  PartitionInformation copy = source;
  copy.startSector = choice % 7;
  // The minimum keeps the unsigned count from wrapping: 3 sectors with start 5 leave 0.
  copy.partitionSectors -= std::min(copy.startSector, copy.partitionSectors);
  const FSParameters target{.fsType = choice % 3 == 0 ? FSType::FAT32 : FSType::FAT16,
                            .sectorsPerBlock = 1U << choice % 5,
                            .allowSmallFat32 = true,
                            .smallestLayout = choice % 11 < 8};
  if (Succeeds([&] { CopyPartition(copy, source, target); })) {
    // Stands outside Succeeds, so an error here escapes and fails the run.
    CheckFileSystem(copy);
    assert(copy.fileCount == source.fileCount && copy.directoryCount == source.directoryCount);
    // Flags may remain only where the source had some.
    assert(copy.conditionFlags == 0 || source.conditionFlags != 0);
  }
}

}  // namespace

// Every byte belongs to the packed volume; its length alone picks the variants.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterFAT16Processor();
  RegisterFAT32Processor();
  const auto disk = UnpackVolume({data, size});
  PartitionInformation record{.drive = disk.get(),
                              .partitionSectors = disk->GetSectorCount(),
                              .fsType = FSType::FAT16,
                              .candidateTypes = FSTypeBit(FSType::FAT32)};
  // The calls below fill in the record, so each road starts from this untouched copy.
  const auto fresh = [original = record] { return original; };

  UsedBlocks used;
  Succeeds([&] { GetUsedBlocks(disk.get(), record = fresh(), used, size % 2 == 0); });

  TestSnapshot snapshot(*disk, size % 101, size);
  Succeeds([&] {
    record = fresh();
    record.drive = &snapshot;
    DetectSourceFSProcessor(record)->ReadControlStructuresSnapshot();
  });
  record = fresh();
  FileSystemBitmaps bitmaps;
  ByName enumerator;
  Bitmap filter;
  if (Succeeds([&] {
        GetFilteredFileSystemBitmaps(&snapshot, record = fresh(), used, true, bitmaps, 2,
                                     enumerator, 0, filter);
      })) {
    // The fix-up writes, so it gets a clone, and the check below still sees the volume as
    // unpacked.
    const auto restored = disk->Clone();
    record.drive = restored.get();
    Succeeds([&] { FixPartition(record, {}, filter); });
  }

  if (Succeeds([&] { CheckFileSystem(record = fresh()); })) {
    // A layout from the stored findings touches no disk.
    const uint64_t requests = disk->Requests().size();
    PartitionInformation layout = record;
    const Common::Error error =
        CalculatePartitionParameters(layout, record, {.fsType = record.fsType});
    assert(!error.Is(ResizerError::Internal) && disk->Requests().size() == requests);
    // Comes last, as it overwrites the disk.
    ResizeInPlace(record, size);
  }
  return 0;
}
