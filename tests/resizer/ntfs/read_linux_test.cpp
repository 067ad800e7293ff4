// Reading, hashing and filtering volumes that the tools made.
#include <algorithm>

#include "resizer/generic/processor_factory.h"
#include "resizer/ntfs/checks.h"
#include "support/disk/test_snapshot.h"

namespace resizer {
namespace {

struct TreeCounts {
  uint64_t files = 0;
  // Starts at one for the root directory, which has no entry of its own in the tree.
  uint64_t directories = 1;
  uint64_t extraLinks = 0;
  uint64_t bytes = 0;
};

// A hard link adds neither a file nor bytes, because the content it leads to is counted with the
// file's own entry.
TreeCounts Count(const NtfsTree& tree) {
  TreeCounts counts;
  for (const auto& [path, entry] : tree.Entries()) {
    if (entry.kind == NtfsTree::Kind::Directory) {
      ++counts.directories;
    } else if (entry.kind == NtfsTree::Kind::HardLink) {
      ++counts.extraLinks;
    } else {
      ++counts.files;
      counts.bytes += entry.content.size();
    }
  }
  return counts;
}

class NtfsGeometries : public testing::TestWithParam<NtfsGeometry> {};

// The full check runs first and is held against the tools and the tree. The used-block scan and
// the bitmap pass are then held against the volume's own bitmap, and the snapshot reads against
// the full check.
TEST_P(NtfsGeometries, AllReadsAgreeWithTheToolsAndTheTree) {
  NtfsTree tree;
  tree.AddSample(250);
  NtfsImage image(GetParam());
  image.Apply(tree);
  image.CopyIn("/sizes/1", RandomBytes(5000), "stream");
  TreeCounts expected = Count(tree);
  // The stream is written past the tree, so its bytes are added by hand. It makes no new file, so
  // the file count stays as it is.
  expected.bytes += 5000;
  TestDisk disk(image.Path(), GetParam().sectorSize);

  const PartitionInformation full = CheckedNtfs(disk);
  EXPECT_EQ(full.freeBlocks, image.FreeClusters());
  EXPECT_EQ(full.volumeLabel, u"TEST");
  EXPECT_EQ(full.conditionFlags, 0U);
  EXPECT_EQ(full.fileCount, expected.files);
  EXPECT_EQ(full.directoryCount, expected.directories);
  EXPECT_EQ(full.extraHardLinks, expected.extraLinks);
  EXPECT_EQ(full.fileBytes, expected.bytes);
  // The records and the index blocks come in large requests.
  EXPECT_LT(disk.Requests().size(), 250U);
  for (const TestDisk::Request& request : disk.Requests()) {
    // With 4096-byte sectors this allows 64 sectors at a time, so a cluster of 512 KiB takes at
    // least two requests.
    EXPECT_LE(request.count * GetParam().sectorSize, 256 * kKiB);
  }

  const Bitmap clusterBitmap(image.Cat("/$Bitmap"), full.blockCount);
  PartitionInformation record = NtfsPartition(disk);
  UsedBlocks used;
  GetUsedBlocks(&disk, record, used, false);
  EXPECT_TRUE(used.blocks == clusterBitmap);

  TestSnapshot quiet(disk);
  FileSystemBitmaps bitmaps;
  GetFileSystemBitmaps(&quiet, record, used, false, bitmaps, 0);
  EXPECT_TRUE(used.blocks == clusterBitmap);
  EXPECT_EQ(record.fileCount, expected.files + 3);  // With those of $Extend.
  EXPECT_EQ(record.ntfs.requiredClusters, full.ntfs.requiredClusters);

  for (const uint32_t percentOffered : {0, 40, 100}) {
    TestSnapshot snapshot(disk, percentOffered);
    const auto processor = InitSourceFSProcessor(NtfsPartition(snapshot), FSType::NTFS);
    processor->ReadControlStructuresSnapshot();
    processor->StoreInformation(record);
    // The record is reused from pass to pass, so StoreInformation has to bring all of these fields
    // to the values of the full check, whatever percentage is offered.
    const auto findings = [](const PartitionInformation& r) {
      return std::tuple(r.freeBlocks, r.fileCount, r.directoryCount, r.extraHardLinks, r.fileBytes,
                        r.unusedFileRecords, r.logFileClusters, r.conditionFlags,
                        r.ntfs.requiredClusters, r.ntfs.backupBootInMiddle);
    };
    EXPECT_EQ(findings(record), findings(full)) << percentOffered;
  }
}

// Sector size, cluster size and volume size. The extremes are one sector per cluster (512 and 512)
// and 128 (4096 and 524288).
INSTANTIATE_TEST_SUITE_P(, NtfsGeometries,
                         testing::Values(NtfsGeometry{512, 512, 24 * kMiB},
                                         NtfsGeometry{512, 4096, 24 * kMiB},
                                         NtfsGeometry{512, 65536, 96 * kMiB},
                                         NtfsGeometry{4096, 4096, 24 * kMiB},
                                         NtfsGeometry{4096, 524288, 256 * kMiB}));

TEST(NtfsHash, OnlyTheClustersOfAnOverwrittenFileAreChanged) {
  NtfsTree tree;
  tree.AddSample(100);
  NtfsImage image({.bytes = 16 * kMiB});
  image.Apply(tree);
  // Written after the sample, which the tools wrote earlier; the newest file is read again
  // whatever its record says.
  image.CopyIn("/newest", RandomBytes(5000, 4));
  TestDisk disk(image.Path());
  TestSnapshot snapshot(disk);
  PartitionInformation record = NtfsPartition(disk);
  UsedBlocks used;
  FileSystemBitmaps bitmaps;
  // The first call fills `bitmaps` with the hashes that the second one, after the changes,
  // compares against.
  GetFileSystemBitmaps(&snapshot, record, used, false, bitmaps, 0);
  // Cuts the bitmap just after its last set bit, rounded up to a multiple of 8: an end of 169
  // becomes 176. At most seven spare bits remain, fewer than the twelve files added below.
  bitmaps.hashed.Resize(AlignUp(bitmaps.hashed.SetBitsEnd(), 8));

  image.CopyIn("/sizes/65537", RandomBytes(65000, 9));
  image.Truncate("/sizes/4097");
  for (int i = 0; i < 12; ++i)
    image.CopyIn("/new" + std::to_string(i), RandomBytes(5000));
  GetFileSystemBitmaps(&snapshot, record, used, false, bitmaps, 0);

  // Every cluster of every other file of the sample, found by its content.
  Bitmap expected(record.blockCount);
  // Maps the first 16 bytes of a cluster to its number. Where several clusters begin alike, the
  // last one wins, so a lookup is meaningful just for starts that are unique, as random content
  // gives.
  std::map<Bytes, uint64_t> clusterByStart;
  for (uint64_t i = 0; i < record.blockCount; ++i) {
    clusterByStart[disk.Peek(i * 4096, 16)] = i;
  }
  for (const auto& [path, entry] : tree.Entries()) {
    // Content this short is expected to sit inside the file record and own no cluster. The two
    // named files were changed above.
    if (entry.content.size() < 700 || path == "/sizes/65537" || path == "/sizes/4097")
      continue;
    for (size_t offset = 0; offset < entry.content.size(); offset += 4096) {
      // Takes 16 bytes at each step of 4096, so the last piece of a file must be at least that
      // long. A size of 4097 would leave a single byte.
      const Bytes start(&entry.content[offset], &entry.content[offset] + 16);
      if (!IsAllZero(start))
        expected.Set(clusterByStart.at(start));
    }
  }
  EXPECT_TRUE(bitmaps.unchangedBlocks == expected);
}

class NtfsFilter : public testing::TestWithParam<NtfsGeometry> {};

// The rounds work on the same volume one after another, so both the volume and `expected` shrink
// with each of them.
TEST_P(NtfsFilter, TheFixUpLeavesExactlyTheKeptFiles) {
  NtfsTree tree;
  tree.AddSample(900);
  NtfsImage image(GetParam());
  image.Apply(tree);
  NtfsImage::Manifest expected = image.ReadManifest();
  TestDisk disk(image.Path(), GetParam().sectorSize);

  for (const int keepOneIn : {-7, 3, 300}) {
    SCOPED_TRACE(keepOneIn);
    // A negative number drops the multiples and a positive one keeps them. File 21 goes in the
    // first round (21 % -7 is 0), file 9 stays until the third, and file 300 passes all three.
    const auto accept = [&](const std::string& path) {
      if (path.starts_with("/many/"))
        return (std::stoi(path.substr(6)) % keepOneIn == 0) == (keepOneIn > 0);
      // The hard links stay for the first round and go in the second, so a file is first kept and
      // then removed with all its names under /links.
      return path != "/link" && path != "/sizes/4096" &&
             (keepOneIn < 0 || !path.starts_with("/links"));
    };
    // Has to be built anew in each round, from the tree as the previous round left it.
    const Bitmap filter = FilterKeeping(disk, accept);
    FixPartition(NtfsPartition(disk), {.keepGeometry = true}, filter);
    std::erase_if(expected, [&](const auto& file) { return !accept(file.first); });

    ExpectSound(image, GetParam().sectorSize);
    EXPECT_TRUE(SameFiles(image.ReadManifest(), expected));
    // The added one keeps the argument above zero when fewer than fifteen files are left.
    ExpectNamesAreFound(image, expected, expected.size() / 15 + 1);
  }
  const Bytes log = image.Cat("/$LogFile");
  // A log filled with 0xFF holds no transactions, so nothing older can be replayed over the
  // rewritten metadata.
  EXPECT_EQ(log, Bytes(log.size(), 0xFF));
}

INSTANTIATE_TEST_SUITE_P(, NtfsFilter,
                         testing::Values(NtfsGeometry{512, 1024, 10 * kMiB},
                                         NtfsGeometry{4096, 16384, 48 * kMiB}));

}  // namespace
}  // namespace resizer
