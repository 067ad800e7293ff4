/*
 * Stores small disks in an in-memory archive, restores them onto test disks and judges the result
 * by content and by the log of requests that the target received. Contents are written as strings
 * with one character per chunk, so an expected set of chunk numbers can be read off the string.
 * Storing adds a point and reopens the archive, and a restore through the fixture takes the newest
 * item, so the order of the stores decides what is restored. A scripted change tracker tells the
 * restore which target sectors changed, and faults planted in the disk or the archive show how
 * errors surface. The last two tests drive the chunk reader and the snapshot window directly.
 */
#include <algorithm>
#include <set>
#include <thread>

#include "common/byte_view.h"
#include "resizer/backup/image_stream.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/library/progress.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;
using Chunks = std::set<uint64_t>;

// Chunk n of a layout covers sectors 64n to 64n + 63, that is 32 KiB.
constexpr uint64_t kChunkSectors = 64;
constexpr uint64_t kChunkBytes = kChunkSectors * 512;

// One chunk for each character: zeros for a dot, else data that depends on the character.
Bytes Layout(std::string_view chunks) {
  Bytes content;
  for (const char chunk : chunks) {
    // The character alone determines the data, so the same letter in two layouts means equal
    // chunks, wherever it stands.
    Append(content, chunk == '.' ? Bytes(kChunkBytes) : CompressibleBytes(kChunkBytes, chunk));
  }
  return content;
}

// Answers from a table keyed by change id and ignores the region asked for. An id without an entry
// gives NotSupported, which makes a restore do without tracking.
struct Tracker : Fdisk::ChangeBlockTracker {
  std::string GetChangeId() override { return "now"; }
  Common::Error GetChangedSectors(std::string_view since, Fdisk::SectorRegion,
                                  Fdisk::SectorRegions& changed) override {
    const auto found = answers.find(std::string(since));
    if (found == answers.end()) {
      return MakeError(FileError::NotSupported);
    }
    changed = found->second;
    return {};
  }

  // The key "then" is the id that Store records with a partition, and "*" is the one under which a
  // restore asks what was ever written to the target.
  std::map<std::string, Fdisk::SectorRegions> answers;
};

struct Ticks : ProgressSink {
  void OnProgress(uint32_t tick, uint32_t, uint64_t, uint64_t) override { ticks.push_back(tick); }
  std::vector<uint32_t> ticks;
};

class Restore : public testing::Test {
 protected:
  Restore() { RegisterNoFSProcessor(); }

  // Each call adds a point item and then a partition item, so the first three calls return 1, 3
  // and 5. The adjustment runs before the partition is added, or it would not reach the archive.
  uint32_t Store(const Bytes& content, const std::function<void(TestPartition&)>& adjust = {}) {
    TestDisk disk(content);
    TestPartition partition(disk);
    partition.trackingId = "then";
    if (adjust) {
      adjust(partition);
    }
    writer_.AddPoint();
    const uint32_t index = writer_.AddPartition(partition);
    writer_.SaveImageList();
    reader_ = OpenImage(archive_.Reopen());
    return index;
  }

  // Earlier requests are cleared first, so that the log and the counts a test looks at afterwards
  // belong to this restore alone.
  Common::Error RestoreOnto(TestDisk& disk, RestoreMode mode = RestoreMode::Plain) {
    PartitionInformation target = PlacementOn(disk);
    target.cancelFlag = &cancel_;
    disk.ClearRequests();
    return reader_->RestorePartition(reader_->GetItemCount() - 1, target, parameters_, mode,
                                     &tracker_);
  }

  // Breaks each request of that kind into sectors and collects their chunks. A write of 8 sectors
  // at 59 covers 59 to 66 and so touches chunks 0 and 1.
  static Chunks Touched(const TestDisk& disk, IoOperation operation) {
    Chunks chunks;
    for (const TestDisk::Request& request : disk.Requests()) {
      for (uint32_t i = 0; request.operation == operation && i < request.count; ++i) {
        chunks.insert((request.firstSector + i) / kChunkSectors);
      }
    }
    return chunks;
  }

  MemoryFile archive_;
  TestImageWriter writer_{archive_};
  std::unique_ptr<BackupImageReader> reader_;
  Tracker tracker_;
  CancelFlag cancel_ = false;
  FSParameters parameters_ = {.keepGeometry = true};
};

