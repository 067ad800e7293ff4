/*
 * Stores generated data in archives held in memory and compares what a reader gives back, byte for
 * byte or by error code. TestArchive opens a fresh builder or reader on the same directory for
 * each use, so a result can only come from what a commit wrote there. The list puts each point's
 * item before the items that the point holds, and the item numbers in the checks rest on that
 * order. Two tests at the end work on a bare item list and on chunk layouts, with no archive at
 * all.
 */
#include <algorithm>

#include "resizer/backup/builder/chunk_layout.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/builder/test_archive.h"
#include "support/disk/test_snapshot.h"

namespace resizer {
namespace {

TEST(Builder, EveryArchiveFormTakesFullAndIncrementalPoints) {
  Bytes first = Chunks("abC00dE");
  // The tail of 1,536 bytes makes the content end in a partial chunk, so its handling is tested in
  // every form too.
  first.resize(first.size() + 3 * 512, 7);
  Bytes second = first;
  // Changes one byte of chunk 1 only, so the second point has a single chunk to store.
  second[kChunk + 1] ^= 1;
  Bytes third = second;
  FillBytes(ByteSpan(third).first(kChunk), 0);
  for (const ArchiveForm& form : kArchiveForms) {
    SCOPED_TRACE(form.name);
    TestArchive archive(form);
    archive.options.space.volumeSizeLimit = 40 * kKiB;
    archive.options.parameters.alignment = 512;
    ASSERT_OK(archive.BackUp(first));
    // Seven chunks and the tail go in, but the two chunks of zeros are not counted: 5 * 16 KiB +
    // 1,536 bytes.
    EXPECT_EQ(archive.BytesPassed(), 5 * kChunk + 3 * 512);
    {
      const auto builder = archive.Builder();
      // One builder commits both points, so the second commit has to build on a point that the
      // same builder has just written.
      ASSERT_OK(TestArchive::Commit(*builder, second));
      ASSERT_OK(TestArchive::Commit(*builder, third));
    }
    EXPECT_CONTENTS(archive, first, second, third);
    // Each point takes two items, itself and its partition, so item 2 is the second point. It
    // passed one chunk, while its other number is the full size of the content.
    EXPECT_EQ(archive.Reader()->GetPitFirstNameValue(2), kChunk);
    EXPECT_EQ(archive.Reader()->GetPitLastNameValue(2), second.size());
  }
}

// A file system that could not be read goes sector by sector, and neither the cluster size that
// its record holds nor the block size that the volume prefers need divide the partition, nor be
// smaller than it.
TEST(Builder, APartitionStoredSectorBySectorKeepsItsLastSectors) {
  struct Shape {
    uint64_t sectors;
    uint32_t cluster;
    uint32_t preferred;
  };
  // 100 sectors in clusters of 8 leave 4 over, a cluster of 251 is larger than its 96 sectors, and
  // a preferred 3 divides 96 but is no multiple of the cluster of 8. The pairs 24 with 8 and 64
  // with 8 divide evenly, as a control.
  const Shape shapes[] = {{100, 8, 0}, {96, 251, 0}, {7, 4, 0},  {24, 8, 0},
                          {100, 1, 8}, {6, 1, 16},   {96, 8, 3}, {64, 1, 8}};
  for (const auto& [sectors, cluster, preferred] : shapes) {
    SCOPED_TRACE(testing::Message() << sectors << " " << cluster << " " << preferred);
    TestArchive archive;
    // Random content keeps a lost last sector from passing as one of zeros.
    const Bytes content = RandomBytes(sectors * 512, sectors);
    TestDisk disk(content);
    PartitionInformation record = DescribeVolume(disk);
    // The failed status is what sends the partition down the sector-by-sector road; the two block
    // sizes are then varied under it.
    record.status = CorruptImage();
    record.sectorsPerBlock = cluster;
    auto volume = std::make_unique<TestSnapshot>(disk);
    volume->preferredSectorsPerBlock = preferred;
    {
      const auto builder = archive.Builder();
      builder->AddPartition(1, std::move(volume), record, {}, false);
      ASSERT_OK(builder->CommitBackup());
    }
    EXPECT_EQ(ReadPartition(*archive.Reader(), 1), content);
  }
}

// Every sector of such a partition is stored, in blocks that divide it. Its size as the list
// states it (8,256 sectors, stored as the record 18, 0x00, 0x02, 0x40, 0x20) has no checksum. The
// point's count of the sectors it read, in blocks of 8 sectors here, sees a size that moved by a
// whole block or more, which would serve zeros that were never stored or leave out stored ones.
// One that grew by less than a block reads zeros past what was stored, as a point whose volume
// preferred a block that does not divide its partition reads past its last whole block: a plain
// archive cannot tell the two apart.
TEST(Builder, APartitionStoredSectorBySectorWhoseSizeMovesByABlockIsCorrupt) {
  const Bytes content = RandomBytes(8256 * 512, 8256);
  // Only the two plain forms, since the record is searched for as clear bytes in the stored file.
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[2]}) {
    for (const uint32_t chunkSize : {16 * kKiB, 256 * kKiB}) {
      TestArchive sound(form);
      sound.options.parameters.chunkSize = chunkSize;
      ASSERT_OK(sound.BackUp(content));
      ASSERT_EQ(ReadPartition(*sound.Reader(), 1), content);
      ASSERT_OK(sound.Reader()->CheckArchive(nullptr, nullptr));
      for (const uint8_t flip : {0x01, 0x02, 0x04, 0x08, 0x40}) {
        const uint64_t sectors = 8256 ^ flip;
        SCOPED_TRACE(testing::Message() << form.name << ", chunks of " << chunkSize / kKiB
                                        << " KiB, 8,256 sectors to " << sectors);
        TestArchive archive(form);
        archive.options = sound.options;
        for (const auto& [name, file] : sound.dir.Volume().files) {
          // Each file gets a content object of its own. Sharing the pointer would carry the flip
          // into the sound archive, from which the next round copies.
          archive.dir.Volume().files[name] = std::make_shared<MemoryContent>(file->bytes);
        }
        ByteSpan last = std::prev(archive.dir.Volume().files.end())->second->bytes;
        const auto found = std::ranges::find_end(last, Bytes{18, 0x00, 0x02, 0x40, 0x20});
        ASSERT_FALSE(found.empty());
        // Byte 3 of the record is the low byte of the size: 8,256 is 0x2040, so flipping 0x08
        // gives 8,264 and flipping 0x40 gives 8,192.
        found[3] ^= flip;
        // Whole blocks decide: 8,257, 8,258 and 8,260 still hold 1,032 blocks of 8, as 8,256 does,
        // and read on as zeros. 8,264 holds 1,033 and 8,192 holds 1,024, and both are refused.
        if (sectors / 8 != 8256 / 8) {
          EXPECT_THROWS_CODE(ReadPartition(*archive.Reader(), 1), ResizerError::CorruptImage);
          EXPECT_CODE(archive.Reader()->CheckArchive(nullptr, nullptr), ResizerError::CorruptImage);
          continue;
        }
        Bytes grown = content;
        grown.resize(sectors * 512, 0);
        EXPECT_EQ(ReadPartition(*archive.Reader(), 1), grown);
        EXPECT_OK(archive.Reader()->CheckArchive(nullptr, nullptr));
      }
    }
  }
}

