/*
 * Builds NTFS volumes with the tools, copies them to other sizes, cluster sizes and places, and
 * compares the files in the result with those in the source. A Move describes one such copy.
 * Resizing lays the volume on a disk, carries out the move and checks where it wrote and what it
 * reports, then hands back an image that the tools can read. Since a move in place overwrites its
 * source, the tests make a new Resizing for each move. The perforated volumes force data into
 * scattered holes, and the last two tests call CopyPartition directly to watch progress, refusals
 * and write errors.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include "resizer/library/progress.h"
#include "resizer/ntfs/checks.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;

struct Move {
  const char* name = "";
  // In bytes. Zero is passed on as zero sectors per block and so asks for no particular size.
  uint32_t newClusterSize = 0;
  uint64_t newBytes = 0;  // None asks for the smallest layout.
  // In sectors from the source's start. None copies to another drive.
  std::optional<int64_t> distance = {};
  // When set, the result has to begin at exactly the sector asked for; otherwise the copy may
  // choose another start.
  bool strict = false;
};

// A volume on a disk with room on both sides, and what becomes of it.
class Resizing {
 public:
  // Leaves room below the volume for moves down: a distance of -4000 begins at sector 16000.
  static constexpr uint64_t kStart = 20000;

  explicit Resizing(const NtfsImage& image, uint32_t sectorSize = 512)
      : disk_(kStart + kGiB / sectorSize, sectorSize), other_(kGiB / sectorSize, sectorSize) {
    const Bytes volume = image.Contents();
    // Poke leaves no request behind, so the check of the writes in Run sees just what the copy
    // wrote.
    disk_.Poke(kStart * sectorSize, volume);
    // Assigned here and not in the initializer list, because `disk_` is declared after `source`
    // and does not exist yet when `source` is initialized.
    source = NtfsPartition(disk_, kStart, volume.size() / sectorSize);
  }

  // Also checks that the volume is sound and is what the returned record says.
  std::unique_ptr<NtfsImage> Run(const Move& move, const Bitmap& filter = {}) {
    const uint32_t sectorSize = source.sectorSize;
    const uint64_t start = move.distance ? kStart + *move.distance : 63;
    // The smallest layout still needs an upper bound, here 512 MiB, which fits on either disk
    // behind the start.
    const uint64_t sectors = (move.newBytes != 0 ? move.newBytes : 512 * kMiB) / sectorSize;
    TestDisk& disk = Target(move);
    result = NtfsPartition(disk, start, sectors);
    CopyPartition(result, source,
                  {.fsType = FSType::NTFS,
                   .sectorsPerBlock = move.newClusterSize / sectorSize,
                   .strict = move.strict,
                   .smallestLayout = move.newBytes == 0},
                  filter);
    // A write outside the target range would hit what lies around the partition, and a comparison
    // of files alone would not show it.
    for (const TestDisk::Request& request : disk.Requests()) {
      if (request.operation != IoOperation::Write)
        continue;
      EXPECT_TRUE(request.firstSector >= start &&
                  request.firstSector + request.count <= start + sectors);
    }
    EXPECT_TRUE(!move.strict || result.startSector == start);

    auto image = ImageOf(disk, result, move.newBytes != 0);
    // The image is scanned afresh, and the values found have to equal those that the copy worked
    // out for its record without such a scan.
    const PartitionInformation found = ExpectSound(*image, sectorSize);
    EXPECT_EQ(found.freeBlocks, result.freeBlocks);
    EXPECT_EQ(found.ntfs.requiredClusters[0], result.ntfs.requiredClusters[0]);
    EXPECT_EQ(found.unusedFileRecords, result.unusedFileRecords);
    // With a filter the two index sizes may differ, so they are compared for a whole copy alone.
    if (filter.Empty()) {
      EXPECT_EQ(found.ntfs.indexSectors, result.ntfs.indexSectors);
    }
    return image;
  }

  // A distance of zero still has a value, so it means in place and not another drive.
  TestDisk& Target(const Move& move) { return move.distance ? disk_ : other_; }

  PartitionInformation source;
  PartitionInformation result;

 private:
  TestDisk disk_;
  TestDisk other_;
};

// The volume is built and its manifest read once. The moves don't touch that image, because
// Resizing works on a copy of its contents.
void ExpectMovesKeepFiles(const NtfsGeometry& geometry, std::initializer_list<Move> moves) {
  NtfsTree tree;
  tree.AddSample(300);
  NtfsImage image(geometry);
  image.Apply(tree);
  image.CopyIn("/sizes/1", RandomBytes(5000), "stream");
  image.Truncate("/sizes/4097");  // An empty attribute that is not resident.
  const NtfsImage::Manifest expected = image.ReadManifest();
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    // The image outlives this temporary Resizing, since Run gives up ownership of it.
    const auto resized = Resizing(image, geometry.sectorSize).Run(move);
    EXPECT_TRUE(SameFiles(resized->ReadManifest(), expected));
    ExpectNamesAreFound(*resized, expected, 120);
  }
}

TEST(NtfsResize, CopiesAndMovesKeepEveryFile) {
  // Unless a move goes elsewhere, its target overlaps the source. Going up 803 sectors, about 400
  // KiB, would overwrite data not yet read if the copy simply ran from front to back. Three
  // sectors are no multiple of a 4096-byte cluster, so no old cluster boundary meets a new one.
  ExpectMovesKeepFiles({.bytes = 12 * kMiB}, {
                                                 {"larger elsewhere", 0, 14 * kMiB},
                                                 {"smallest elsewhere"},
                                                 {"shrink", 0, 6 * kMiB, 0},
                                                 {"smallest in place", 0, 0, 0},
                                                 {"up", 0, 12 * kMiB, 803},
                                                 {"up, off the grid", 0, 6 * kMiB, 3, true},
                                                 {"down", 0, 8 * kMiB, -4000},
                                             });
}

TEST(NtfsResize, TheClusterCanShrink) {
  ExpectMovesKeepFiles({.bytes = 8 * kMiB},
                       {{"elsewhere", 512, 6 * kMiB}, {"in place", 1024, 6 * kMiB, 0}});
  // A cluster here shrinks from four sectors to one, the least that a 4096-byte sector allows.
  ExpectMovesKeepFiles({4096, 16384, 10 * kMiB}, {{"large sectors", 4096, 10 * kMiB, 1}});
}

TEST(NtfsResize, TheClusterCanGrow) {
  // With 4096-byte clusters at the start, the factors are 2, 4 and 16. Old clusters that lie apart
  // have to come together in one new cluster, so the data can't just be shifted.
  ExpectMovesKeepFiles({.bytes = 8 * kMiB}, {
                                                {"elsewhere", 8192, 8 * kMiB},
                                                {"far, elsewhere", 65536},
                                                {"in place", 8192, 8 * kMiB, 0},
                                                {"far, in place", 65536, 0, 0},
                                                {"down", 16384, 8 * kMiB, -1001},
                                                {"up, off the grid", 8192, 8 * kMiB, 5, true},
                                            });
  // A factor of eight, from clusters of a single sector.
  ExpectMovesKeepFiles({512, 512, 8 * kMiB},
                       {{"elsewhere", 4096, 8 * kMiB}, {"in place", 4096, 8 * kMiB, 0}});
}

// Here the order of the batches, and what is held back between them, decide.
TEST(NtfsResize, MoreThanOneBatchMovesOntoItself) {
  const Bytes content = RandomBytes(20 * kMiB);
  NtfsImage image({.bytes = 26 * kMiB});
  image.CopyIn("/data", content);
  // 9001 sectors are about 4.4 MiB and 2001 about 1 MiB, both far less than the 20 MiB of data, so
  // old and new place overlap for most of the file. Both distances are odd and strict, which rules
  // out a start rounded to a cluster boundary.
  for (const Move& move :
       {Move{"up", 0, 26 * kMiB, 9001, true}, {"larger", 16384, 26 * kMiB, 2001, true}}) {
    EXPECT_TRUE(EqualBytes(Resizing(image).Run(move)->Cat("/data"), content)) << move.name;
  }
}

TEST(NtfsResize, GrowingInPlaceWritesLittleButTheLog) {
  NtfsTree tree;
  tree.AddFile("/data", RandomBytes(6 * kMiB));
  NtfsImage image({.bytes = 16 * kMiB});
  image.Apply(tree);
  for (const Move& move : {Move{"same cluster", 0, 24 * kMiB, 0}, {"larger", 8192, 24 * kMiB, 0}}) {
    // Kept in a variable, unlike in the other tests, because the requests of its disk are counted
    // after Run.
    Resizing resizing(image);
    EXPECT_EQ(resizing.Run(move)->Cat("/data"), RandomBytes(6 * kMiB));
    // The file alone has 6 MiB, so a limit of 3 MiB proves that most of its data stayed where it
    // was.
    EXPECT_LT(resizing.Target(move).CountSectors(IoOperation::Write) * 512, 3 * kMiB) << move.name;
  }
}

// The other tools take no unit but 16 clusters, so only one of them can read the results.
TEST(NtfsResize, CompressedFilesSurviveAnyClusterSize) {
  // One unit of 16 clusters is 65536 bytes at 4096 bytes per cluster, and 8192 at 512. Counted in
  // the larger units, number 1 is random, number 3 is random but for its last two clusters, and 6
  // and 7 are zeros.
  Bytes content = CompressibleBytes(1000000);
  CopyBytes(ByteSpan(content).subspan(65536), RandomBytes(65536));          // Stored as it is.
  CopyBytes(ByteSpan(content).subspan(3 * 65536), RandomBytes(14 * 4096));  // Barely compressed.
  FillBytes(ByteSpan(content).subspan(6 * 65536, 2 * 65536), 0);
  for (const uint32_t clusterSize : {512, 4096}) {
    NtfsImage image({512, clusterSize, 8 * kMiB, /*compressed=*/true});
    image.CopyIn("/packed", content);
    // The old unit shrinks to eight clusters at 8192 and to one at 65536. Coming from 512-byte
    // clusters, one new cluster of 65536 spans eight old units.
    for (const Move& move : {Move{"", 1024, 8 * kMiB},
                             {"", 8192, 8 * kMiB, 0},
                             {"", 32768, 8 * kMiB},
                             {"", 65536, 8 * kMiB, 0}}) {
      EXPECT_EQ(Resizing(image).Run(move)->CatWithSleuthKit("/packed"), content)
          << clusterSize << " to " << move.newClusterSize;
    }
  }
}

