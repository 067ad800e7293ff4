// Opens the input as a disk image and uses each of its first items in every way. Any error is fine.
#include <algorithm>

#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr uint32_t kMostItems = 8;
constexpr uint64_t kMostBytes = 256 * kKiB;

// Has filler for every digest.
class AnyDedupSource : public DedupSource {
 public:
  void FetchBlocks(std::span<const BlockReference> blocks) override {
    for (const BlockReference& block : blocks) {
      FillBytes({block.destination, block.size}, block.digest[0]);
    }
  }
  void VerifyBlocks(std::span<const BlockReference>) override {}
};

void ReadBothEnds(Fdisk::SimpleDisk& disk) {
  const uint64_t count = std::min(disk.GetSectorCount(), kMostBytes / disk.GetBlockSize());
  Bytes data(count * disk.GetBlockSize());
  (void)disk.ReadSectors(0, data);
  (void)disk.ReadSectors(disk.GetSectorCount() - count, data);
  (void)disk.ReadSectors(5,
                         ByteSpan(data).first(std::min<uint64_t>(count, 3) * disk.GetBlockSize()));
}

void UsePartition(BackupImageReader& reader, uint32_t index) {
  std::vector<PartitionBootEntry> entries;
  (void)reader.GetPartitionBootEntries(index, entries);
  (void)reader.CacheFSMetadata({&index, 1});
  std::unique_ptr<VirtualPartitionImage> partition;
  if (reader.GetVirtualPartition(index, partition, /*preload=*/true)) {
    return;
  }
  ReadBothEnds(*partition);
  partition->GetPhysicalLocation(7);
  partition->AdviseSequential(3, 100);
}

void Restore(BackupImageReader& reader, uint32_t index) {
  for (const RestoreMode mode : {RestoreMode::ChangesOnly, RestoreMode::ResizeInOnePass}) {
    TestDisk disk(mode == RestoreMode::ChangesOnly ? kMostBytes / 512 : 100);
    PartitionInformation target = PlacementOn(disk);
    const FSParameters parameters = {.fsType = mode == RestoreMode::ChangesOnly ? FSType::None
                                                                                : FSType::NTFS};
    (void)reader.RestorePartition(index, target, parameters, mode, nullptr);
  }
}

void UseItem(BackupImageReader& reader, uint32_t index) {
  std::string text;
  (void)reader.IndexToStrid(index, text);
  (void)reader.GetMetaInformation(index, text);
  (void)reader.GetImageChangesId(index, text);
  reader.EnsurePitExists(index);
  if (const auto disk = reader.OpenHardDisk(index)) {
    ReadBothEnds(*disk);
    TestDisk target(uint64_t{1} << 33);
    (void)reader.CopyHardDisk(index, target, nullptr, nullptr, nullptr);
  }
  if (const auto file = reader.OpenExtraFile(index)) {
    Bytes data(kMostBytes);
    file->Read(data);
  }
  if (reader.GetItemType(index) == ImageItemType::Partition) {
    UsePartition(reader, index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  AnyDedupSource source;
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(Bytes(data, data + size)), reader)) {
    return 0;
  }
  (void)reader->SetRecoveredKey(TestArchiveKey());
  reader->SetDedupSource(&source);
  reader->GetLastPitTime();
  for (uint32_t index = 0; index < std::min(reader->GetItemCount(), kMostItems); ++index) {
    UseItem(*reader, index);
    // Starting the workers takes longer than all the rest, so most inputs go without.
    if (size % 8 == 0) {
      Restore(*reader, index);
    }
  }
  return 0;
}