TEST(Builder, StoresDisksFilesAndDescriptions) {
  constexpr uint64_t kHigh = uint64_t{1} << 32;
  TestDisk disk(kHigh + 100);
  disk.Poke(0, CompressibleBytes(200 * 512));
  disk.Poke((kHigh - 2) * 512, RandomBytes(4 * 512));
  // Out of order, overlapping, adjacent and empty on purpose. Merged, they cover sectors 0 to 99
  // and four sectors on both sides of sector 2^32, where a 32-bit sector number would wrap.
  const Fdisk::SectorRegion ranges[] = {{kHigh - 2, 4}, {5, 10}, {150, 0}, {0, 10}, {15, 85}};
  const HardDiskDescription description = {.lastSector = disk.GetLastSector(), .sectorSize = 512};
  const std::vector<PartitionBootEntry> boot = {{u"loader", u"path", {1, 2, 3}}};
  const Bytes files[] = {Chunks("aB"), {}, CompressibleBytes(kChunk + 1)};
  TestDisk zeros(64);

  TestArchive archive(kArchiveForms[1]);
  archive.options.parameters.compression = compression::kStored;
  const auto builder = archive.Builder();
  ASSERT_OK(builder->SetImageUniqueID({1}));
  ASSERT_OK(builder->SetImageChangesId({2}));
  ASSERT_OK(builder->SetName(u"Monday"));
  ASSERT_OK(builder->SetMetaInformation("<notes/>"));
  ASSERT_OK(builder->SetPartitionBootEntries(9, boot));
  builder->AddHardDisk(1, disk, description, ranges);
  builder->AddHardDisk(2, disk, description, {});
  builder->AddPartitionFromDisk(9, DescribeVolume(zeros), {}, false);
  for (const Bytes& file : files) {
    builder->AddExtraFile({u"file"}, std::make_unique<MemoryFile>(file));
  }
  builder->AddVolumeGroup({.members = {1, 2}, .scheme = partition_scheme::kLdm});
  ASSERT_OK(builder->CommitBackup());
  EXPECT_NE(builder->GetImageUniqueID(), ImageId{1});

  const auto reader = archive.Reader();
  // The point is item 0, the disks are 1 and 2, the partition is 3, the files are 4 to 6 and the
  // volume group is 7. The indices below follow from this order of the calls.
  ASSERT_EQ(reader->GetItemCount(), 8);
  EXPECT_EQ(*reader->GetPitId(0), ImageId{1});
  EXPECT_EQ(*reader->GetPitSecondaryId(0), ImageId{2});
  EXPECT_TRUE(reader->GetPitName(0) == u"Monday");
  std::string text;
  EXPECT_OK(reader->GetMetaInformation(0, text));
  EXPECT_EQ(text, "<notes/>");

  TestDisk copy(kHigh + 100);
  ASSERT_OK(reader->CopyHardDisk(1, copy, nullptr, nullptr, nullptr));
  // 100 + 4 sectors: overlaps are written once, and sectors 100 to 199, which hold data outside
  // the ranges, are not written.
  EXPECT_EQ(copy.CountSectors(Fdisk::IoOperation::Write), 104);
  EXPECT_EQ(copy.Peek(0, 100 * 512), disk.Peek(0, 100 * 512));
  EXPECT_EQ(copy.Peek((kHigh - 2) * 512, 4 * 512), RandomBytes(4 * 512));
  EXPECT_CONTENTS(archive, zeros.Content());
  std::vector<PartitionBootEntry> storedBoot;
  EXPECT_OK(reader->GetPartitionBootEntries(3, storedBoot));
  EXPECT_TRUE(storedBoot == boot);
  EXPECT_EQ(ReadWholeFile(*reader->OpenExtraFile(4)), files[0]);
  EXPECT_EQ(ReadWholeFile(*reader->OpenExtraFile(6)), files[2]);

  TestArchive other;
  // Item 1 is a hard disk and not a point, which is another error than an index past the end of
  // the list.
  EXPECT_CODE(other.Builder()->DuplicatePointInTime(*reader, 1), FileError::InvalidUsage);
  EXPECT_CODE(other.Builder()->DuplicatePointInTime(*reader, 1000), FileError::NotFound);
  const auto duplicate = other.Builder();
  ASSERT_OK(duplicate->DuplicatePointInTime(*reader, 0));
  ASSERT_OK(duplicate->CommitBackup());
  EXPECT_EQ(*other.Reader()->GetPitId(0), ImageId{1});
  EXPECT_EQ(*other.Reader()->GetPitSecondaryId(0), ImageId{2});
  EXPECT_EQ(other.Reader()->GetPitTime(0), reader->GetPitTime(0));
}