// Whichever way the driver cuts these, in one of them a piece ends in a hole and the next begins
// with data inside the same larger cluster.
TEST(NtfsResize, SparseDataAtTheStartOfAPieceSurviveALargerCluster) {
  NtfsTree tree;
  // Data stands in each third block, shifted by the phase. In phase 0, block 3 is data after the
  // hole of block 2, and both share the second cluster of 8192 bytes.
  for (size_t phase = 0; phase < 3; ++phase) {
    Bytes content(900 * 4096);
    for (size_t block = phase; block < 900; block += 3) {
      CopyBytes(ByteSpan(content).subspan(block * 4096), RandomBytes(4096, block + phase));
    }
    // The names have 1, 9 and 17 letters, so the three files don't collide.
    tree.AddFile("/" + std::string(1 + 8 * phase, 's'), std::move(content));
  }
  NtfsImage image({.bytes = 12 * kMiB});
  image.Apply(tree);
  for (const uint32_t clusterSize : {8192, 16384}) {
    EXPECT_TRUE(SameFiles(Resizing(image).Run({"", clusterSize, 20 * kMiB})->ReadManifest(),
                          image.ReadManifest()));
  }
}

// 700 holes of one cluster, then the hole that the log leaves, then whatever `tail` holds.
std::unique_ptr<NtfsImage> MakePerforatedVolume(const NtfsTree& tail) {
  NtfsTree tree;
  // 4000 bytes are too many for a file record and fit in one cluster, so each file takes exactly
  // one.
  for (int i = 0; i < 1400; ++i)
    tree.AddFile("/f/" + std::to_string(i), RandomBytes(4000, i));
  NtfsImage loose({.bytes = 10 * kMiB});
  loose.Apply(tree);
  auto image = Resizing(loose).Run({"pack", 0, 16 * kMiB});
  // The tail is added while all 1400 files are in place. Were it added later, it could land in the
  // holes that it is meant to lie behind.
  image->Apply(tail);
  TestDisk disk(image->Path());
  // In pairs, since the driver deals files out to two zones in turn.
  int count = 0;
  // Of each four files the first two are kept, which drops 700 of the 1400. The count advances for
  // paths under /f/ alone, so other entries don't disturb the pattern.
  FixPartition(NtfsPartition(disk), {}, FilterKeeping(disk, [&](const std::string& path) {
                 return !path.starts_with("/f/") || count++ % 4 < 2;
               }));
  return image;
}