TEST_F(Restore, SectorBySectorGivesEverySectorInEitherSectorSize) {
  Bytes content = Layout("ab..c.a.");
  // The last chunk is cut short, leaving 504 sectors of 512 bytes or 63 of 4096, a whole number in
  // both sizes.
  content.resize(content.size() - 4096);
  Store(content);
  for (const uint32_t sectorSize : {512, 4096}) {
    Ticks sink;
    // The sink lives for one round of the loop, so the pointer has to be cleared before the
    // restores that follow it.
    parameters_.progressSink = &sink;
    // The target starts out as 0xAA, so chunks that are absent from the image must really be
    // overwritten with zeros.
    TestDisk disk(Bytes(content.size(), 0xAA), sectorSize);
    ASSERT_OK(RestoreOnto(disk));
    EXPECT_TRUE(disk.Content() == content);
    EXPECT_TRUE(std::ranges::is_sorted(sink.ticks));
    EXPECT_EQ(sink.ticks.back(), 1000u);
  }
  // Targets that cannot take the partition are refused before anything is written to them.
  parameters_.progressSink = nullptr;
  TestDisk small(content.size() / 512 - 1);
  EXPECT_CODE(RestoreOnto(small), ResizerError::ResizeImpossible);
  EXPECT_EQ(small.CountRequests(IoOperation::Write), 0);
  // With 819200 bytes this disk is large enough; its sector size is the reason for the refusal.
  TestDisk coarse(100, 8192);
  EXPECT_CODE(RestoreOnto(coarse), ResizerError::ResizeImpossible);
  EXPECT_EQ(coarse.CountRequests(IoOperation::Write), 0);
}

TEST_F(Restore, WritesOnlyUsedBlocksAndNeedsNoProcessorForTheirFileSystem) {
  Store(Layout("abc"), [](TestPartition& partition) {
    partition.information.fsType = FSType::Ext4;
    partition.geometry.firstSectorOffset = 5;
    // The set bits are 0, 1, 6, 7, 8 and 24. Blocks have 8 sectors and the partition begins 5
    // sectors into block 0, so block b starts at sector 8b - 5.
    partition.usedBlocks = Bitmap(FromHex("c3 01 00 01"), 25);
  });
  TestDisk disk(3 * kChunkSectors);
  ASSERT_OK(RestoreOnto(disk));
  const auto write = [](uint64_t first, uint32_t count) {
    return TestDisk::Request{IoOperation::Write, first, count};
  };
  // Blocks 0 and 1 give sectors 0 to 10, and blocks 6 and 7 give 43 to 58. Block 8 adjoins them
  // but opens the next chunk, so it is written separately. Block 24 starts at 187 and is cut at
  // the disk's end, sector 192.
  EXPECT_EQ(disk.Requests(),
            (std::vector{write(0, 11), write(43, 16), write(59, 8), write(187, 5)}));
  EXPECT_TRUE(disk.Content() == ReadPartition(*reader_, 1));
  // Comparing with the reader alone would miss an error common to both paths, so the first sectors
  // are also held against the source.
  EXPECT_TRUE(EqualBytes(disk.Peek(0, 11 * 512), ByteView(Layout("a")).Sub(0, 11 * 512)));
}

TEST_F(Restore, WritesInArchiveOrderAfterFewLargeReads) {
  // Random data does not compress, so 9 MiB of content needs three reads of up to 4 MiB.
  const Bytes content = RandomBytes(9 * kMiB);
  Store(content);
  TestDisk disk(content.size() / 512);
  const uint64_t readsBefore = archive_.Faults().reads;
  ASSERT_OK(RestoreOnto(disk));
  EXPECT_EQ(archive_.Faults().reads - readsBefore, 1u + 3);  // The map, then 4 MiB at a time.
  EXPECT_TRUE(std::ranges::is_sorted(disk.Requests(), {}, &TestDisk::Request::firstSector));
  EXPECT_TRUE(disk.Content() == content);
}

TEST_F(Restore, FailuresReachTheCallerAndStopTheWrites) {
  std::string chunks(300, 'a');
  chunks[150] = 'b';
  Store(Layout(chunks + ".."));
  TestDisk disk(302 * kChunkSectors);
  // There are 302 chunks, the last two of them zeros, so the failure is tried at the start, in the
  // middle and in the zero fill. A count equal to n shows that nothing was written after the
  // failed request.
  for (const uint64_t n : {1, 2, 200, 302}) {
    disk.FailNth(n, IoOperation::Write);
    EXPECT_CODE(RestoreOnto(disk), ResizerError::WriteError);
    EXPECT_EQ(disk.CountRequests(IoOperation::Write), n);
  }
  // Restoring only the changes reads the target to compare it, so a read error of the target must
  // surface too.
  disk.FailNth(2, IoOperation::Read);
  EXPECT_CODE(RestoreOnto(disk, RestoreMode::ChangesOnly), ResizerError::ReadError);
  cancel_ = true;
  EXPECT_CODE(RestoreOnto(disk), ResizerError::Canceled);
  EXPECT_CODE(RestoreOnto(disk, RestoreMode::ChangesOnly), ResizerError::Canceled);
  cancel_ = false;
  // The open reader sees this flipped bit, since the reopened file shares its bytes with archive_.
  archive_.Data()[100] ^= 1;
  EXPECT_CODE(RestoreOnto(disk), ResizerError::CorruptImage);
}

