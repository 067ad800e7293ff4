// Backs up a FAT volume once more over an archive whose last point holds an earlier state of it,
// with the digests of that state's files, which the input may damage. An unchanged file's digest
// lets the new point take the file's data from its parent, so a digest that vouches for a changed
// file would store wrong data. Any error is fine; but a backup that succeeds over a parent that
// still reads as it was made stores a point that holds the volume as it is now.
#include <algorithm>
#include <cassert>

#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/fat/fs_fat.h"
#include "support/disk/test_disk.h"
#include "support/fat/made_volume.h"
#include "support/image/made_archive.h"
#include "support/image/test_backup.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

// Partitions larger than this are not read back: the made volume is far smaller, and a damaged
// record may state any size.
constexpr uint64_t kMostSectors = 4096;

BackupImageBuilder::Parameters BackupParameters() {
  return {.chunkSize = 4096, .changeTracking = false};
}

Common::Error BackUp(std::unique_ptr<rio_file> archive, uint32_t state) {
  std::unique_ptr<BackupImageBuilder> builder;
  if (Common::Error error = CreateBackupImageBuilder(std::move(archive), nullptr, builder)) {
    return error;
  }
  builder->SetParameters(BackupParameters());
  TestDisk disk(MadeFatVolume(state));
  const PartitionInformation record = DescribeVolume(disk);
  assert(record.fsType == FSType::FAT16 && !record.status);
  builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, nullptr), record, {}, false);
  return builder->CommitBackup();
}

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = [] {
    MemoryFile archive;
    const Common::Error error = BackUp(archive.Reopen(), 1);
    assert(!error);
    return std::vector<Bytes>{archive.Data()};
  }();
  return made;
}

// The last point's partition as the archive holds it, if it reads and is of a size to read.
std::optional<Bytes> LastPartition(const Bytes& archive) {
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(archive), reader)) {
    return std::nullopt;
  }
  const auto& list = dynamic_cast<const ImageList&>(*reader);
  const std::optional<uint32_t> point = list.FindLastPoint();
  std::unique_ptr<VirtualPartitionImage> partition;
  if (!point || list.Find<PartitionItem>(*point + 1) == nullptr ||
      reader->GetVirtualPartition(*point + 1, partition, /*preload=*/false) ||
      partition->GetBlockSize() != 512 || partition->GetSectorCount() > kMostSectors) {
    return std::nullopt;
  }
  Bytes content(partition->GetSectorCount() * 512);
  if (partition->ReadSectors(0, content)) {
    return std::nullopt;
  }
  return content;
}

// The stored partition may end early; the rest is zeros.
bool Holds(const std::optional<Bytes>& content, const Bytes& volume) {
  return content && content->size() <= volume.size() &&
         std::equal(content->begin(), content->end(), volume.begin()) &&
         std::all_of(volume.begin() + static_cast<ptrdiff_t>(content->size()), volume.end(),
                     [](uint8_t byte) { return byte == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterFAT16Processor();
  MemoryFile archive(ArchiveFromInput({data, size}, MadeArchives));
  const bool parentSound = Holds(LastPartition(archive.Data()), MadeFatVolume(1));
  if (BackUp(archive.Reopen(), 2)) {
    return 0;
  }
  // A damaged digest may cost a read of the file, never its data.
  assert(!parentSound || Holds(LastPartition(archive.Data()), MadeFatVolume(2)));
  return 0;
}
