#include "file/control.h"
#include "resizer/backup/builder/image_builder.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/builder/test_archive.h"
#include "resizer/maintenance/require.h"
#include "support/archive/new_archive.h"

namespace resizer {
namespace {

constexpr ArchiveForm kContainers[] = {kArchiveForms[2], kArchiveForms[3]};

// The bytes of the archive that take up space in its container.
uint64_t AllocatedBytes(TestArchive& archive) {
  const auto file = OpenArchive(ArchiveKind::Container, archive.dir, TestArchive::kName);
  AllocationMapRequest request;
  request.length = file->Size();
  file->IOCTL(request);
  Require(file->TakeError());
  uint64_t total = 0;
  for (const auto& range : request.map) {
    total += range.length;
  }
  return total;
}

std::vector<std::u16string> PointNames(TestArchive& archive) {
  const auto reader = archive.Reader();
  std::vector<std::u16string> names;
  for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
    if (reader->GetItemType(index) == ImageItemType::PointInTime) {
      names.emplace_back(reader->GetPitName(index));
    }
  }
  return names;
}

// Of every item, and nothing past the last.
template <class Image>
std::vector<std::string> Strids(const Image& image) {
  std::vector<std::string> strids;
  for (std::string strid; !image.IndexToStrid(static_cast<uint32_t>(strids.size()), strid);) {
    strids.push_back(strid);
  }
  return strids;
}

uint32_t ItemCount(BackupImageBuilder& builder) {
  return dynamic_cast<ImageList&>(builder).ItemCount();
}

// Three points of one partition that share their first half. Each has a second half of its own,
// which no other point refers to. Item 2k is point k.
struct ThreePoints {
  explicit ThreePoints(const ArchiveForm& form) : archive(form) {
    const auto builder = archive.Builder();
    for (int point = 0; point < 3; ++point) {
      Require(builder->SetName(names[point]));
      Require(TestArchive::Commit(*builder, contents[point]));
    }
  }

  TestArchive archive;
  const Bytes contents[3] = {Chunks("abcdefghABCDEFGH"), Chunks("abcdefghIJKLMNOP"),
                             Chunks("abcdefghQRSTUVWX")};
  const std::u16string names[3] = {u"first", u"second", u"third"};
};

TEST(RemovePoints, AnyPointGoesWithItsSpaceAndTheOthersReadAsBefore) {
  for (const ArchiveForm& form : kContainers) {
    for (uint32_t removed = 0; removed < 3; ++removed) {
      SCOPED_TRACE(testing::Message() << form.name << ", point " << removed);
      ThreePoints points(form);
      TestArchive& archive = points.archive;
      const uint64_t before = AllocatedBytes(archive);
      std::vector<std::string> strids = Strids(*archive.Reader());
      strids.erase(strids.begin() + 2 * removed, strids.begin() + 2 * removed + 2);
      {
        const auto builder = archive.Builder();
        const uint32_t index[] = {2 * removed, 2 * removed};
        WarningLog log;
        ASSERT_OK(builder->RemovePoints(index, &log));
        EXPECT_TRUE(log.warnings.empty());
        EXPECT_EQ(ItemCount(*builder), 4);
        // The others keep their string ids, in the builder as in the reader.
        EXPECT_EQ(Strids(*builder), strids);
      }
      EXPECT_EQ(Strids(*archive.Reader()), strids);
      std::vector<Bytes> expected;
      std::vector<std::u16string> names;
      for (uint32_t point = 0; point < 3; ++point) {
        if (point != removed) {
          expected.push_back(points.contents[point]);
          names.push_back(points.names[point]);
        }
      }
      EXPECT_TRUE(archive.Contents() == expected);
      EXPECT_EQ(PointNames(archive), names);
      EXPECT_LT(AllocatedBytes(archive), before - 6 * kChunk);

      // What remains is a sound image: it takes another point and loses a second one.
      const Bytes next = Chunks("abcdefghZYXWVUTS");
      ASSERT_OK(archive.BackUp(next));
      const uint32_t first[] = {0};
      ASSERT_OK(archive.Builder()->RemovePoints(first, nullptr));
      expected.erase(expected.begin());
      expected.push_back(next);
      EXPECT_TRUE(archive.Contents() == expected);
    }
  }
}

// A request that names no point, or would leave none, is the caller's to mend.
TEST(RemovePoints, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<uint32_t> indices;
    Common::ErrorCode code;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"every point", {4, 0, 2}, FileError::InvalidUsage},
      {"a partition", {0, 1}, FileError::InvalidUsage},
      {"past the end", {6}, FileError::NotFound},
  };
  ThreePoints points(kContainers[1]);
  TestArchive& archive = points.archive;
  const uint64_t size = AllocatedBytes(archive);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto builder = archive.Builder();
    EXPECT_CODE(builder->RemovePoints(test.indices, nullptr), test.code);
    EXPECT_EQ(ItemCount(*builder), 6);
    EXPECT_EQ(AllocatedBytes(archive), size);
  }
  EXPECT_CONTENTS(archive, points.contents[0], points.contents[1], points.contents[2]);

  archive.options.password.clear();
  const uint32_t first[] = {0};
  EXPECT_EQ(archive.Builder()->RemovePoints(first, nullptr).Message(),
            u"Internal error: password required");
  EXPECT_EQ(archive.Builder()->ForceSparse().Message(), u"Internal error: password required");
}