TEST_F(Restore, DigestsSpareTheChunksThatTheTargetHolds) {
  Store(Layout("abcd..e"));
  TestDisk disk(Layout("aXcd.Xe"));
  ASSERT_OK(RestoreOnto(disk, RestoreMode::ChangesOnly));
  // Chunks 1 and 5 differ. Chunk 4 is written although the target already holds zeros there: a
  // chunk absent from the image is filled without being compared.
  EXPECT_EQ(Touched(disk, IoOperation::Write), (Chunks{1, 4, 5}));
  EXPECT_TRUE(disk.Content() == Layout("abcd..e"));

  // What was never written is neither read nor filled with zeros.
  TestDisk thin(Layout("aX...X."));
  // The tracker reports chunks 5, 0 and 1 as ever written, out of order on purpose. Of these, 5 is
  // absent from the image and is zeroed unread. Chunks 2, 3 and 6 were never written, so they are
  // written without a read, and 4 is left alone.
  tracker_.answers["*"] = {{5 * kChunkSectors, kChunkSectors}, {0, 2 * kChunkSectors}};
  ASSERT_OK(RestoreOnto(thin, RestoreMode::ChangesOnly));
  EXPECT_EQ(Touched(thin, IoOperation::Read), (Chunks{0, 1}));
  EXPECT_EQ(Touched(thin, IoOperation::Write), (Chunks{1, 2, 3, 5, 6}));
  EXPECT_TRUE(thin.Content() == Layout("abcd..e"));
}

TEST_F(Restore, ChangesToUnusedBlocksDoNotCount) {
  Store(Layout("abcdefg"), [](TestPartition& partition) {
    // Each byte covers one chunk of 8 blocks. The used sectors are 0 to 31, 160 to 199, 248 to 255
    // and 392 to 447.
    partition.usedBlocks = Bitmap(FromHex("0f 00 f0 81 00 00 fe"), 56);
  });
  // The first change covers sectors 32 to 159, none of them used. The second is sector 255, the
  // last one of a used block, so chunk 3 alone has to be written.
  const Fdisk::SectorRegions changes = {{32, 128}, {3 * kChunkSectors + 63, 1}};
  // The untracked round must come first, because the answer given in the second one stays in
  // tracker_.
  for (const bool isTracked : {false, true}) {
    TestDisk disk(Layout("abcdefg"));
    for (const Fdisk::SectorRegion change : changes) {
      disk.Poke(change.first * 512, Bytes(change.count * 512, 0xAA));
    }
    if (isTracked) {
      tracker_.answers["then"] = changes;
    }
    ASSERT_OK(RestoreOnto(disk, RestoreMode::ChangesOnly));
    EXPECT_EQ(Touched(disk, IoOperation::Write), Chunks{3});
    EXPECT_EQ(Touched(disk, IoOperation::Read), (isTracked ? Chunks{} : Chunks{0, 1, 2, 3, 6}));
  }
}

TEST_F(Restore, ABasePointSparesWhatBothPointsShareButNotWhatBecameZero) {
  const uint32_t base = Store(Layout("abcd..e"));
  const uint32_t otherLayout = Store(
      Layout("abcd..e"), [](TestPartition& partition) { partition.geometry.blocksPerChunk = 16; });
  // This reopens the archive after all three stores, so one reader knows both bases and the newer
  // partition.
  const uint32_t index = Store(Layout("aB.d..e."));
  tracker_.answers["base"] = {{3 * kChunkSectors + 5, 1}, {5 * kChunkSectors, 1}};
  const std::tuple<uint32_t, const char*, Chunks> cases[] = {
      {base, "base", {1, 2, 3, 5, 7}},
      {base, "unknown", {0, 1, 2, 3, 4, 5, 6, 7}},
      {otherLayout, "base", {0, 1, 2, 3, 4, 5, 6, 7}}};
  for (const auto& [baseIndex, id, written] : cases) {
    TestDisk disk(Layout("abcd..eX"));
    // These writes make the target match the changes that the tracker reports.
    disk.Poke(3 * kChunkBytes + 5 * 512, Bytes(512, 1));
    disk.Poke(5 * kChunkBytes, Bytes(512, 1));
    PartitionInformation target = PlacementOn(disk);
    ASSERT_OK(reader_->RestorePartitionChanges(index, baseIndex, id, target, {}, &tracker_));
    EXPECT_EQ(Touched(disk, IoOperation::Write), written);
    EXPECT_TRUE(disk.Content() == Layout("aB.d..e."));
  }
}