// Leaves a few clusters for attribute lists.
std::unique_ptr<NtfsImage> ShrinkTightly(const NtfsImage& image) {
  // Cuts off all free clusters but six. With 1000 free, 994 of the 4096 clusters go and 3102
  // remain. The image must have 16 MiB, clusters of 4096 bytes and at least six free ones, or the
  // unsigned subtraction wraps. The move is in place, so data behind the new end has to go into
  // the holes.
  return Resizing(image).Run({"", 0, 16 * kMiB - (image.FreeClusters() - 6) * 4096, 0});
}

// Counts the different file records that hold attributes of the given file, from the record
// numbers that ntfsinfo prints. A file split over more extension records gives a larger number.
size_t RecordsOf(const NtfsImage& image, uint64_t number) {
  return std::stoul(RunChecked("ntfsinfo -i " + std::to_string(number) + " " + Quote(image.Path()) +
                               " | grep -o 'from mft record [0-9]*' | sort -u | wc -l"));
}

TEST(NtfsResize, FilesPouredIntoHolesAreSplit) {
  NtfsTree tail;
  // The two files have 700 clusters together, as many as there are holes.
  tail.AddFile("/big", RandomBytes(350 * 4096, 7777));
  tail.AddFile("/listed", RandomBytes(350 * 4096, 8888));
  // Eight more names of 200 to 207 characters take over 3200 bytes in UTF-16, too much for one
  // file record. This file thus has an attribute list before the move, while /big has to be given
  // one.
  for (int i = 0; i < 8; ++i)
    tail.AddHardLink("/" + std::string(200 + i, 'n'), "/listed");
  const auto image = MakePerforatedVolume(tail);
  const auto resized = ShrinkTightly(*image);
  const NtfsImage::Manifest expected = image->ReadManifest();
  EXPECT_TRUE(SameFiles(resized->ReadManifest(), expected));
  for (const char* path : {"/big", "/listed"}) {
    const uint64_t number = image->RecordNumber(path);
    // More records than before show that the run list was really split, which equal contents alone
    // would not prove.
    EXPECT_GT(RecordsOf(*resized, number), RecordsOf(*image, number)) << path;
    EXPECT_EQ(resized->CatWithSleuthKit(path), tail.Entries().at(path).content) << path;
  }

  // The new lists survive a further change.
  EXPECT_TRUE(SameFiles(Resizing(*resized).Run({"", 65536})->ReadManifest(), expected));
}