TEST(RemovePoints, AFailedWriteKeepsEveryPointInTheArchiveAndInTheBuilder) {
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    ThreePoints points(kContainers[0]);
    TestArchive& archive = points.archive;
    const auto builder = archive.Builder();
    archive.dir.Volume().faults->FailNth(nth, FaultPlan::kWrite | FaultPlan::kFlush);
    const uint32_t last[] = {4};
    EXPECT_TRUE(builder->RemovePoints(last, nullptr));
    archive.dir.Volume().faults->Disarm();
    EXPECT_EQ(ItemCount(*builder), 6);
    EXPECT_CONTENTS(archive, points.contents[0], points.contents[1], points.contents[2]);
  }
}

TEST(ForceSparse, FreesWhatARemovalLeftAndKeepsEveryLiveByte) {
  for (const ArchiveForm& form : kContainers) {
    SCOPED_TRACE(form.name);
    ThreePoints points(form);
    TestArchive& archive = points.archive;
    // Never worth it, so the removal frees nothing.
    archive.options.parameters.releaseThreshold = 100;
    const uint32_t middle[] = {2};
    ASSERT_OK(archive.Builder()->RemovePoints(middle, nullptr));
    const uint64_t kept = AllocatedBytes(archive);

    ASSERT_OK(archive.Builder()->ForceSparse());
    EXPECT_LT(AllocatedBytes(archive), kept - 6 * kChunk);
    EXPECT_CONTENTS(archive, points.contents[0], points.contents[2]);

    // Nothing more to free; the image still takes changes.
    const uint64_t freed = AllocatedBytes(archive);
    ASSERT_OK(archive.Builder()->ForceSparse());
    EXPECT_EQ(AllocatedBytes(archive), freed);
    const uint32_t first[] = {0};
    archive.options.parameters.releaseThreshold = 0;
    ASSERT_OK(archive.Builder()->RemovePoints(first, nullptr));
    EXPECT_CONTENTS(archive, points.contents[2]);
    EXPECT_EQ(PointNames(archive), std::vector<std::u16string>{u"third"});
  }
}

// The archive remembers the list of the last clean-up; freeing it later must not stop removals.
TEST(ForceSparse, AFreedListOfAnEarlierCleanUpBlocksNoRemoval) {
  for (const ArchiveForm& form : kContainers) {
    SCOPED_TRACE(form.name);
    ThreePoints points(form);
    TestArchive& archive = points.archive;
    const uint32_t third[] = {4};
    ASSERT_OK(archive.Builder()->RemovePoints(third, nullptr));
    const Bytes fourth = Chunks("abcdefghZYXWVUTS");
    const Bytes fifth = Chunks("abcdefghRQPONMLK");
    ASSERT_OK(archive.BackUp(fourth));
    ASSERT_OK(archive.BackUp(fifth));
    // The remembered list lies between the third and the fourth point's own chunks, which go with
    // it.
    archive.options.parameters.releaseThreshold = 100;
    const uint32_t fourthPoint[] = {4};
    ASSERT_OK(archive.Builder()->RemovePoints(fourthPoint, nullptr));
    ASSERT_OK(archive.Builder()->ForceSparse());
    EXPECT_CONTENTS(archive, points.contents[0], points.contents[1], fifth);

    archive.options.parameters.releaseThreshold = 10;
    const uint64_t before = AllocatedBytes(archive);
    const uint32_t first[] = {0};
    ASSERT_OK(archive.Builder()->RemovePoints(first, nullptr));
    EXPECT_CONTENTS(archive, points.contents[1], fifth);
    EXPECT_LT(AllocatedBytes(archive), before - 6 * kChunk);
  }
}

