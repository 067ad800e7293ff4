// Saves an edit of a FAT volume that ends some sectors before its partition, as the save at
// dismount does. The input chooses the writes into the mounted disk: within the file system, into
// the size fields of its boot sector, or past its end, of zeros or of data; and whether the tracker
// answers what changed; and whether the point backed up was copied sector by sector. Any error is
// fine; but a save that succeeds stores a point that holds what the host left, past the file
// system's end included. Only the file system's free sectors may come back as zeros, since a backup
// keeps what its file system uses, and none at all in an edit of a point copied sector by sector,
// which is stored whole too.
#include <algorithm>
#include <cassert>

#include "common/byte_view.h"
#include "formats/fat/boot_sector.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/fat/made_volume.h"
#include "support/image/test_backup.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;
using namespace Kernel::KovDivedir;

constexpr uint64_t kVolumeSectors = kMadeFatSectors;
constexpr uint64_t kTailSectors = 16;
constexpr uint64_t kSectors = kVolumeSectors + kTailSectors;
// How far before the file system's end a write across it may begin.
constexpr uint64_t kAcrossSectors = 4;
// The point's only partition follows the point itself.
constexpr uint32_t kIndex = 1;

Bytes MakeArchive(bool whole) {
  Bytes partition(kSectors * 512);
  const Bytes volume = MadeFatVolume(1);
  std::ranges::copy(volume, partition.begin());
  MemoryFile archive;
  std::unique_ptr<BackupImageBuilder> builder;
  Common::Error error = CreateBackupImageBuilder(archive.Reopen(), nullptr, builder);
  assert(!error);
  builder->SetParameters({.chunkSize = 4096, .changeTracking = false});
  TestDisk disk(std::move(partition));
  const PartitionInformation record = DescribeVolume(disk);
  assert(!record.status && record.fsSectors == kVolumeSectors &&
         record.partitionSectors == kSectors);
  builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, nullptr), record,
                        {.sectorBySector = whole}, false);
  error = builder->CommitBackup();
  assert(!error);
  return archive.Data();
}

const Bytes& MadeArchive(bool whole) {
  static const Bytes analysed = MakeArchive(false);
  static const Bytes copied = MakeArchive(true);
  return whole ? copied : analysed;
}

// Each three bytes of the input after its first make one write. The first byte's low two bits
// choose where: into the files' data, the boot sector's size fields, past the file system's end,
// or across it. Sectors are written with the third byte, or with zeros where it is even; a boot
// sector write sets the 16-bit count to the second and third bytes, and clears the 32-bit one or
// sets it to the same. Writes into the FAT or root would free what the files use.
void Write(Fdisk::SimpleDisk& disk, ByteSpan content, ConstByteSpan write) {
  const uint8_t kind = write[0] % 4;
  if (kind == 1) {
    const ByteSpan boot = content.first(512);
    auto bios = ByteView(boot).Read<fat::BiosParameters>(0);
    const uint16_t count = static_cast<uint16_t>(write[1] | write[2] << 8);
    bios.totalSectors16 = le16(count);
    bios.totalSectors32 = le32((write[0] & 4) != 0 ? count : 0);
    MutableByteView(boot).Write(0, bios);
    (void)disk.WriteSectors(0, boot);
    return;
  }
  const uint64_t first =
      kind == 0   ? kMadeFatDataSector + write[1] % (kMadeFatUsedSectors - kMadeFatDataSector)
      : kind == 2 ? kVolumeSectors + write[1] % kTailSectors
                  : kVolumeSectors - kAcrossSectors + write[1] % (kTailSectors + kAcrossSectors);
  const uint64_t count = std::min<uint64_t>(1 + (write[0] >> 2) % 4, kSectors - first);
  const ByteSpan bytes = content.subspan(first * 512, count * 512);
  FillBytes(bytes, write[2] % 2 == 0 ? 0 : write[2]);
  (void)disk.WriteSectors(first, bytes);
}

