/*
 * Checks what a later point reads from the disk and what it stores, given what the archive, a
 * change tracker or a hash storage already knows. Contents are written as patterns in which equal
 * letters are equal chunks and 0 is a chunk of zeros, so the expected costs can be counted from
 * the strings. Tests typically back up a parent, save a changed version, then compare sectors read
 * or bytes passed with that count and read the points back. EagerSnapshot instead logs the calls
 * it receives, which exposes the order in which several volumes are read.
 */
#include "resizer/backup/builder/hash_tables.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/builder/test_archive.h"

namespace resizer {
namespace {

constexpr uint64_t kChunkSectors = kChunk / 512;

uint64_t SectorsRead(const TestDisk& disk) {
  return disk.CountSectors(Fdisk::IoOperation::Read);
}

TEST(EditedPartition, IsSavedOverEveryKindOfParent) {
  const Bytes original = Chunks("abC00dEf");
  Bytes edited = original;
  // Touches chunk 1, the b, and chunk 3, the first 0, which stops being a chunk of zeros. With
  // both a tracker and the parent's digests only these two need reading; lacking either, all eight
  // are read.
  edited[kChunk + 700] ^= 1;
  edited[3 * kChunk] = 1;
  const struct {
    const char* name;
    BackupImageBuilder::Parameters parent;
    BackupImageBuilder::Parameters save;
    uint64_t chunksRead = 2;
  } cases[] = {
      {"defaults", {}, {}},
      {"uncompressed parent", {.compression = compression::kStored}, {}},
      {"uncompressed save", {}, {.compression = compression::kStored}},
      {"deduplicating save", {}, {.deduplication = DeduplicationScope::AllPoints}},
      {"parent without digests", {.pointKind = PointKind::Full}, {}, 8},
      {"no change tracking", {}, {.changeTracking = false}, 8},
  };
  for (const auto& test : cases) {
    for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[3]}) {
      SCOPED_TRACE(std::string(test.name) + " in " + form.name);
      TestArchive archive(form);
      archive.options.parameters = test.parent;
      // Assigning a case's parameters replaces the whole struct, so the chunk size has to be set
      // again after each assignment.
      archive.options.parameters.chunkSize = kChunk;
      ASSERT_OK(archive.BackUp(original));
      archive.options.parameters = test.save;
      archive.options.parameters.chunkSize = kChunk;
      TestDisk disk(edited);
      TestTracker tracker(original, edited);
      ASSERT_OK(archive.Save(1, disk, &tracker));
      EXPECT_CONTENTS(archive, original, edited);
      EXPECT_EQ(SectorsRead(disk), test.chunksRead * kChunkSectors);
      EXPECT_EQ(archive.Reader()->GetLastPitKind(), PointKind::Edited);
    }
  }
}

TEST(EditedPartition, SharesTheRestOfItsPointAndRefusesMisuse) {
  TestArchive archive;
  // The three disks become items 1 to 3 of the first point, after its item 0; the point of "z"
  // follows as items 4 and 5. The indexes below rely on this numbering.
  TestDisk disks[] = {TestDisk(Chunks("ab")), TestDisk(Chunks("cde")), TestDisk(Chunks("fghi"))};
  {
    const auto builder = archive.Builder();
    for (TestDisk& disk : disks) {
      builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, &disk == &disks[1]);
    }
    ASSERT_OK(builder->CommitBackup());
    ASSERT_OK(TestArchive::Commit(*builder, Chunks("z")));
  }
  TestDisk edited(Chunks("fgHi"));
  TestTracker tracker(disks[2].Content(), edited.Content());
  TestTracker untouched;
  // The first commit read this disk; forgetting those requests lets the check at the end show that
  // the save read nothing from it.
  disks[0].ClearRequests();

  const auto builder = archive.Builder();
  const auto refusal = [&](uint32_t index) {
    return Utf16ToUtf8(builder->BackupEditedPartition(index, edited, &tracker).Message());
  };
  EXPECT_CODE(builder->BackupEditedPartition(0, edited, &tracker), FileError::InvalidUsage);
  EXPECT_CODE(builder->BackupEditedPartition(1000, edited, &tracker), FileError::NotFound);
  // Item 2 is never passed to the builder, yet the new point contains it: "cde" is shared from the
  // old point.
  ASSERT_OK(builder->BackupEditedPartition(3, edited, &tracker));
  ASSERT_OK(builder->BackupEditedPartition(1, disks[0], &untouched));
  EXPECT_EQ(refusal(3), "Internal error: item is already selected for backup");
  EXPECT_EQ(refusal(5), "Internal error: partition belong to different PIT");
  EXPECT_THROWS_CODE(builder->AddVolumeGroup({}), ResizerError::Internal);
  ASSERT_OK(builder->CommitBackup());
  EXPECT_EQ(refusal(3),
            "Internal error: impossible to mix edited partition backup with regular backup");

  EXPECT_CONTENTS(archive, Chunks("ab"), Chunks("cde"), Chunks("fghi"), Chunks("z"), Chunks("ab"),
                  Chunks("cde"), Chunks("fgHi"));
  EXPECT_EQ(SectorsRead(disks[0]), 0);
  // Of the three partitions in the new point only the H is new data.
  EXPECT_EQ(archive.BytesPassed(), kChunk);
}

