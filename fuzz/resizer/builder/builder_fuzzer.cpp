// Saves an edit of each of the input's first partitions over the stored one, as the save at
// dismount does: the writes go through a changes file, which the save reads back with its own
// accessor, as the edited disk and as the tracker of what changed. The parent's maps and side
// areas come from the input, which may be encrypted. Any error is fine; but a save that succeeds
// stores a point that reads, and holds the parent's content with the writes on top of it, unless
// the changes file was damaged or the parent could not have been mounted.
#include <algorithm>
#include <cassert>

#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/image/made_archive.h"
#include "support/image/test_backup.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;
using namespace Kernel::KovDivedir;

constexpr std::u16string_view kPassword = u"secret";
constexpr uint32_t kMostItems = 6;
constexpr uint64_t kMostSectors = 4096;

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = {
      MakeArchive({.points = 2}),
      MakeArchive({.points = 2,
                   .password = std::u16string(kPassword),
                   .encryption = {.algorithm = Crypto::Algorithm::Aes256,
                                  .recipients = {{{}, kPassword}}}}),
      MakeArchive({.points = 2, .trackingId = "tracked"}),
  };
  return made;
}

// Both unlocked with the password, where they need it.
struct Image {
  std::unique_ptr<BackupImageBuilder> builder;
  std::unique_ptr<BackupImageReader> reader;
};

std::optional<Image> Open(MemoryFile& archive) {
  Image image;
  // The reader has a copy: a memory file is not to be read on one thread while another appends.
  if (CreateBackupImageBuilder(archive.Reopen(), nullptr, image.builder) ||
      CreateBackupImageReader(std::make_unique<MemoryFile>(archive.Data()), image.reader)) {
    return std::nullopt;
  }
  BoundedOpener builder(*image.builder);
  BoundedOpener reader(*image.reader);
  if (Crypto::SetPassword(builder, kPassword) || Crypto::SetPassword(reader, kPassword)) {
    return std::nullopt;
  }
  return image;
}

// The sectors that the input's last bytes name, and always sectors 3 and 4, or the last sector of
// a smaller partition.
std::vector<Fdisk::SectorRegion> WritesOf(ConstByteSpan input, uint64_t sectors) {
  std::vector<Fdisk::SectorRegion> writes = {{std::min<uint64_t>(3, sectors - 1), 2}};
  const ConstByteSpan tail = input.last(std::min<size_t>(input.size(), 6));
  for (size_t at = 0; at + 2 <= tail.size(); at += 2) {
    writes.push_back({tail[at] % sectors, 1 + uint64_t{tail[at + 1]} % 8});
  }
  for (Fdisk::SectorRegion& write : writes) {
    write.count = std::min(write.count, sectors - std::min(write.first, sectors));
  }
  return writes;
}

// The partition as the mount presents it: the stored one, which may lack some of the item's
// sectors. When the reader refuses it, no mount could have begun; the save then goes on over zeros
// all the same, and `stored` is false.
std::unique_ptr<Fdisk::SimpleDisk> Mounted(BackupImageReader& reader, uint32_t index,
                                           uint64_t sectors, bool& stored) {
  std::unique_ptr<VirtualPartitionImage> partition;
  stored = !reader.GetVirtualPartition(index, partition, /*preload=*/false) &&
           partition->GetBlockSize() == 512;
  if (stored) {
    return partition;
  }
  return std::make_unique<TestDisk>(sectors);
}

// What the mounted disk holds after the writes, which land in a new changes file; empty when the
// stored partition does not read.
Bytes Edit(std::unique_ptr<Fdisk::SimpleDisk> mounted, uint64_t sectors, MemoryFile& changes,
           uint32_t index, std::span<const Fdisk::SectorRegion> writes) {
  Mount::ArchiveParameters({{u"fuzz.kov"}}).WriteParameters(changes, index);
  Mount::SimpleDiskRedirectorToCreate disk(std::move(mounted), changes.Reopen(), sectors);
  Bytes content(sectors * 512);
  const bool readable = !disk.ReadSectors(0, content);
  for (const Fdisk::SectorRegion& write : writes) {
    const ByteSpan bytes = ByteSpan(content).subspan(write.first * 512, write.count * 512);
    FillBytes(bytes, static_cast<uint8_t>(0x5A + write.first));
    (void)disk.WriteSectors(write.first, bytes);
  }
  return readable ? content : Bytes();
}

