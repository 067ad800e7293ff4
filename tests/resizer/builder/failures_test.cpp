/*
 * Drives commits into failing calls, read errors, cancellation, refused settings and a power cut,
 * then reads the archive back to see which points it holds. The two sweeping tests repeat one
 * commit with the failure placed on call 1, then 2, then 3, until the commit succeeds or its point
 * turns out to be stored anyway. The rounds of a sweep share one archive, so each starts from
 * whatever the failed ones before it left behind. Journal does the same kind of damage to a plain
 * file and its journal, both kept in memory between attempts.
 */
#include "resizer/builder/test_archive.h"

namespace resizer {
namespace {

TEST(FailedCommit, LeavesTheEarlierPointsWhicheverArchiveCallFails) {
  const Bytes first = Chunks("abCD");
  const Bytes second = Chunks("aEFg");
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[3]}) {
    TestArchive archive(form);
    archive.options.space.volumeSizeLimit = 24 * kKiB;
    ASSERT_OK(archive.BackUp(first));
    FaultPlan& faults = *archive.dir.Volume().faults;
    faults.error = FileError::DiskFull;
    std::vector<Bytes> expected = {first};
    // The number of calls in a commit need not be known: once `call` exceeds it nothing fails, the
    // commit succeeds, and `expected` grows to two points, which ends the loop.
    for (uint64_t call = 1; expected.size() == 1; ++call) {
      SCOPED_TRACE(std::string(form.name) + ", call " + std::to_string(call));
      auto builder = archive.Builder();
      // Armed once the builder is open, so the calls that opened it are not counted, and disarmed
      // before the builder goes and the archive is read back.
      faults.FailNth(call, FaultPlan::kWrite | FaultPlan::kRead);
      const Common::Error error = TestArchive::Commit(*builder, second);
      // Call 1 has to fail the commit; a success there would end the loop without one failure
      // having been tried.
      EXPECT_TRUE(error || call > 1);
      faults.Disarm();
      builder.reset();
      if (!error) {
        expected.push_back(second);
      }
      const std::vector<Bytes> contents = archive.Contents();
      // The second of a container's two commit records is a copy.
      if (error && contents.size() == 2 && form.kind == ArchiveKind::Container) {
        expected.push_back(second);
      }
      ASSERT_TRUE(contents == expected);
    }
  }
}

TEST(FailedCommit, ReportsReadErrorsAndCancellationAndIsNotRepeated) {
  TestArchive archive(kArchiveForms[0]);
  ASSERT_OK(archive.BackUp(Chunks("a")));
  for (const ResizerError code : {ResizerError::ReadError, ResizerError::Canceled}) {
    TestDisk disk(RandomBytes(300 * kChunk));
    CancelFlag cancel = false;
    auto builder = archive.Builder();
    // Whichever processors look at the disk, the data is read only by the commit.
    builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    // The request at sector 0 succeeds and, in the Canceled round, raises the flag. Requests
    // further on fail in both rounds, so in that round cancellation has to win over the read
    // error.
    disk.onRequest = [&](const TestDisk::Request& request) {
      cancel = code == ResizerError::Canceled;
      return request.firstSector == 0 ? Common::Error() : MakeError(FileError::Read);
    };
    EXPECT_CODE(builder->CommitBackup(&cancel), code);
    // Without the handler the disk reads normally again, so Internal is the builder's own refusal
    // of a second commit.
    disk.onRequest = nullptr;
    EXPECT_CODE(builder->CommitBackup(), ResizerError::Internal);
    builder.reset();
    EXPECT_CONTENTS(archive, Chunks("a"));
  }
}

TEST(Builder, RefusesWhatItCouldNotStore) {
  TestArchive archive(kArchiveForms[3]);
  ASSERT_OK(archive.BackUp(Chunks("a")));
  {
    const auto builder = archive.Builder();
    // Finding nothing to back up does not use the builder up: AddVolumeGroup is still accepted
    // below.
    EXPECT_CODE(builder->CommitBackup(), ResizerError::NothingToBackup);
    EXPECT_CODE(builder->SetEncryptionParameters({}), ResizerError::Internal);
    // One byte more than a 16-bit length can express.
    const PartitionBootEntry huge = {.data = Bytes(65536)};
    EXPECT_CODE(builder->SetPartitionBootEntries(1, {&huge, 1}), ResizerError::Internal);
    builder->AddVolumeGroup({});
    EXPECT_CODE(builder->SetImageUniqueID({}), ResizerError::Internal);
  }
  archive.options.password.clear();
  // Opening without the password succeeds; the refusal comes with use, as an exception from
  // AddVolumeGroup and as a returned error from CommitBackup.
  const auto locked = archive.Builder();
  EXPECT_THROWS_CODE(locked->AddVolumeGroup({}), ResizerError::Internal);
  EXPECT_EQ(Utf16ToUtf8(locked->CommitBackup().Message()), "Internal error: password required");
}

