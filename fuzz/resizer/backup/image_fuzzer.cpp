// Opens the input as a disk image and uses each of its first items in every way. Any error is fine.
#include <algorithm>

#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"
#include "use_image.h"

namespace {

using namespace resizer;

constexpr uint32_t kMostItems = 8;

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

void Restore(BackupImageReader& reader, uint32_t index) {
  for (const RestoreMode mode : {RestoreMode::ChangesOnly, RestoreMode::ResizeInOnePass}) {
    TestDisk disk(mode == RestoreMode::ChangesOnly ? use_image::kMostBytes / 512 : 100);
    PartitionInformation target = PlacementOn(disk);
    const FSParameters parameters = {.fsType = mode == RestoreMode::ChangesOnly ? FSType::None
                                                                                : FSType::NTFS};
    (void)reader.RestorePartition(index, target, parameters, mode, nullptr);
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
    use_image::UseItem(*reader, index);
    // Starting the workers takes longer than all the rest, so most inputs go without.
    if (size % 8 == 0) {
      Restore(*reader, index);
    }
  }
  return 0;
}
