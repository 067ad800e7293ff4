// Damages the metadata of the sample volume. The first byte chooses the operation and the second
// its variant; each further four are one of the sectors that a full read reads, an offset and a
// byte.
#include <cassert>
#include <set>
#include <vector>

#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/library/errors.h"
#include "support/disk/test_snapshot.h"
#include "support/filesys/fuzz_volume.h"
#include "support/ntfs_processor/harness.h"

namespace {

using namespace resizer;

constexpr uint64_t kDiskSectors = 12000;

struct Sample {
  Sample() {
    const auto volume = NtfsSampleDisk();
    volumeSectors = volume->GetSectorCount();
    disk.Poke(0, volume->Content());
    filter = FilterKeeping(*volume, [](const std::string& path) { return path.back() % 3 != 1; });
    volume->ClearRequests();
    CheckedNtfs(*volume);
    std::set<uint64_t> read;
    for (const TestDisk::Request& request : volume->Requests()) {
      for (uint64_t i = 0; i < request.count; ++i)
        read.insert(request.firstSector + i);
    }
    metadata.assign(read.begin(), read.end());
  }

  TestDisk disk{kDiskSectors};
  uint64_t volumeSectors = 0;
  Bitmap filter;
  std::vector<uint64_t> metadata;
};

void Walk(TestDisk& disk, PartitionInformation& record, uint8_t variant) {
  Selector selector([](const std::string& path, BackupFileInfo& item) {
    AskEverything(item);
    return path.size() + item.ShortName().size() + item.HardLinkCount() == 20
               ? FileSelection::AskAboutContent
               : FileSelection::IncludeAndAskAboutContent;
  });
  TestSnapshot snapshot(disk);
  UsedBlocks used;
  FileSystemBitmaps bitmaps;
  Bitmap filter;
  if (variant % 2 == 0) {
    GetFilteredFileSystemBitmaps(&snapshot, record, used, true, bitmaps, 4, selector, 0, filter);
  } else {
    GetUsedBlocks(&snapshot, record, used, true);
    GetFileSystemBitmaps(&snapshot, record, used, true, bitmaps, 4);
  }
}

void Resize(TestDisk& disk, const PartitionInformation& source, uint8_t variant,
            const Bitmap& filter) {
  PartitionInformation destination = NtfsPartition(disk, (variant & 8) != 0 ? 33 : 0);
  CopyPartition(destination, source,
                {.fsType = FSType::NTFS,
                 .sectorsPerBlock = 1U << variant % 7,
                 .smallestLayout = (variant & 16) != 0},
                (variant & 32) != 0 ? filter : Bitmap());
  destination.informationComplete = false;
  const Common::Error error = CatchErrors([&] { CheckFileSystem(destination); });
  // What passed the check before a resize passes it afterwards.
  assert(!error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Sample kSample;
  if (size < 2)
    return 0;
  const auto disk = kSample.disk.Clone();
  for (size_t edit = 2; edit + 4 <= size; edit += 4) {
    const size_t index = (data[edit] | (data[edit + 1] >> 1) << 8) % kSample.metadata.size();
    const size_t offset = data[edit + 2] | (data[edit + 1] & 1) << 8;
    disk->Poke(kSample.metadata[index] * 512 + offset, {&data[edit + 3], 1});
  }

  PartitionInformation record = NtfsPartition(*disk, 0, kSample.volumeSectors);
  const uint8_t variant = data[1];
  try {
    switch (data[0] % 5) {
      case 0: {
        CheckFileSystem(record, variant % 2 == 0 ? Bitmap() : kSample.filter);
        // A layout from the stored findings touches no disk.
        const uint64_t requests = disk->Requests().size();
        PartitionInformation layout = record;
        const Common::Error error = CalculatePartitionParameters(
            layout, record, {.fsType = FSType::NTFS, .sectorsPerBlock = 1U << variant % 7});
        assert(!error.Is(ResizerError::Internal) && disk->Requests().size() == requests);
        break;
      }
      case 1: {
        TestSnapshot snapshot(*disk, variant % 101, variant);
        InitSourceFSProcessor(NtfsPartition(snapshot), FSType::NTFS)
            ->ReadControlStructuresSnapshot();
        break;
      }
      case 2:
        Walk(*disk, record, variant);
        break;
      case 3:
        FixPartition(record, {.markDirty = true}, kSample.filter);
        break;
      default:
        Resize(*disk, record, variant, kSample.filter);
    }
  } catch (const Common::Error& error) {
    // Only the fix-up may have written before it met the damage.
    assert(data[0] % 5 == 3 || disk->CountRequests(Fdisk::IoOperation::Write) == 0);
    assert(error.Code() >> 16 == static_cast<uint32_t>(ResizerError::Internal) >> 16);
  }
  return 0;
}
