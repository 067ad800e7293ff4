// Restores each of the input's first partitions, read as a disk image, onto a disk that holds an
// earlier or the same content, writing only the chunks that differ: with no tracker, by comparing
// the target's chunks with the stored digests, and with a tracker that knows some changes, or
// none. Any error is fine; but a restore by digests that succeeds writes nothing but what the image
// reads, and one by a tracker that tells the truth leaves the target holding the image's content.
#include <algorithm>
#include <cassert>

#include "resizer/backup/image_reader.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/image/made_archive.h"
#include "support/image/test_backup.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr uint32_t kMostItems = 6;
constexpr uint64_t kMostSectors = 4096;
constexpr uint32_t kMadePoints = 3;

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = {
      MakeArchive({.points = kMadePoints}),
      MakeArchive({.points = kMadePoints, .trackingId = "changes"}),
      MakeArchive({.points = kMadePoints, .trackingId = "changes", .zeroChunks = true}),
  };
  return made;
}

// Names for "*", all that was ever written, the sectors that hold more than zeros; for any other
// state, its regions.
class Tracker final : public TestTracker {
 public:
  Common::Error GetChangedSectors(std::string_view sinceChangeId, Fdisk::SectorRegion range,
                                  Fdisk::SectorRegions& changed) override {
    if (sinceChangeId != "*") {
      return TestTracker::GetChangedSectors(sinceChangeId, range, changed);
    }
    TestTracker all;
    all.regions = written;
    return all.GetChangedSectors(sinceChangeId, range, changed);
  }

  Fdisk::SectorRegions written;
};

// The sectors of `content` that hold more than zeros.
Fdisk::SectorRegions Written(ConstByteSpan content) {
  Fdisk::SectorRegions written;
  for (uint64_t sector = 0; sector < content.size() / 512; ++sector) {
    if (IsAllZero(content.subspan(sector * 512, 512))) {
      continue;
    }
    if (!written.empty() && written.back().End() == sector) {
      ++written.back().count;
    } else {
      written.push_back({sector, 1});
    }
  }
  return written;
}

// Up to four regions of the input's last bytes.
Tracker TrackerOf(ConstByteSpan input, uint8_t choice) {
  Tracker tracker;
  tracker.id = choice % 2 == 0 ? "" : "changes";
  const ConstByteSpan tail = input.last(std::min<size_t>(input.size(), 8));
  for (size_t at = 0; at + 2 <= tail.size(); at += 2) {
    tracker.regions.push_back({tail[at], uint64_t{tail[at + 1]} % 16 + 1});
  }
  std::ranges::sort(tracker.regions, {}, &Fdisk::SectorRegion::first);
  return tracker;
}

// The sectors of `content` that the tracker names, each of their bytes changed once.
void ChangeTracked(Bytes& content, const TestTracker& tracker) {
  std::vector<bool> changed(content.size() / 512);
  for (const Fdisk::SectorRegion& region : tracker.regions) {
    for (uint64_t sector = region.first;
         sector < std::min<uint64_t>(region.first + region.count, changed.size()); ++sector) {
      changed[sector] = true;
    }
  }
  for (size_t sector = 0; sector < changed.size(); ++sector) {
    for (size_t at = sector * 512; changed[sector] && at < (sector + 1) * 512; ++at) {
      content[at] ^= 0x5A;
    }
  }
}

void Restore(BackupImageReader& reader, uint32_t index, uint32_t baseIndex, ConstByteSpan input,
             uint8_t choice, bool made) {
  PartitionInformation stored;
  PartitionImageParameters image;
  if (reader.GetPartitionImageParameters(index, stored, image) || stored.sectorSize != 512 ||
      stored.partitionSectors == 0 || stored.partitionSectors > kMostSectors) {
    return;
  }
  const size_t size = stored.partitionSectors * 512;
  const FSParameters parameters;
  Tracker tracker = TrackerOf(input, choice);
  if (choice % 3 == 0) {
    // What an earlier point, or the same one, left there.
    Bytes earlier = MadeArchiveContent(choice / 3 % kMadePoints + 1);
    earlier.resize(size);
    TestDisk disk(earlier);
    PartitionInformation target = PlacementOn(disk);
    if (reader.RestorePartition(index, target, parameters, RestoreMode::ChangesOnly, nullptr)) {
      return;
    }
    Bytes content;
    if (CaptureError([&] { content = ReadPartition(reader, index); })) {
      return;
    }
    // The stored digests decide which chunks are written, and a damaged image may hold digests
    // of other data: each sector is the image's or the one that the target held. A made archive
    // that no input changed comes out whole.
    const Bytes restored = disk.Peek(0, content.size());
    earlier.resize(content.size());
    for (size_t at = 0; at < content.size(); at += 512) {
      const auto sector = [&](const Bytes& bytes) { return ConstByteSpan(bytes).subspan(at, 512); };
      assert(EqualBytes(sector(restored), sector(content)) ||
             (!made && EqualBytes(sector(restored), sector(earlier))));
    }
    return;
  }

  // The target holds what the base left there, or the item itself where there is no base, and
  // the tracker tells the truth about what changed since. The restore comes out whole: from the
  // item itself whatever the image holds, since a chunk that it leaves alone already holds the
  // item's content, and from another base in a made archive that no input changed.
  const bool fromBase = choice % 3 == 2 && baseIndex != 0;
  Bytes content;
  Bytes held;
  const bool readable = !CaptureError([&] {
    content = ReadPartition(reader, index);
    held = fromBase ? ReadPartition(reader, baseIndex) : content;
  });
  // Where the image does not read, the restore goes over what an earlier point left, unchecked.
  if (!readable) {
    held = MadeArchiveContent(choice / 3 % kMadePoints + 1);
  }
  held.resize(size);
  ChangeTracked(held, tracker);
  tracker.written = Written(held);
  TestDisk disk(held);
  PartitionInformation target = PlacementOn(disk);
  const Common::Error error =
      fromBase
          ? reader.RestorePartitionChanges(index, baseIndex, tracker.id, target, parameters,
                                           &tracker)
          : reader.RestorePartition(index, target, parameters, RestoreMode::ChangesOnly, &tracker);
  if (error || !readable || (fromBase && !made) || content.size() > size) {
    return;
  }
  // Blocks that a damaged image holds as unused read as zeros, and the restore leaves them as they
  // were.
  const Bytes restored = disk.Peek(0, content.size());
  for (size_t at = 0; at < content.size(); at += 512) {
    const auto sector = [&](const Bytes& bytes) { return ConstByteSpan(bytes).subspan(at, 512); };
    assert(EqualBytes(sector(restored), sector(content)) ||
           (!made && IsAllZero(sector(content)) && EqualBytes(sector(restored), sector(held))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  const ConstByteSpan input(data, size);
  const uint8_t choice = size == 0 ? 0 : data[size - 1];
  // A made archive that no patch changes.
  const bool made = size >= 2 && size < 2 + kPatchSize && data[0] == kPatchMark;
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(ArchiveFromInput(input, MadeArchives)),
                              reader)) {
    return 0;
  }
  (void)reader->SetRecoveredKey(TestArchiveKey());
  uint32_t lastPartition = 0;
  for (uint32_t index = 0; index < std::min(reader->GetItemCount(), kMostItems); ++index) {
    if (reader->GetItemType(index) == ImageItemType::Partition) {
      Restore(*reader, index, lastPartition, input, choice, made);
      lastPartition = index;
    }
  }
  return 0;
}