TEST(Builder, APointDependsOnThePointThatItsKindNames) {
  using enum PointKind;
  const struct {
    std::vector<PointKind> kinds;
    // Counted in points, not items; empty where the point depends on none.
    std::optional<uint32_t> parent;
  } cases[] = {
      {{Incremental}, {}},
      {{Full, Incremental, Full}, {}},
      {{Full, Incremental, Differential}, 0},
      {{Full, Incremental, Differential, Edited}, 2},
      {{Full, Incremental, Incremental, LateDifferential}, 2},
      {{Full, Incremental, LateDifferential, Incremental, LateDifferential}, 1},
  };
  for (const auto& [kinds, parent] : cases) {
    ImageList list;
    for (const PointKind kind : kinds) {
      list.AddPointInTimeItem(0, 0, {}, kind, {});
      // A second item in each point keeps point numbers and item indices apart: point n is item
      // 2n, and the last point is ItemCount() - 2.
      list.AddVolumeGroupItem({});
    }
    const std::optional<uint32_t> found = FindPreviousDependentPit(list, list.ItemCount() - 2);
    EXPECT_EQ(found, parent ? std::optional(*parent * 2) : std::nullopt);
  }
}

TEST(Builder, DifferentialPointsBuildOnTheirBaseOnly) {
  for (const PointKind kind : {PointKind::Differential, PointKind::LateDifferential}) {
    TestArchive archive;
    ASSERT_OK(archive.BackUp(Chunks("abcd")));
    ASSERT_OK(archive.BackUp(Chunks("Abcd")));
    archive.options.parameters.pointKind = kind;
    ASSERT_OK(archive.BackUp(Chunks("ABcd")));
    archive.options.parameters.pointKind = PointKind::Differential;
    ASSERT_OK(archive.BackUp(Chunks("ABCd")));
    // The last point was asked for as Differential, yet after a late differential it is expected
    // to be of that kind too.
    EXPECT_EQ(archive.Reader()->GetLastPitKind(), kind);
    // Against "abcd" the chunks A, B and C are new, which makes 3. A late differential builds on
    // "Abcd", so only B and C are, which makes 2.
    EXPECT_EQ(archive.BytesPassed(), (kind == PointKind::Differential ? 3 : 2) * kChunk);
    archive.options.parameters.pointKind = PointKind::Incremental;
    ASSERT_OK(archive.BackUp(Chunks("ABCD")));
    EXPECT_EQ(archive.BytesPassed(), kChunk);
  }
}

