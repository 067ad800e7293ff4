// Saves an edit of each of the input's first partitions over the stored one, as the save at
// dismount does. The parent's maps and side areas come from the input. Any error is fine.
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/image/test_backup.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr uint32_t kMostItems = 6;
constexpr uint64_t kMostSectors = 4096;
// An input that begins so changes an archive of the builder's own, byte by byte.
constexpr uint8_t kPatchMark = 'P';

// Two points of one partition, with every side area that a parent can have.
const Bytes& MadeArchive() {
  static const Bytes made = [] {
    MemoryFile archive;
    Bytes content(96 * 512);
    for (size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<uint8_t>(i / 700 % 3 == 0 ? 0 : i * 7 / 512);
    }
    for (int point = 0; point < 2; ++point) {
      TestDisk disk(content);
      BackupOptions options;
      options.parameters = {.chunkSize = 4096,
                            .deduplication = DeduplicationScope::AllPoints,
                            .keepBlockBitmaps = true};
      const auto builder = OpenBuilder(archive.Reopen(), options);
      const PartitionBootEntry entry = {u"boot", u"entry", Bytes(9, 1)};
      (void)builder->SetPartitionBootEntries(1, {&entry, 1});
      (void)builder->SetMetaInformation("made for fuzzing");
      builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
      (void)builder->CommitBackup();
      content[5000] ^= 0xFF;
    }
    return archive.Data();
  }();
  return made;
}

Bytes ArchiveOf(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] != kPatchMark) {
    return Bytes(data, data + size);
  }
  Bytes archive = MadeArchive();
  for (size_t at = 1; at + 3 <= size; at += 3) {
    archive[(size_t{data[at]} << 8 | data[at + 1]) * 7 % archive.size()] ^= data[at + 2];
  }
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  const Bytes input = ArchiveOf(data, size);
  size = input.size();
  MemoryFile archive(input);
  for (uint32_t index = 0; index < kMostItems; ++index) {
    // Each save starts from the input as it is.
    archive.Data().resize(size);
    std::unique_ptr<BackupImageBuilder> builder;
    if (CreateBackupImageBuilder(archive.Reopen(), nullptr, builder)) {
      return 0;
    }
    const auto& list = dynamic_cast<const ImageList&>(*builder);
    if (index >= list.ItemCount()) {
      return 0;
    }
    const auto* item = list.Find<PartitionItem>(index);
    if (item == nullptr || item->information.sectorSize != 512 ||
        item->information.partitionSectors == 0 ||
        item->information.partitionSectors > kMostSectors) {
      continue;
    }
    TestDisk disk(item->information.partitionSectors);
    disk.Poke(3 * 512, Bytes(700, 0x5A));
    TestTracker tracker;
    tracker.regions = {{3, 2}};
    BackupImageBuilder::Parameters parameters = builder->GetParameters();
    parameters.deduplication = static_cast<DeduplicationScope>(size % 5);
    builder->SetParameters(parameters);
    if (!builder->BackupEditedPartition(index, disk, &tracker)) {
      (void)builder->CommitBackup();
    }
  }
  return 0;
}
