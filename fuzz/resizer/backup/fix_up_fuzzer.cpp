// Stores a packed volume as the one partition of an image and runs over it what a mount and a
// restore run through the file-system processors: the fix-up after restore, the check, the walk of
// the directory tree and the restores. Any error is fine, with one exception: for a FAT volume that
// passes the check, where no filter drops any of its blocks, a restore onto a target of another
// size keeps its files, or fails for a cause other than a corrupted archive, since the archive made
// here is sound.
//
// The packing leaves the upper bits of the fifth byte free; they choose the type stored with the
// volume: the one its processor recognises, FAT16, FAT32 or NTFS, and whether the volume is stored
// whole, sector by sector. The mount road serves a volume stored whole, without a filter, exactly
// as it was stored.
#include <algorithm>
#include <cassert>
#include <optional>

#include "common/arithmetic.h"
#include "file/filesys/fat/fat_driver.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/file_enumerator.h"
#include "resizer/generic/operations.h"
#include "resizer/library/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/disk/test_disk.h"
#include "support/filesys/fuzz_volume.h"
#include "support/filesys/tree.h"
#include "support/image/test_backup.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

// Every FAT type fits, and larger volumes only take longer.
constexpr uint64_t kMostBytes = 48 * kMiB;
constexpr uint64_t kDataPiece = 64 * kKiB;

// Selects the first files and asks about the content of each directory.
class BoundedSelection : public FileEnumerator {
 public:
  FileSelection Select(BackupFileInfo&) override {
    return --left_ > 0 ? FileSelection::IncludeAndAskAboutContent : FileSelection::Exclude;
  }

 private:
  int left_ = 300;
};

FSType ChosenType(ConstByteSpan input, Fdisk::SimpleDisk& volume) {
  constexpr FSType kChoices[] = {FSType::None, FSType::FAT16, FSType::FAT32, FSType::NTFS};
  const FSType chosen = input.size() > 4 ? kChoices[input[4] >> 2 & 3] : FSType::None;
  return chosen != FSType::None ? chosen : DescribeVolume(volume).fsType;
}

bool StoredWhole(ConstByteSpan input) {
  constexpr uint8_t kStoredWhole = 0x10;  // Above the two bits of the type.
  return input.size() > 4 && (input[4] & kStoredWhole) != 0;
}

// A FAT that its processor reads goes in as the builder stores it: with the volume's own record,
// and the map's block 0 placed so that the chunks begin at whole chunks from the first data sector.
void LayOutAsTheBuilder(TestPartition& partition, TestDisk& volume) {
  PartitionInformation described = DescribeVolume(volume);
  const FSType type = described.fsType;
  if (type != partition.information.fsType || described.status ||
      (type != FSType::FAT16 && type != FSType::FAT32)) {
    return;
  }
  described.drive = nullptr;
  described.informationComplete = false;
  partition.information = described;
  const uint64_t unit = partition.geometry.SectorsPerChunk();
  partition.geometry.firstSectorOffset =
      static_cast<uint32_t>((unit - GetFATDataStart(described) % unit) % unit);
}

// The blocks of the partition's map that may hold something other than zeros.
Bitmap BlocksWithData(const TestPartition& partition, TestDisk& volume) {
  const uint64_t blockBytes = partition.geometry.BlockBytes();
  const uint64_t offsetBytes =
      uint64_t{partition.geometry.firstSectorOffset} * volume.GetBlockSize();
  // Nothing past the file system is stored.
  const uint64_t storedBytes = partition.information.fsSectors * volume.GetBlockSize();
  Bitmap used(DivideRoundingUp(offsetBytes + storedBytes, blockBytes), false);
  for (uint64_t at = volume.NextData(0); at < storedBytes; at = volume.NextData(at + kDataPiece)) {
    const uint64_t first = (offsetBytes + at) / blockBytes;
    used.SetRange(
        first, std::min(first + DivideRoundingUp(kDataPiece, blockBytes) + 1, used.Size()), true);
  }
  return used;
}