std::unique_ptr<VirtualPartitionImage> Mounted(BackupImageReader& reader) {
  std::unique_ptr<VirtualPartitionImage> partition;
  const Common::Error error = reader.GetVirtualPartition(kIndex, partition, /*preload=*/false);
  assert(!error);
  return partition;
}

// Where the file system that the host left ends, as its boot sector states.
uint64_t EndOf(ConstByteSpan volume) {
  const auto bios = ByteView(volume).Read<fat::BiosParameters>(0);
  return bios.totalSectors16.Value() != 0 ? bios.totalSectors16.Value()
                                          : bios.totalSectors32.Value();
}

// Every sector holds what the host left, or lies among the free sectors of a file system that fits
// its partition and is zeros, unless the point is stored whole. The stored partition may end early;
// the rest is zeros.
bool Holds(const Bytes& content, ConstByteSpan expected, bool wholePoint) {
  if (content.size() > expected.size()) {
    return false;
  }
  Bytes whole(expected.size());
  std::ranges::copy(content, whole.begin());
  const uint64_t end = EndOf(expected);
  for (uint64_t sector = 0; sector < kSectors; ++sector) {
    const ConstByteSpan got = ConstByteSpan(whole).subspan(sector * 512, 512);
    const bool free =
        !wholePoint && sector >= kMadeFatUsedSectors && sector < end && end <= kSectors;
    if (!std::ranges::equal(got, expected.subspan(sector * 512, 512)) &&
        !(free && std::ranges::all_of(got, [](uint8_t byte) { return byte == 0; }))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterFAT16Processor();
  RegisterNoFSProcessor();
  if (size == 0) {
    return 0;
  }
  const ConstByteSpan input(data, size);
  const bool whole = input[0] / 10 % 2 != 0;
  MemoryFile archive(MadeArchive(whole));
  std::unique_ptr<BackupImageBuilder> builder;
  std::unique_ptr<BackupImageReader> reader;
  Common::Error error = CreateBackupImageBuilder(archive.Reopen(), nullptr, builder);
  assert(!error);
  error = CreateBackupImageReader(std::make_unique<MemoryFile>(archive.Data()), reader);
  assert(!error);

  // The writes land in a new changes file, as they do on a mounted disk.
  MemoryFile changes;
  Bytes expected(kSectors * 512);
  {
    Mount::ArchiveParameters({{u"fuzz.kov"}}).WriteParameters(changes, kIndex);
    Mount::SimpleDiskRedirectorToCreate disk(Mounted(*reader), changes.Reopen(), kSectors);
    error = disk.ReadSectors(0, expected);
    assert(!error);
    for (size_t at = 1; at + 3 <= size; at += 3) {
      Write(disk, expected, input.subspan(at, 3));
    }
  }
  uint32_t volumeId = 0;
  const Mount::ArchiveParameters record(*changes.Reopen(), volumeId);
  Dll::ChangedRegionAccessor edited(Mounted(*reader), changes.Reopen(), kSectors);
  BackupImageBuilder::Parameters parameters = builder->GetParameters();
  parameters.deduplication = static_cast<DeduplicationScope>(input[0] / 2 % 5);
  builder->SetParameters(parameters);
  const bool tracked = input[0] % 2 == 0;
  if (builder->BackupEditedPartition(volumeId, edited, tracked ? &edited : nullptr) ||
      builder->CommitBackup()) {
    return 0;
  }
  builder.reset();

  error = CreateBackupImageReader(std::make_unique<MemoryFile>(archive.Data()), reader);
  assert(!error);
  const auto& list = dynamic_cast<const ImageList&>(*reader);
  Bytes content;
  const uint32_t last = *list.FindLastPoint() + 1;
  assert(!CaptureError([&] { content = ReadPartition(*reader, last); }));
  const auto* const saved = list.Find<PartitionItem>(last);
  assert(saved != nullptr && (!whole || saved->description.sectorBySector));
  assert(Holds(content, expected, whole));
  return 0;
}
