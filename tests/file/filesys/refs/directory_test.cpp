// Directories, entries and files of ReFS volumes of version 3, on trees that the tests lay out row
// by row from the stored layouts.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/checksum.h"
#include "file/filesys/refs/refs_objects.h"
#include "file/filesys/refs/sample_checks.h"
#include "formats/refs/checksums.h"
#include "support/data.h"
#include "support/expect.h"
#include "support/refs/driver_tree.h"

namespace {

using namespace refs_tree;
using refs::ReFSDriver;
using refs_samples::ExpectTheRootFiles;
using refs_samples::ExpectTheSampleEntries;
using refs_samples::ReadAll;

// What a test needs to check a volume against: the disk, the bytes that a read of each file must
// give, and the cluster numbers that the writer chose for the files, both keyed by name.
struct Sample {
  std::unique_ptr<TestDisk> disk;
  std::map<std::u16string, Bytes> contents;
  std::map<std::u16string, std::vector<uint64_t>> clusters;
};

// Builds the volume that most tests here share. The expected contents are recorded while the tree
// is written, inside prepare, which holds sample by reference and so has to run before this
// function returns.
Sample MakeSample(const RefsOptions& options, uint16_t checksum) {
  Sample sample;
  const auto prepare = [&](RefsVolumeBuilder& builder) {
    TreeWriter writer(builder);
    // At 4 KiB clusters, Readme.TXT takes three clusters with the last one partly filled,
    // short-valid has three valid clusters of its 50,000 bytes, and scattered is split into
    // extents of 3 clusters, or 12,288 bytes.
    std::vector<FileSpec> rootFiles = {
        {.name = u"Readme.TXT", .data = RandomBytes(10'000, 1), .checksum = checksum},
        {.name = u"short-valid",
         .data = RandomBytes(50'000, 2),
         .checksum = checksum,
         .validLength = 12'288},
        {.name = u"scattered",
         .data = RandomBytes(300'000, 3),
         .checksum = checksum,
         .extentClusters = 3,
         .extentsPerLeaf = 4},
        {.name = u"empty", .data = {}},
        {.name = u"rel-link", .data = {}, .link = Link{u"dir\\sub", true}},
        {.name = u"abs-link", .data = {}, .link = Link{u"\\??\\E:\\target", false}},
    };
    // The letter cycles and the digit counts the rounds, which keeps the names distinct: i = 0
    // gives many-a0, 26 gives many-a1 and 39 gives many-n1. Sizes, seeds and file ids differ as
    // well, so a lookup that lands on a neighbour shows up in the content.
    for (int i = 0; i < 40; ++i) {
      rootFiles.push_back(
          {.name = u"many-" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'0' + i / 26),
           .data = RandomBytes(100 + i, 10 + i),
           .fileId = 100 + static_cast<uint64_t>(i)});
    }
    // The ids 0x701 and 0x703 tie these entries to the directories written below. The link of
    // mount is given twice, here in the parent's entry and again with the directory itself, and
    // the two must agree.
    writer.WriteDirectory(
        kRootTable, rootFiles,
        {{u"dir", 0x701}, {u"mount", 0x703, Link{u"\\??\\Volume{1}\\", false, 0xA0000003}}});
    writer.WriteDirectory(0x701, {}, {{u"Sub", 0x702}});
    writer.WriteDirectory(0x702, {{.name = u"deep.txt", .data = RandomBytes(5000, 4)}}, {});
    writer.WriteDirectory(0x703, {}, {}, Link{u"\\??\\Volume{1}\\", false, 0xA0000003});
    // The volume stores the random bytes in full, but a read must give zeros from the valid length
    // on. Only the copy in contents is cleared; min keeps the start of the fill inside the content
    // when the valid length is larger than the file.
    for (const FileSpec& file : rootFiles) {
      Bytes& content = sample.contents[file.name] = file.data;
      std::fill(
          content.begin() + static_cast<ptrdiff_t>(std::min(file.validLength, content.size())),
          content.end(), 0);
    }
    sample.contents[u"deep.txt"] = RandomBytes(5000, 4);
    // The writer goes away with the lambda, so its cluster lists are copied out here.
    sample.clusters = writer.clusters;
  };
  RefsOptions withRows = options;
  // Six rows a node at most: the 48 entries of the root then cannot share one node, and lookups
  // and listings have to pass through several. A smaller limit in the options still holds.
  withRows.maxRowsPerNode = std::min<size_t>(options.maxRowsPerNode, 6);
  sample.disk = MakeVolume(withRows, prepare).disk;
  return sample;
}

struct Variant {
  const char* name;
  RefsOptions options;
  uint16_t checksum;
};

class Trees : public testing::TestWithParam<Variant> {};

TEST_P(Trees, ListsFindsAndReadsEveryEntry) {
  Sample sample = MakeSample(GetParam().options, GetParam().checksum);
  const Ref<FileSystemMountHandler> handler = Mount(*sample.disk);
  ASSERT_TRUE(handler);
  auto& driver = dynamic_cast<ReFSDriver&>(*handler);
  // deep.txt lies in dir\Sub, so it is taken out of the files expected in the root and handed to
  // the entry check on its own.
  std::map<std::u16string, Bytes> rootFiles = sample.contents;
  rootFiles.erase(u"deep.txt");
  ExpectTheRootFiles(driver, rootFiles);
  ExpectTheSampleEntries(driver, sample.contents[u"deep.txt"]);

  auto& root = driver.GetDirectory(0);
  const auto readme = root.GetIterator(u"readme.txt");
  // The 10,000 bytes are rounded up to whole clusters: 12,288 at 4 KiB and 65,536 at 64 KiB.
  EXPECT_EQ(readme->SizeOnDisk(), AlignUp(10'000, GetParam().options.clusterSize));
  // The writer counts in clusters and the driver answers in sectors, so the number is scaled: by 8
  // for clusters of 4 KiB on sectors of 512 bytes, by 2 for 64 KiB on 32 KiB.
  EXPECT_EQ(readme->StartSector(), sample.clusters[u"Readme.TXT"][0] *
                                       GetParam().options.clusterSize /
                                       GetParam().options.sectorSize);
  EXPECT_EQ(sample.disk->CountRequests(Fdisk::IoOperation::Write), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refs, Trees,
    testing::Values(
        Variant{"Clusters4kCrc32c", {}, kCrc32c},
        Variant{"Clusters64kCrc64", {.clusterSize = 64 * kKiB, .volumeBytes = 1024 * kMiB}, kCrc64},
        Variant{"Sectors4kUnchecked", {.sectorSize = 4096}, kNoChecksum},
        Variant{"Windows11Form", {.windows11 = true}, kCrc32c},
        Variant{"Windows11FormClusters64k",
                {.clusterSize = 64 * kKiB, .volumeBytes = 1024 * kMiB, .windows11 = true},
                kCrc64},
        // Sectors larger than a read unit of 16 KiB: each unit is one sector.
        Variant{"Sectors32kUnchecked",
                {.sectorSize = 32 * kKiB, .clusterSize = 64 * kKiB, .volumeBytes = 1024 * kMiB},
                kNoChecksum}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefsFiles, ReadsAtAnyOffsetAndLocatesTheSectors) {
  Sample sample = MakeSample({}, kCrc64);
  const Ref<FileSystemMountHandler> handler = Mount(*sample.disk);
  auto& driver = dynamic_cast<ReFSDriver&>(*handler);
  const Ref<ReFSDriver::FileObject> file = driver.GetDirectory(0).Open(u"scattered");
  const Bytes& data = sample.contents[u"scattered"];
  // The offsets sit at the start, inside and at the end of a cluster, on both sides of the first
  // extent's end at 12,288, and on the last byte.
  for (const uint64_t offset : {0ul, 1ul, 4095ul, 12'287ul, 12'288ul, 150'001ul, 299'999ul}) {
    Bytes part(20'000, 0xEE);
    uint64_t done = 0;
    file->Read(part, offset, done);
    // A read past the end is cut short without an error: 150,001 gives the full 20,000 bytes,
    // 299,999 gives one.
    const uint64_t expected = std::min<uint64_t>(part.size(), data.size() - offset);
    ASSERT_EQ(done, expected);
    EXPECT_TRUE(
        std::ranges::equal(ByteSpan(part).first(done), ConstByteSpan(data).subspan(offset, done)))
        << offset;
  }
  uint64_t done = 0;
  Bytes none(10);
  // Reading exactly at the end gives no bytes and does not throw.
  file->Read(none, data.size(), done);
  EXPECT_EQ(done, 0u);

  for (const uint64_t offset : {0ul, 512ul, 12'288ul, 200'192ul}) {
    const PhysLocation where = file->GetPhysLocation(offset);
    ASSERT_GE(where.sectorCount, 1u);
    // A location covers at most one contiguous run, here an extent of 3 clusters with 8 sectors
    // each. At 200,192, the last sector of cluster 48, fewer sectors remain.
    EXPECT_LE(where.sectorCount, 3 * 8u);
    EXPECT_EQ(sample.disk->Peek(where.firstSector * 512, 512),
              Bytes(data.begin() + offset, data.begin() + offset + 512))
        << offset;
  }
  // Offset 3 is inside the file but not on a sector boundary, which is refused with the
  // end-of-file code.
  EXPECT_THROWS_CODE(file->GetPhysLocation(3), FileError::EndOfFile);

  const Ref<ReFSDriver::FileObject> tail = driver.GetDirectory(0).Open(u"short-valid");
  // 16,384 lies past the valid length of 12,288. No sector is named for that part: the first
  // sector is UINT64_MAX, and the count covers the rest of the file, 33,616 bytes or 66 sectors.
  const PhysLocation zeros = tail->GetPhysLocation(16'384);
  EXPECT_EQ(zeros.firstSector, UINT64_MAX);
  EXPECT_EQ(zeros.sectorCount, DivideRoundingUp(50'000 - 16'384, 512));
  const Bytes& expected = sample.contents[u"short-valid"];
  EXPECT_EQ(ReadAll(*tail), expected);
  EXPECT_TRUE(
      std::all_of(expected.begin() + 12'288, expected.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_THROWS_CODE(tail->Write(expected, 0, done), FileError::ReadOnly);
}

// A flipped byte in the third cluster: the first two come through, then the read fails.
TEST(RefsFiles, DamagedUnitFailsAfterDeliveringTheUnitsBeforeIt) {
  for (const uint16_t kind : {kCrc32c, kCrc64}) {
    Sample sample = MakeSample({}, kind);
    // Cluster index 2 holds the file's bytes from 8192 on, so the flipped byte is file offset
    // 8292. The change is made before mounting, so the driver meets it on its first read.
    const uint64_t third = sample.clusters[u"Readme.TXT"][2];
    Bytes byte = sample.disk->Peek(third * 4096 + 100, 1);
    byte[0] ^= 1;
    sample.disk->Poke(third * 4096 + 100, byte);
    const Ref<FileSystemMountHandler> handler = Mount(*sample.disk);
    auto& driver = dynamic_cast<ReFSDriver&>(*handler);
    const Ref<ReFSDriver::FileObject> file = driver.GetDirectory(0).Open(u"Readme.TXT");
    Bytes content(10'000);
    uint64_t done = 0;
    EXPECT_THROWS_CODE(file->Read(content, 0, done), FileError::Corrupted);
    // The count must be set even though the read throws: two clusters of 4096 bytes passed their
    // checksums.
    EXPECT_EQ(done, 8192u);
  }
}

}  // namespace

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

// A size or valid length with the top bit set would read as an empty file, or as zeros, without an
// error.
TEST(RefsFiles, RefusesANegativeSizeOrValidLength) {
  const auto prepare = [](RefsVolumeBuilder& builder) {
    TreeWriter(builder).WriteDirectory(
        kRootTable,
        {{.name = u"negative", .data = Bytes(5000, 1), .storedSize = uint64_t{1} << 63},
         {.name = u"sound", .data = Bytes(5000, 2)}},
        {});
  };
  RefsVolume volume = MakeVolume({}, prepare);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  auto& root = dynamic_cast<ReFSDriver&>(*handler).GetDirectory(0);
  EXPECT_THROWS_CODE(root.Open(u"negative"), FileError::Corrupted);
  // The neighbour still opens and reads, so the damage of one file must not spoil the directory.
  EXPECT_EQ(ReadAll(*root.Open(u"sound")), Bytes(5000, 2));

  // The valid length lies 0x1C bytes into the root information, which starts at value offset 8.
  RefsVolume invalid = MakeVolume({}, [](RefsVolumeBuilder& builder) {
    // The hook has to be set before WriteDirectory, since it edits the rows on their way to the
    // volume. Its done flag lives in the lambda and lasts across calls, so only the first matching
    // row changes, that of the file listed first.
    builder.editRows = [done = false](refs::ObjectId, RefsRows& rows) mutable {
      for (RefsRow& row : rows) {
        if (row.key == AttributeKey(0x160, 0x80) && !done) {
          // Confirms where the root information starts before writing at a fixed distance from it:
          // 8 + 0x1C puts the valid length at byte 0x24 of the value.
          ASSERT_EQ(ByteView(row.value).Read<le16>(4), 8);
          MutableByteView(row.value).Write(8 + 0x1C, le64(uint64_t{1} << 63));
          done = true;
        }
      }
    };
    TreeWriter(builder).WriteDirectory(
        kRootTable,
        {{.name = u"negative", .data = Bytes(5000, 1)}, {.name = u"sound", .data = Bytes(5000, 2)}},
        {});
  });
  // Mounting and opening the root must still work; the bad length is reported when the file itself
  // is opened.
  const Ref<FileSystemMountHandler> mounted = Mount(*invalid.disk);
  auto& top = dynamic_cast<ReFSDriver&>(*mounted).GetDirectory(0);
  EXPECT_THROWS_CODE(top.Open(u"negative"), FileError::Corrupted);
  EXPECT_EQ(ReadAll(*top.Open(u"sound")), Bytes(5000, 2));
}

}  // namespace

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

// A data stream value too short for its root information: the sizes are 0, opening is damage.
TEST(RefsFiles, ShortStreamValueAnswersNoSizes) {
  const auto prepare = [](RefsVolumeBuilder& builder) {
    builder.editRows = [cut = false](refs::ObjectId, RefsRows& rows) mutable {
      for (RefsRow& row : rows) {
        if (row.key == AttributeKey(0x160, 0x80) && !cut) {
          // The row keeps its key and its first 8 bytes, but nothing is left from offset 8 on,
          // where the root information would start. As above, only the first file listed is hit.
          row.value.resize(8);
          cut = true;
        }
      }
    };
    TreeWriter(builder).WriteDirectory(
        kRootTable,
        {{.name = u"cut", .data = Bytes(5000, 1)}, {.name = u"whole", .data = Bytes(700, 2)}}, {});
  };
  RefsVolume volume = MakeVolume({}, prepare);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  auto& root = dynamic_cast<ReFSDriver&>(*handler).GetDirectory(0);
  const auto cut = root.GetIterator(u"cut");
  // Asking for sizes must not throw, so that a listing can get past the damaged entry; only
  // opening it reports the damage.
  EXPECT_EQ(cut->Size(), 0u);
  EXPECT_EQ(cut->SizeOnDisk(), 0u);
  EXPECT_THROWS_CODE(root.Open(u"cut"), FileError::Corrupted);
  EXPECT_EQ(root.GetIterator(u"whole")->Size(), 700u);
}

}  // namespace
