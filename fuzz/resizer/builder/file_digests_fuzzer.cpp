// Backs up a FAT volume once more over an archive whose last point holds an earlier state of it,
// with the digests of that state's files, which the input may damage. An unchanged file's digest
// lets the new point take the file's data from its parent, so a digest that vouches for a changed
// file would store wrong data. Any error is fine; but a backup that succeeds over a parent that
// still reads as it was made stores a point that holds the volume as it is now.
//
// In the second made archive an edit follows the first backup, as the save at dismount stores it,
// and a backup of the volume as it was follows the edit. The edit wrote over the data of a file
// and left its entry alone. The volume then holds what the edit left, as after a restore of it:
// the last backup's digests still match the file's entry, but only the volume's own sectors hold
// its data. There the check holds where the input changed only what the last backup stored. The
// third made archive is the second, cloned as the input left it into an archive that holds a
// backup of what the edit left: the edit's data stays its own there too.
#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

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

// The edit writes over the data of the third file.
constexpr uint64_t kEditedSector = kMadeFatDataSector + 2 * 5;
constexpr uint64_t kEditedSectors = 5;
// The made archive that is cloned before the backup.
constexpr size_t kClonedArchive = 2;
// The point's only partition follows the point itself.
constexpr uint32_t kPartitionIndex = 1;

// A file's sectors lie in chunks of their own only where a chunk is a sector.
BackupImageBuilder::Parameters BackupParameters(bool edited) {
  return {.chunkSize = edited ? 512U : 4096U, .changeTracking = false};
}

// A state of the made volume, with what the edit wrote, or without.
Bytes VolumeState(uint32_t state, bool edited) {
  Bytes volume = MadeFatVolume(state);
  if (edited) {
    std::fill_n(volume.begin() + kEditedSector * 512, kEditedSectors * 512, uint8_t{0xED});
  }
  return volume;
}

std::unique_ptr<BackupImageBuilder> OpenBuilder(std::unique_ptr<rio_file> archive, bool edited,
                                                Common::Error& error) {
  std::unique_ptr<BackupImageBuilder> builder;
  error = CreateBackupImageBuilder(std::move(archive), nullptr, builder);
  if (builder) {
    builder->SetParameters(BackupParameters(edited));
  }
  return builder;
}

Common::Error BackUp(std::unique_ptr<rio_file> archive, const Bytes& volume, bool edited) {
  Common::Error error;
  const auto builder = OpenBuilder(std::move(archive), edited, error);
  if (error) {
    return error;
  }
  TestDisk disk(volume);
  const PartitionInformation record = DescribeVolume(disk);
  assert(record.fsType == FSType::FAT16 && !record.status);
  builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, nullptr), record, {}, false);
  return builder->CommitBackup();
}

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = [] {
    MemoryFile backup;
    Common::Error error = BackUp(backup.Reopen(), VolumeState(1, false), false);
    assert(!error);
    MemoryFile archive;
    error = BackUp(archive.Reopen(), VolumeState(1, false), true);
    assert(!error);
    const auto builder = OpenBuilder(archive.Reopen(), true, error);
    assert(!error);
    TestDisk edited(VolumeState(1, true));
    TestTracker tracker(MadeFatVolume(1), edited.Peek(0, edited.SizeInBytes()));
    error = builder->BackupEditedPartition(kPartitionIndex, edited, &tracker);
    assert(!error);
    error = builder->CommitBackup();
    assert(!error);
    error = BackUp(archive.Reopen(), VolumeState(1, false), true);
    assert(!error);
    // The third is the second once more: it is cloned, as the input left it, after a backup of
    // what the edit left.
    return std::vector<Bytes>{backup.Data(), archive.Data(), archive.Data()};
  }();
  return made;
}

// Clones every point of `source` into an archive that holds a backup of what the edit left. The
// edit's own chunks match chunks that the target holds already, yet have to stay its own.
std::optional<Bytes> CloneAfterTheEditedState(const Bytes& source) {
  static const Bytes target = [] {
    MemoryFile archive;
    const Common::Error error = BackUp(archive.Reopen(), VolumeState(1, true), true);
    assert(!error);
    return archive.Data();
  }();
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(source), reader)) {
    return std::nullopt;
  }
  std::vector<uint32_t> points;
  for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
    if (reader->GetItemType(index) == ImageItemType::PointInTime) {
      points.push_back(index);
    }
  }
  MemoryFile archive(target);
  Common::Error error;
  const auto builder = OpenBuilder(archive.Reopen(), true, error);
  if (error || reader->ClonePoints(*builder, points, nullptr, nullptr, /*newImageIds=*/false)) {
    return std::nullopt;
  }
  return archive.Data();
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

// Whether each change that the input makes to the made archive lands in what the last point
// stored, its chunks, maps and digests. An edit whose own records changed may no longer read as the
// edit of this volume, and then nothing can tell what it wrote.
bool ChangesOnlyTheLastPoint(ConstByteSpan input, const Bytes& made) {
  std::unique_ptr<BackupImageReader> reader;
  const Common::Error error = CreateBackupImageReader(std::make_unique<MemoryFile>(made), reader);
  assert(!error);
  const auto& list = dynamic_cast<const ImageList&>(*reader);
  const PointInTime& last = *list.Find<PointInTime>(*list.FindLastPoint());
  bool inside = true;
  ForEachPatch(input, made.size(), [&](size_t place, uint8_t mask) {
    inside = inside && (mask == 0 || (place >= last.startPosition &&
                                      place < last.startPosition + last.sizes.sizeInArchive));
  });
  return inside;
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
  const size_t made = size >= 2 && data[0] == kPatchMark ? data[1] % MadeArchives().size() : 0;
  std::optional<Bytes> input = ArchiveFromInput({data, size}, MadeArchives);
  if (made == kClonedArchive) {
    input = CloneAfterTheEditedState(*input);
    if (!input) {
      return 0;
    }
  }
  MemoryFile archive(*input);
  const bool edited = made != 0;
  const bool parentSound = Holds(LastPartition(archive.Data()), MadeFatVolume(1)) &&
                           (!edited || ChangesOnlyTheLastPoint({data, size}, MadeArchives()[made]));
  const Bytes now = VolumeState(2, edited);
  if (BackUp(archive.Reopen(), now, edited)) {
    return 0;
  }
  // A damaged digest may cost a read of the file, never its data.
  assert(!parentSound || Holds(LastPartition(archive.Data()), now));
  return 0;
}