// A filter of any length that the input may choose, as a damaged archive may hold.
Bitmap Filter(ConstByteSpan input, uint64_t sectors) {
  if (input.size() % 3 != 1) {
    return {};
  }
  Bitmap filter(sectors / (input.size() % 16 + 1), false);
  for (uint64_t bit = 0; bit < filter.Size(); bit += 3) {
    filter.Set(bit);
  }
  return filter;
}

// A restore onto another size, where the choice made one.
struct Resized {
  std::unique_ptr<TestDisk> target;
  Common::Error error;
};

Resized Restore(BackupImageReader& reader, uint32_t index, const TestDisk& fixed, FSType type,
                size_t choice) {
  if (choice == 0) {
    const auto target = fixed.Clone();
    PartitionInformation placement = PlacementOn(*target);
    (void)reader.RestorePartitionChanges(index, 0, "", placement, {}, nullptr);
  } else if (choice <= 3) {
    // Copied by the processor onto a larger target, or put in place and resized onto a smaller
    // one, where the chunks beyond its end are read again or kept in its tail.
    const uint64_t sectors = fixed.GetSectorCount();
    auto target = std::make_unique<TestDisk>(
        choice == 1 ? sectors + sectors / 4 : sectors * 11 / 16, fixed.GetBlockSize());
    PartitionInformation placement = PlacementOn(*target);
    const FSParameters parameters = {.fsType = type};
    constexpr RestoreMode kModes[] = {RestoreMode::Plain, RestoreMode::ResizeInPlace,
                                      RestoreMode::ResizeInOnePass};
    Common::Error error =
        reader.RestorePartition(index, placement, parameters, kModes[choice - 1], nullptr);
    return {std::move(target), std::move(error)};
  }
  return {};
}

// The files of a FAT volume as the driver reads them, or nothing where it cannot.
std::optional<Tree> FatTree(const TestDisk& disk) {
  const auto copy = disk.Clone();
  std::optional<Tree> tree;
  (void)CaptureError([&] { tree = ReadTree(*MountVolume(CreateFATDriver, *copy)); });
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  RegisterFAT16Processor();
  RegisterFAT32Processor();
  RegisterNTFSProcessor();
  const ConstByteSpan input(data, size);
  const std::unique_ptr<TestDisk> volume = UnpackVolume(input);
  if (volume->SizeInBytes() > kMostBytes) {
    return 0;
  }
  try {
    TestPartition partition(*volume);
    partition.information.fsType = ChosenType(input, *volume);
    LayOutAsTheBuilder(partition, *volume);
    if (!StoredWhole(input)) {
      partition.usedBlocks = BlocksWithData(partition, *volume);
    }
    partition.filter = Filter(input, volume->GetSectorCount());
    MemoryFile archive;
    TestImageWriter writer(archive);
    const uint32_t index = writer.AddPartition(partition);
    writer.SaveImageList();
    const auto reader = OpenImage(archive.Reopen());

    // The mount road fixes the volume as it lies in the archive, with nothing written yet.
    const auto fixed = volume->Clone();
    const Common::Error fixUp =
        reader->FixPartitionAfterRestore(index, PlacementOn(*fixed), {.keepGeometry = true});
    if (StoredWhole(input) && partition.filter.Empty() && !fixUp) {
      assert(fixed->Content() == volume->Content());
    }
    PartitionInformation checked;
    const bool sound = !reader->CheckPartition(index, checked);
    BoundedSelection selection;
    (void)reader->TraverseDirectoryTree(index, &selection, 0);
    // Starting the restore's workers takes longer than all the rest, so most inputs go without.
    const FSType type = partition.information.fsType;
    const Resized resized = Restore(*reader, index, *fixed, type, size % 8);
    const bool fat = type == FSType::FAT16 || type == FSType::FAT32;
    if (resized.target && sound && fat && type == DescribeVolume(*volume).fsType &&
        partition.filter.Empty()) {
      assert(!resized.error.FindCode(ResizerError::CorruptImage));
      if (const std::optional<Tree> files = FatTree(*volume); files && !resized.error) {
        assert(FatTree(*resized.target) == files);
      }
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