TEST(ChangeTracking, SparesTheReadingOfWhatWasNeverWrittenOrHasNotChanged) {
  TestArchive archive;
  // EXPECT_OK is used because an ASSERT macro returns without a value, which a function returning
  // a count cannot do. The division rounds down, so reads adding up to less than a chunk do not
  // show in the result.
  const auto backUp = [&](const Bytes& before, const Bytes& now) {
    TestDisk disk(now);
    TestTracker tracker(before, now);
    tracker.id = "state";
    const auto builder = archive.Builder();
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, &tracker),
                          DescribeVolume(disk), {}, false);
    EXPECT_OK(builder->CommitBackup());
    return SectorsRead(disk) / kChunkSectors;
  };
  // Even without a parent, only the a and the b are read. In the next backup chunk 2 turns from 0
  // to c and chunk 3 from b to 0: two reads again, while the unchanged a is skipped.
  EXPECT_EQ(backUp(Chunks("000000"), Chunks("a00b00")), 2);
  EXPECT_EQ(backUp(Chunks("a00b00"), Chunks("a0c000")), 2);
  EXPECT_CONTENTS(archive, Chunks("a00b00"), Chunks("a0c000"));
}

TEST(Deduplication, LooksAsFarAsItsScopeReaches) {
  using enum DeduplicationScope;
  // Partitions of different sizes are no parents of one another.
  const char* const earlier[] = {"a", "bb", "ccc"};
  const struct {
    DeduplicationScope scope;
    uint64_t stored;
  } cases[] = {{None, 6},
               {Parent, 4},
               {LastPointOfEachMachine, 1},
               {FirstAndLastPointOfEachMachine, 1},
               {AllPoints, 1}};
  for (const auto& [scope, stored] : cases) {
    TestArchive archive;
    for (const char* pattern : earlier) {
      ASSERT_OK(archive.BackUp(Chunks(pattern)));
    }
    archive.options.parameters.deduplication = scope;
    ASSERT_OK(archive.BackUp(Chunks("dcb0dad")));
    EXPECT_EQ(archive.BytesPassed(), stored * kChunk) << static_cast<int>(scope);
    EXPECT_TRUE(archive.Contents().back() == Chunks("dcb0dad"));
  }
}

// Every sector differs from the others by the number at its start. Callers count from 1, since a
// sector numbered 0 would be all zeros.
Bytes NumberedSectors(uint32_t first, uint32_t count) {
  Bytes content(size_t{count} * 512);
  for (uint32_t i = 0; i < count; ++i) {
    CopyBytes(ByteSpan(content).subspan(size_t{i} * 512), AsBytes(first + i));
  }
  return content;
}

TEST(Deduplication, ABloomFilterStandsInForTooManyDigests) {
  // One digest more than the tables may hold; with chunks of 512 bytes each sector has a digest of
  // its own.
  constexpr uint32_t kMany = HashTables::kMaxDigestsInTables + 1;
  TestArchive archive(kArchiveForms[3]);
  archive.options.parameters = {.compression = compression::kStored,
                                .chunkSize = 512,
                                .deduplication = DeduplicationScope::AllPoints};
  ASSERT_OK(archive.BackUp(NumberedSectors(1, kMany)));

  // Of 3000 new digests the filter takes some 50 for known; those are read a second time.
  const Bytes overlapping = NumberedSectors(kMany - 1000, 4001);
  TestDisk disk(overlapping);
  const auto builder = archive.Builder();
  builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
  ASSERT_OK(builder->CommitBackup());
  EXPECT_EQ(archive.BytesPassed(), 3000 * 512);
  EXPECT_GT(SectorsRead(disk), 4001 + 10);
  EXPECT_LT(SectorsRead(disk), 4001 + 150);

  // Ends at kMany + 3000 as well, so the same builder must also recognize the 3000 sectors it has
  // just stored.
  const Bytes known = NumberedSectors(kMany - 5000, 8001);
  ASSERT_OK(TestArchive::Commit(*builder, known));
  EXPECT_EQ(archive.BytesPassed(), 0);
  const auto reader = archive.Reader();
  EXPECT_TRUE(ReadPartition(*reader, 3) == overlapping);
  EXPECT_TRUE(ReadPartition(*reader, 5) == known);
}