// The save at dismount, over a parent whose chunks it shares, with the process ending right after
// the save returns: whatever call failed, the save said so and the parent stayed as it was, and a
// save that succeeded is there.
TEST(FailedCommit, ADismountSaveFailsWithoutHarmingItsParent) {
  const Bytes original = Chunks("abCDe");
  Bytes edited = original;
  // One bit changes in chunk 2 and one in chunk 4, counted from zero: the C and the e. The other
  // three chunks equal the parent's.
  edited[2 * kChunk + 5] ^= 1;
  edited[4 * kChunk + 700] ^= 1;
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[3]}) {
    TestArchive archive(form);
    archive.options.space.volumeSizeLimit = 24 * kKiB;
    ASSERT_OK(archive.BackUp(original));
    {
      TestDisk disk(edited);
      TestTracker tracker(original, edited);
      disk.FailNth(1, Fdisk::IoOperation::Read);
      EXPECT_CODE(archive.Save(1, disk, &tracker), ResizerError::ReadError);
      EXPECT_CONTENTS(archive, original);
    }
    MemoryVolume& volume = archive.dir.Volume();
    // Tracking starts after the parent is written, so CutPower can drop only changes made by the
    // saves.
    volume.TrackUnflushedChanges();
    FaultPlan& faults = *volume.faults;
    faults.error = FileError::DiskFull;
    bool saved = false;
    for (uint64_t call = 1; !saved; ++call) {
      SCOPED_TRACE(std::string(form.name) + ", call " + std::to_string(call));
      TestDisk disk(edited);
      TestTracker tracker(original, edited);
      auto builder = archive.Builder();
      faults.FailNth(call, FaultPlan::kAnyChange | FaultPlan::kRead);
      Common::Error error = builder->BackupEditedPartition(1, disk, &tracker);
      if (!error) {
        error = builder->CommitBackup();
      }
      // Nothing that the builder still holds reaches the files.
      faults.FailNth(1, FaultPlan::kAnyCall, /*forever=*/true);
      // The order matters: the power goes while the builder is alive, its destructor then runs
      // with every call failing, and only afterwards may calls succeed again for reading the
      // archive.
      volume.CutPower(PowerCut::DropAll);
      builder.reset();
      faults.Disarm();
      saved = !error;
      const std::vector<Bytes> contents = archive.Contents();
      // A container that made the first of its two commit records durable holds the point.
      const bool durable = error && form.kind == ArchiveKind::Container && contents.size() == 2;
      ASSERT_TRUE(contents == (saved || durable ? std::vector<Bytes>{original, edited}
                                                : std::vector<Bytes>{original}));
      // `saved` is still false here, but another round would start from two points and no longer
      // match what the loop expects.
      if (durable) {
        break;
      }
    }
  }
}

// A plain file keeps what an interrupted backup wrote, which neither kind of archive does.
class Journal : public testing::TestWithParam<bool> {
 protected:
  Journal() {
    options_.password = GetParam() ? u"secret" : u"";
    options_.parameters = {.chunkSize = kChunk, .deduplication = DeduplicationScope::Parent};
  }

  Common::Error BackUp(const char* pattern, bool readFails = false) {
    TestDisk disk(Chunks(pattern));
    const auto builder = OpenBuilder(archive_.Reopen(), options_, journal_.Reopen());
    builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    // Set after the partition is added, so requests made while adding it do not count; 0 lets
    // every request through.
    disk.FailNth(readFails ? 1 : 0);
    return builder->CommitBackup();
  }

  std::unique_ptr<BackupImageReader> Reader() {
    auto reader = OpenImage(archive_.Reopen());
    EXPECT_OK(Crypto::SetPassword(*reader, options_.password));
    return reader;
  }

  BackupOptions options_;
  MemoryFile archive_;
  MemoryFile journal_;
};

TEST_P(Journal, LetsTheNextAttemptKeepTheChunksOfAnInconsistentOne) {
  const Common::Error error = BackUp("ABCDEFGHIJKLMNOP", /*readFails=*/true);
  EXPECT_CODE(error, ResizerError::InconsistentBackup);
  EXPECT_CODE(error.GetSubError(), FileError::Read);
  ASSERT_GT(archive_.Data().size(), 5 * kChunk);
  // Cuts off the tail, so the next attempt can keep only chunks that lie within the first five
  // chunks' length of the file.
  archive_.Data().resize(5 * kChunk);
  ASSERT_OK(BackUp("AbCDEFGHIJKLMNOP"));
  EXPECT_EQ(Reader()->GetImageFirstNameValue(), 13 * kChunk);

  // The journal still names the place at which that point began.
  options_.parameters.readErrorMode = ReadErrorMode::StartWithoutSnapshot;
  EXPECT_CODE(BackUp("abcdefghijklmnop"), ResizerError::InconsistentBackup);
  options_.parameters.readErrorMode = ReadErrorMode::Fail;
  ASSERT_OK(BackUp("abcdefghijklmnop"));
  ASSERT_OK(BackUp("z"));

  const auto reader = Reader();
  // Each successful backup adds two items, the partition being the second: three successes make
  // six items, with partitions at 1, 3 and 5. The two inconsistent attempts added none.
  ASSERT_EQ(reader->GetItemCount(), 6);
  EXPECT_TRUE(ReadPartition(*reader, 1) == Chunks("AbCDEFGHIJKLMNOP"));
  EXPECT_TRUE(ReadPartition(*reader, 3) == Chunks("abcdefghijklmnop"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, Journal, testing::Bool());

}  // namespace
}  // namespace resizer