// A changes file may come back damaged: an input whose last byte has its top bit set XORs that
// byte into the one that the up to three bytes before it name, big-endian and modulo the file's
// size, so that any byte of the file can change.
bool Damage(MemoryFile& changes, ConstByteSpan input) {
  if (input.size() < 2 || (input.back() & 0x80) == 0) {
    return false;
  }
  const ConstByteSpan named =
      input.last(std::min<size_t>(input.size(), 4)).first(std::min<size_t>(input.size(), 4) - 1);
  size_t position = 0;
  for (const uint8_t byte : named) {
    position = position << 8 | byte;
  }
  Bytes& bytes = changes.Data();
  bytes[position % bytes.size()] ^= input.back();
  return true;
}

// How far the item stands from its point.
uint32_t InPoint(const ImageList& list, uint32_t index) {
  uint32_t point = index;
  while (point != 0 && list.Find<PointInTime>(point) == nullptr) {
    --point;
  }
  return index - point;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  const Bytes input = ArchiveFromInput({data, size}, MadeArchives);
  MemoryFile archive(input);
  for (uint32_t index = 0; index < kMostItems; ++index) {
    // Each save starts from the input as it is.
    archive.Data() = input;
    std::optional<Image> image = Open(archive);
    if (!image) {
      return 0;
    }
    const auto& list = dynamic_cast<const ImageList&>(*image->builder);
    if (index >= list.ItemCount()) {
      return 0;
    }
    const auto* item = list.Find<PartitionItem>(index);
    if (item == nullptr || item->information.sectorSize != 512 ||
        item->information.partitionSectors == 0 ||
        item->information.partitionSectors > kMostSectors) {
      continue;
    }
    const uint64_t sectors = item->information.partitionSectors;
    MemoryFile changes;
    bool stored = false;
    const Bytes expected = Edit(Mounted(*image->reader, index, sectors, stored), sectors, changes,
                                index, WritesOf({data, size}, sectors));
    const bool damaged = Damage(changes, {data, size});
    // The save learns from the changes file which partition it holds.
    uint32_t volumeId = 0;
    std::optional<Dll::ChangedRegionAccessor> edited;
    if (CaptureError([&] {
          const Mount::ArchiveParameters record(*changes.Reopen(), volumeId);
          edited.emplace(Mounted(*image->reader, index, sectors, stored), changes.Reopen(),
                         sectors);
        })) {
      continue;
    }
    BackupImageBuilder::Parameters parameters = image->builder->GetParameters();
    parameters.deduplication = static_cast<DeduplicationScope>(size % 5);
    image->builder->SetParameters(parameters);
    if (image->builder->BackupEditedPartition(volumeId, *edited, &*edited) ||
        image->builder->CommitBackup()) {
      continue;
    }
    const uint32_t inPoint = InPoint(list, index);
    image->builder.reset();

    std::optional<Image> saved = Open(archive);
    assert(saved);
    if (!stored || expected.empty() || damaged) {
      continue;
    }
    const auto& after = dynamic_cast<const ImageList&>(*saved->builder);
    Bytes content;
    const uint32_t saveIndex = after.FindLastPoint().value_or(0) + inPoint;
    assert(!CaptureError([&] { content = ReadPartition(*saved->reader, saveIndex); }));
    // The stored partition may end early; the rest is zeros.
    assert(content.size() <= expected.size() &&
           std::equal(content.begin(), content.end(), expected.begin()) &&
           std::all_of(expected.begin() + static_cast<ptrdiff_t>(content.size()), expected.end(),
                       [](uint8_t byte) { return byte == 0; }));
  }
  return 0;
}