TEST(HashStorage, TakesBlocksOrWholeChunksAndIsNeededByTheirDescendants) {
  for (const bool whole : {false, true}) {
    TestHashStorage storage;
    TestArchive archive;
    archive.storage = &storage;
    archive.options.parameters.wholeChunkDeduplication = whole;
    ASSERT_OK(archive.BackUp(Chunks("AB0A")));
    ASSERT_OK(archive.BackUp(Chunks("ABCA")));
    EXPECT_CONTENTS(archive, Chunks("AB0A"), Chunks("ABCA"));
    // The zeros and the repeated A add nothing, which leaves A, B and C: three entries as whole
    // chunks, or twelve as four blocks each.
    EXPECT_EQ(storage.data.size(), whole ? 3 : 12);
    EXPECT_EQ(storage.flushes, 2);
    EXPECT_LT(archive.Reader()->GetItemListPosition(), kChunk / 4);
    archive.storage = nullptr;
    // The new partition is as large as the last one and so descends from it, which needs the
    // storage that is now gone.
    EXPECT_CODE(archive.BackUp(Chunks("ABCD")), ResizerError::DedupInvalid);
  }
}

TEST(HashStorage, IsNotReferredToByAPlainPartition) {
  TestHashStorage storage;
  TestArchive archive;
  archive.storage = &storage;
  archive.options.parameters.wholeChunkDeduplication = true;
  archive.options.parameters.deduplication = DeduplicationScope::AllPoints;
  ASSERT_OK(archive.BackUp(Chunks("ab")));
  archive.storage = nullptr;
  // Three chunks against two make this no descendant of "ab". It has to store a and b itself,
  // although the scope reaches the point that has them in the storage.
  ASSERT_OK(archive.BackUp(Chunks("bac")));
  EXPECT_TRUE(ReadPartition(*archive.Reader(), 3) == Chunks("bac"));
}

// Logs its stages, and asks for the sectors of `requests` before the others.
class EagerSnapshot final : public Fdisk::SnapshotVolume {
 public:
  EagerSnapshot(const Bytes& content, std::string name, std::string& log)
      : SnapshotVolume(512, content.size() / 512 - 1), disk(content), name_(name), log_(log) {}

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t first, void* buffer,
                     uint32_t count) override {
    // Only the chunk in which a request starts is logged, so one entry may stand for several
    // chunks.
    log_ += name_ + std::to_string(first / kChunkSectors) + " ";
    return disk.IoOp(operation, first, buffer, count);
  }
  Common::Error ControlRequests(uint32_t flags) override {
    log_ += name_ + ":" + Utf16ToUtf8(FormatHex(flags)) + " ";
    return {};
  }
  Common::Error GetPendingRequest(PendingRequest& request) override {
    // With no requests left, `request` stays untouched and success is still returned.
    if (!requests.empty()) {
      request = requests.front();
      requests.erase(requests.begin());
    }
    return {};
  }
  Common::Error SetRequestBitmap(const RequestBitmap&) override { return {}; }
  bool DeliversRequests() override { return true; }
  uint32_t GetPreferredSectorsPerBlock() override { return 1; }
  Common::Error GetOpenFiles(std::span<const uint64_t>&) override { return {}; }
  bool BelongsWith(const SnapshotVolume&) override { return name_ != "c"; }
  uintptr_t GetSnapshotHandle() override { return 0; }
  bool SupportsExt2Bitmap() override { return false; }
  std::string GetChangeId() override { return {}; }

  TestDisk disk;
  std::vector<PendingRequest> requests;

 private:
  const std::string name_;
  std::string& log_;
};

TEST(Snapshots, OfOneSetAreReadTogetherInTheOrderThatTheyAskFor) {
  TestArchive archive;
  archive.options.parameters.groupVolumeSets = true;
  const auto builder = archive.Builder();
  std::string log;
  const auto add = [&](const char* name, const char* pattern) -> EagerSnapshot& {
    auto volume = std::make_unique<EagerSnapshot>(Chunks(pattern), name, log);
    // Taken before the move: arguments may be evaluated in any order, so `volume` could already be
    // empty when DescribeVolume runs. The reference stays good while the builder keeps the volume.
    EagerSnapshot& added = *volume;
    builder->AddPartition(1, std::move(volume), DescribeVolume(added.disk), {}, false);
    return added;
  };
  EagerSnapshot& a = add("a", "abcd");
  add("c", "x");
  EagerSnapshot& b = add("b", "efg");
  // Volume a asks for a sector inside its chunk 2, then for the start of b. The log therefore has
  // a2 and b0 first, and the rest follows in disk order, a0 covering chunk 1 too. Volume c belongs
  // to no set with them and is read afterwards, although it was added before b.
  a.requests = {{&a, 2 * kChunkSectors + 5}, {&b, 0}};
  ASSERT_OK(builder->CommitBackup());
  EXPECT_EQ(log,
            "a:0x4012 a:0x40 b:0x40 a2 b0 a0 a3 a:0x800 b1 b:0x800 "
            "c:0x4012 c:0x40 c0 c:0x800 a:0x1000 c:0x1000 b:0x1000 ");
  EXPECT_CONTENTS(archive, Chunks("abcd"), Chunks("x"), Chunks("efg"));
}

}  // namespace
}  // namespace resizer