TEST(NtfsResize, TheMftItselfCanBeSplit) {
  NtfsTree tail;
  // Empty files own no clusters, so they lengthen the MFT and the directory index and nothing else
  // of note.
  for (int i = 0; i < 2600; ++i)
    tail.AddFile("/t/" + std::to_string(i), {});
  const auto image = MakePerforatedVolume(tail);
  const auto resized = ShrinkTightly(*image);
  EXPECT_TRUE(SameFiles(resized->ReadManifest(), image->ReadManifest()));
  // Record 0 describes the MFT itself.
  EXPECT_GT(RecordsOf(*resized, 0), 2U);
}

TEST(NtfsResize, ALogThatWouldBePouredIntoHolesMovesMoreInstead) {
  // With an empty tail, little but the log is left to fill the holes when the smallest layout is
  // asked for.
  const auto image = MakePerforatedVolume({});
  EXPECT_TRUE(
      SameFiles(Resizing(*image).Run({"", 0, 0, 0})->ReadManifest(), image->ReadManifest()));
}

TEST(NtfsResize, AFilteredCopyHasOnlyTheKeptFiles) {
  NtfsTree tree;
  tree.AddSample(300);
  tree.AddDirectory("/other");
  for (int i = 0; i < 200; ++i)
    tree.AddFile("/other/" + std::to_string(i), {});
  NtfsImage image({.bytes = 8 * kMiB});
  image.Apply(tree);
  const auto accept = [](const std::string& path) {
    return path != "/link" && !path.starts_with("/other") && !path.ends_with("xxxxxxxxxx");
  };
  NtfsImage::Manifest expected = image.ReadManifest();
  // The same predicate shapes the filter and the expectation, so the two can't drift apart.
  std::erase_if(expected, [&](const auto& file) { return !accept(file.first); });
  TestDisk disk(image.Path());
  // The filter goes by file record, and the copies that Resizing makes have the same records, so
  // one filter serves all the moves.
  const Bitmap filter = FilterKeeping(disk, accept);

  for (const Move& move : {Move{"same cluster", 0, 0, 0}, {"smaller", 512}, {"larger", 16384}}) {
    SCOPED_TRACE(move.name);
    Resizing resizing(image);
    // The stored counts then include the indexes of excluded directories.
    if (move.newClusterSize == 512)
      CheckFileSystem(resizing.source);
    const auto resized = resizing.Run(move, filter);
    EXPECT_TRUE(SameFiles(resized->ReadManifest(), expected));
    ExpectNamesAreFound(*resized, expected, 60);
  }
}