TEST_F(Restore, MisuseIsRefusedBeforeAnyWrite) {
  Store(Layout("a"));
  TestDisk disk(kChunkSectors);
  PartitionInformation target = PlacementOn(disk);
  const FSParameters ntfs = {.fsType = FSType::NTFS};
  EXPECT_CODE(reader_->RestorePartitionChanges(1, 0, "", target, ntfs, nullptr),
              ResizerError::Internal);
  EXPECT_CODE(reader_->FixPartitionAfterRestore(1, target, ntfs), ResizerError::Internal);
  // Item 0 is the point, not a partition.
  EXPECT_CODE(reader_->FixPartitionAfterRestore(0, target, {}), ResizerError::InvalidFileSystem);
  target.sectorSize = 4096;
  EXPECT_CODE(reader_->RestorePartition(1, target, {}, RestoreMode::Plain, nullptr),
              ResizerError::Internal);
  // No request of any kind reached the disk, not even a read.
  EXPECT_TRUE(disk.Requests().empty());
}

TEST_F(Restore, StreamsOfOneReaderServeSeveralThreads) {
  const Bytes content = Layout("abcdefgh");
  Store(content);
  // The threads join when this vector is destroyed, which happens before the content that they
  // refer to goes away.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(ReadPartition(*reader_, 1) == content);
      }
    });
  }
}

TEST(ReadSortedChunks, JoinsShortGapsAndRefusesOverlaps) {
  MemoryFile archive(Bytes(300'000));
  std::vector<uint64_t> delivered;
  const auto read = [&](const std::vector<ChunkEntry>& chunks) {
    ReadSortedChunks(chunks, archive, nullptr, [&](const ChunkEntry& chunk, ConstByteSpan) {
      delivered.push_back(chunk.position);
    });
  };
  // The second place starts 65536 bytes after the first one ends, and both share a read; the last
  // lies 65537 bytes further on and needs its own. Within a read, chunks are delivered by
  // position, hence 1, 2, 3 and then 0. Two chunks may share the same stored bytes.
  read({{0, 10, 3}, {0, 10, 1}, {10 + 65536, 10, 2}, {20 + 65536 + 65537, 10, 0}});
  EXPECT_EQ(delivered, (std::vector<uint64_t>{1, 2, 3, 0}));
  EXPECT_EQ(archive.Faults().reads, 2u);
  // A partial overlap is blamed on the archive, while entries out of order are blamed on the
  // caller.
  EXPECT_THROWS_CODE(read({{0, 10, 0}, {9, 10, 1}}), ResizerError::CorruptImage);
  EXPECT_THROWS_CODE(read({{20, 10, 0}, {0, 10, 1}}), ResizerError::Internal);
}

TEST(SnapshotEmulation, IsAReadOnlyWindow) {
  TestDisk disk(RandomBytes(10 * 512));
  PartitionInformation placement = PlacementOn(disk);
  placement.startSector = 4;
  placement.partitionSectors = 3;
  SnapshotEmulation window(placement);
  Bytes sector(512);
  EXPECT_EQ(window.GetLastSector(), 2u);
  // Sector 1 of the window is sector 5 of the disk, because the window starts at 4.
  EXPECT_OK(window.ReadSectors(1, sector));
  EXPECT_EQ(sector, disk.Peek(5 * 512, 512));
  // A read without a buffer succeeds but does not reach the disk, as the request count below
  // confirms.
  EXPECT_OK(window.IoOp(IoOperation::Read, 0, nullptr, 1));
  EXPECT_THROWS_CODE((void)window.WriteSectors(0, sector), ResizerError::Internal);
  EXPECT_EQ(disk.Requests().size(), 1u);

  Fdisk::SectorRegions changed;
  EXPECT_CODE(window.GetChangedSectors("id", {0, 3}, changed),
              Fdisk::DiskError::ChangeTrackingNotSupported);
  Tracker tracker;
  tracker.answers["id"] = {{1, 2}};
  // Given a tracker, the window passes the question on to it; without one it reports that tracking
  // is not supported.
  EXPECT_OK(SnapshotEmulation(disk, &tracker).GetChangedSectors("id", {0, 3}, changed));
  EXPECT_EQ(changed, tracker.answers["id"]);
}

}  // namespace
}  // namespace resizer