Bitmap Bits(std::string_view pattern) {
  Bitmap bitmap(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    bitmap.SetRange(i, i + 1, pattern[i] == 'x');
  }
  return bitmap;
}

TEST(ChunkLayout, VariableChunksFollowLongFilesAndGatherShortOnes) {
  //                        0         1         2         3
  const Bitmap used = Bits("xxx.x.x.x.xxxxxxxxxxxxxxxxxxx..xx");
  const Bitmap file = Bits("....x.x.x.x..x............x....x.");
  // The file from block 13 to 25 is longer than the limit of 8, so it is cut at 21, and the next
  // file starts a chunk at 26. The two-block files from 4 to 11 share chunks of 4.
  EXPECT_EQ(VariableLayout(used, file, 4, 8), (ChunkStarts{0, 4, 8, 13, 21, 26, 32}));
  // Blocks 8 and 23 fall into the grid cells that start at 8 and 20; cells without a used block
  // get no chunk.
  EXPECT_EQ(GridLayout(Bits("........x..............x"), 4), (ChunkStarts{8, 20}));
  // One below the threshold gives 64 blocks, the threshold itself 128, and the flag doubles that
  // to 256.
  EXPECT_EQ(ChunkBlocks(512, uint64_t{0x3333333} * 512 - 1, 8, false), 64);
  EXPECT_EQ(ChunkBlocks(512, uint64_t{0x3333333} * 512, 8, false), 128);
  EXPECT_EQ(ChunkBlocks(512, uint64_t{0x3333333} * 512, 8, true), 256);
}

}  // namespace
}  // namespace resizer