TEST(NtfsResize, ProgressEndsAtTheLastTickAndTheTrackedSectorFollowsItsData) {
  struct Sink : ProgressSink {
    void OnProgress(uint32_t tick, uint32_t, uint64_t, uint64_t) override { ticks.push_back(tick); }
    std::vector<uint32_t> ticks;
  } sink;
  const auto disk = NtfsSampleDisk();
  PartitionInformation source = NtfsPartition(*disk);
  // Turns the byte offset of a known text into a sector number. The text must be present, or the
  // result is meaningless.
  source.trackedSector = AsText(disk->Content()).find("long 0\n") / 512;
  TestDisk other(16384);
  PartitionInformation result = NtfsPartition(other);
  // Eight sectors make a cluster four times that of the sample, so the tracked data changes its
  // offset within the volume.
  CopyPartition(result, source,
                {.fsType = FSType::NTFS, .sectorsPerBlock = 8, .progressSink = &sink});
  EXPECT_EQ(other.Peek(result.trackedSector * 512, 512),
            disk->Peek(source.trackedSector * 512, 512));
  // Equal neighbours are allowed; a tick may repeat but not go back.
  EXPECT_TRUE(std::ranges::is_sorted(sink.ticks));
  EXPECT_EQ(sink.ticks.back(), 1000U);
}

TEST(NtfsResize, RefusalsWriteNothingAndWriteErrorsSurface) {
  const auto disk = NtfsSampleDisk();
  const auto copy = [&](TestDisk& to, uint32_t sectorsPerCluster = 0) {
    PartitionInformation destination = NtfsPartition(to);
    CopyPartition(destination, NtfsPartition(*disk),
                  {.fsType = FSType::NTFS, .sectorsPerBlock = sectorsPerCluster, .label = u"New"});
  };
  TestDisk small(4096);
  // The second argument is the sector size, which differs from the source's 512 bytes.
  TestDisk otherSectors(4096, 4096);
  TestDisk large(16384);
  EXPECT_THROWS_CODE(copy(small), ResizerError::ResizeImpossible);
  EXPECT_THROWS_CODE(copy(otherSectors), ResizerError::SectorSizeMismatch);
  // Three sectors are no power of two and can't make a cluster.
  EXPECT_THROWS_CODE(copy(large, 3), ResizerError::ResizeImpossible);
  // Not even a read reaches the target before these refusals.
  EXPECT_TRUE(small.Requests().empty() && large.Requests().empty());

  // Fails the first write, then the second, and so on. The loop ends once a copy makes fewer than
  // n writes: the fault is then not tripped, and that last copy has run to its end, so the volume
  // can be checked below.
  for (uint64_t n = 1;; ++n) {
    large.FailNth(n, IoOperation::Write);
    const Common::Error error = ErrorThrownBy([&] { copy(large, 16); });
    if (!large.Tripped())
      break;
    EXPECT_CODE(error, ResizerError::WriteError);
  }
  EXPECT_EQ(CheckedNtfs(large).volumeLabel, u"New");
}

}  // namespace
}  // namespace resizer