// A volume set cannot give space back: the removal warns of it, and ForceSparse fails with it.
TEST(RemovePoints, AVolumeSetKeepsItsSpaceAndSaysSo) {
  TestArchive archive(kArchiveForms[0]);
  const Bytes contents[] = {Chunks("abcdefghABCDEFGH"), Chunks("abcdefghIJKLMNOP"),
                            Chunks("abcdefghQRSTUVWX")};
  for (const Bytes& content : contents) {
    ASSERT_OK(archive.BackUp(content));
  }
  const uint32_t middle[] = {2};
  WarningLog log;
  ASSERT_OK(archive.Builder()->RemovePoints(middle, &log));
  ASSERT_EQ(log.warnings.size(), 1);
  EXPECT_CODE(log.warnings[0], FileError::Write);
  EXPECT_CODE(archive.Builder()->ForceSparse(), FileError::Write);
  EXPECT_CONTENTS(archive, contents[0], contents[2]);
}

// An edit of an edit shares the partitions that it left alone with the first edit. When both go,
// the volume may hold either one, restored onto it, so no copy of a volume that either of them
// changed keeps the file digests that would vouch for the volume's files.
TEST(RemovePoints, EditsThatLeaveTogetherTakeTheFileDigestsOfEveryVolumeThatOneOfThemChanged) {
  TestArchive archive;
  TestDisk disks[] = {TestDisk(Chunks("ab")), TestDisk(Chunks("cde")), TestDisk(Chunks("fghi"))};
  {
    const auto builder = archive.Builder();
    for (TestDisk& disk : disks) {
      builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    }
    ASSERT_OK(builder->CommitBackup());
  }
  // The edit of the first partition is the point at item 4, the edit of its second the one at 8.
  TestDisk first(Chunks("aB"));
  TestTracker firstTracker(disks[0].Content(), first.Content());
  ASSERT_OK(archive.Save(1, first, &firstTracker));
  TestDisk second(Chunks("cDe"));
  TestTracker secondTracker(disks[1].Content(), second.Content());
  ASSERT_OK(archive.Save(6, second, &secondTracker));

  const auto builder = archive.Builder();
  auto& list = dynamic_cast<ImageList&>(*builder);
  // The digests list stands in for the file-hash area, which a volume without a file system lacks.
  for (uint32_t index = 1; index <= 3; ++index) {
    PartitionItem& copy = *list.Find<PartitionItem>(index);
    copy.regions.fileHashes = copy.regions.digests;
  }
  ASSERT_OK(builder->RemovePoints(std::vector<uint32_t>{4, 8}));
  EXPECT_CONTENTS(archive, Chunks("ab"), Chunks("cde"), Chunks("fghi"));
  const auto reader = archive.Reader();
  for (uint32_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    PartitionInformation record;
    PartitionImageParameters stored;
    ASSERT_OK(reader->GetPartitionImageParameters(index, record, stored));
    EXPECT_EQ(stored.regions.fileHashes.Empty(), index != 3);
  }
}

// A copy of an edited volume is one wherever its partition lay: the edit, restored onto the
// volume in a moved partition, would be as unseen as in the one that it was saved from.
TEST(RemovePoints, AnEditThatLeavesTakesTheFileDigestsOfItsVolumeInAMovedPartition) {
  TestArchive archive;
  TestDisk disk(Chunks("abc"));
  Require(archive.BackUp(disk.Content()));
  TestDisk edited(Chunks("aBc"));
  TestTracker tracker(disk.Content(), edited.Content());
  Require(archive.Save(1, edited, &tracker));
  // At items 5 and 7, copies of the volume; at 9, another volume.
  TestDisk other(Chunks("abcd"));
  for (const auto& [copy, start] :
       {std::pair(&disk, 2048), std::pair(&disk, 0), std::pair(&other, 0)}) {
    PartitionInformation record = DescribeVolume(*copy);
    record.startSector = start;
    const auto builder = archive.Builder();
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(*copy, nullptr), record, {},
                          false);
    Require(builder->CommitBackup());
  }

  const auto builder = archive.Builder();
  auto& list = dynamic_cast<ImageList&>(*builder);
  // The digests list stands in for the file-hash area, which a volume without a file system lacks.
  for (const uint32_t index : {1, 5, 7, 9}) {
    PartitionItem& copy = *list.Find<PartitionItem>(index);
    copy.regions.fileHashes = copy.regions.digests;
  }
  ASSERT_OK(builder->RemovePoints(std::vector<uint32_t>{2}));
  const auto reader = archive.Reader();
  for (const uint32_t index : {1, 3, 5, 7}) {
    SCOPED_TRACE(index);
    PartitionInformation record;
    PartitionImageParameters stored;
    ASSERT_OK(reader->GetPartitionImageParameters(index, record, stored));
    EXPECT_EQ(stored.regions.fileHashes.Empty(), index != 7);
  }
}

}  // namespace
}  // namespace resizer
