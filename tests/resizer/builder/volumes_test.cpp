// Volumes that the file-system tools make and edit go through the builder; the same tools, and the
// independent reader of the image format, judge what comes back.
#include <algorithm>
#include <set>
#include <sstream>

#include "common/clock.h"
#include "file/control.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "formats/fat/boot_sector.h"
#include "formats/ntfs/boot_sector.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/builder/test_archive.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/generic/operations.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/disk/test_snapshot.h"
#include "support/filesys/tree.h"
#include "support/host.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

// What `blkls -a` counts as allocated, as byte ranges, leaving out the second FAT, which is not
// stored.
std::vector<std::pair<uint64_t, uint64_t>> AllocatedRanges(const std::string& image,
                                                           uint32_t unitBytes) {
  uint64_t secondFatFirst = 0;
  uint64_t secondFatLast = 0;
  std::istringstream layout(RunChecked("fsstat " + Quote(image)));
  for (std::string line; std::getline(layout, line);) {
    if (line.starts_with("* FAT 1: ")) {
      std::istringstream(line.substr(9)) >> secondFatFirst;
      secondFatLast = std::stoull(line.substr(line.find('-') + 1));
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream units(RunChecked("blkls -a -l " + Quote(image)));
  for (std::string line; std::getline(units, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
      continue;
    }
    const uint64_t unit = std::stoull(line);
    if (secondFatLast != 0 && unit >= secondFatFirst && unit <= secondFatLast) {
      continue;
    }
    if (!ranges.empty() && ranges.back().second == unit * unitBytes) {
      ranges.back().second += unitBytes;
    } else {
      ranges.emplace_back(unit * unitBytes, (unit + 1) * unitBytes);
    }
  }
  EXPECT_FALSE(ranges.empty());
  return ranges;
}

// The number of allocated bytes in which the two differ.
uint64_t Differences(const std::vector<std::pair<uint64_t, uint64_t>>& allocated,
                     ConstByteSpan expected, ConstByteSpan actual) {
  uint64_t differences = 0;
  for (const auto& [begin, end] : allocated) {
    for (uint64_t at = begin; at < end; ++at) {
      const bool present = at < actual.size();
      differences += !present || expected[at] != actual[at];
    }
  }
  return differences;
}

// The sectors that the analysis of the file system reads.
uint64_t AnalysisReads(ConstByteSpan volume) {
  TestDisk disk(volume);
  PartitionInformation record = DescribeVolume(disk);
  disk.ClearRequests();
  UsedBlocks used;
  GetUsedBlocks(&disk, record, used, /*excludePagefiles=*/true);
  return disk.CountSectors(Fdisk::IoOperation::Read);
}

uint64_t StoredBytes(MemoryDir& dir) {
  uint64_t bytes = 0;
  for (const auto& [name, content] : dir.Volume().files) {
    bytes += content->bytes.size();
  }
  return bytes;
}

struct Fixture {
  const char* name;
  // Leaves the volume in "f", in the current directory.
  const char* make;
  uint32_t unitBytes;  // Of blkls; 0 when the volume is stored sector by sector.
  // Writes the file "b" of the volume in "e" to standard output.
  const char* catB = nullptr;
};

constexpr std::string_view kFiles =
    "head -c 3000000 /dev/urandom > a && seq 1 400000 > b && head -c 700 /dev/urandom > c";

const Fixture kFat16 = {"FAT16, data at an odd sector",
                        "mkfs.fat -C -F 16 -s 4 -a -R 1 f 32768 >/dev/null && "
                        "mcopy -i f a b c ::",
                        512, "mtype -i e ::b"};
const Fixture kFixtures[] = {
    kFat16,
    {"FAT32", "mkfs.fat -C -F 32 -s 1 f 65536 >/dev/null && mcopy -i f a b c ::", 512},
    {"NTFS",
     "truncate -s 64M f && mkntfs -F -Q -s 512 -c 4096 -p 2048 -H 255 -S 63 f >/dev/null && "
     "ntfscp -q f a /a && ntfscp -q f b /b && ntfscp -q f c /c",
     4096, "ntfscat e /b"},
    {"ext4, copied sector by sector",
     "mkdir t && cp a b c t/ && mke2fs -q -t ext4 -d t f 16M && rm -r t", 0},
};

// As a mount serves a point of `archive`: as long as the partition, with the fix-up's writes.
Bytes Mount(MemoryFile& archive, uint32_t index, uint64_t partitionBytes) {
  const auto reader = OpenImage(archive.Reopen());
  Bytes served = ReadPartition(*reader, index);
  served.resize(partitionBytes);
  TestDisk disk(served);
  EXPECT_OK(reader->FixPartitionAfterRestore(index, PlacementOn(disk), {.keepGeometry = true}));
  return disk.Content();
}

class Volumes : public testing::Test {
 protected:
  Volumes() {
    RegisterFAT16Processor();
    RegisterFAT32Processor();
    RegisterNTFSProcessor();
  }

  // A volume made over the image of an earlier one would hold that one's data in its free space.
  std::string Make(const Fixture& fixture) {
    RunChecked("cd " + Quote(folder_.Path()) + " && rm -f f && " + std::string(kFiles) + " && " +
               fixture.make);
    return folder_ / "f";
  }

  std::string Run(const std::string& command) {
    return RunChecked("cd " + Quote(folder_.Path()) + " && " + command);
  }

  // An NTFS of 8 MiB with a file, on a partition 64 sectors longer, backed up into `archive`.
  // Returns the partition.
  Bytes BackUpNtfsShortOfItsPartition(MemoryFile& archive) {
    Run("truncate -s 8M n && mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 n 16384 >/dev/null && "
        "ntfscp -q n " +
        Quote(SourcePath("README.md")) + " /r");
    Bytes content = ReadHostFile(folder_ / "n");
    content.resize(content.size() + 64 * 512);
    TestDisk disk(content);
    const auto builder = OpenBuilder(archive.Reopen());
    builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), DescribeVolume(disk), {}, false);
    EXPECT_OK(builder->CommitBackup());
    return content;
  }

  TempDir folder_;
};

TEST_F(Volumes, ABackupHoldsEveryAllocatedBlockForBothReaders) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    TempDir folder;
    RunChecked("cd " + Quote(folder.Path()) + " && " + std::string(kFiles) + " && " + fixture.make);
    const std::string image = folder / "f";
    TestDisk disk(image);
    const Bytes source = disk.Content();
    MemoryFile archive;
    const auto builder = OpenBuilder(archive.Reopen());
    builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    ASSERT_OK(builder->CommitBackup());

    const Bytes ours = ReadPartition(*OpenImage(archive.Reopen()), 1);
    WriteHostFile(folder / "archive", archive.Data());
    RunChecked("python3 -B " + Quote(SourcePath("tests/oracle/kov_image.py")) + " extract " +
               Quote(folder / "archive") + " 1 " + Quote(folder / "theirs"));
    const Bytes theirs = ReadHostFile(folder / "theirs");
    if (fixture.unitBytes == 0) {
      EXPECT_TRUE(ours == source);
      EXPECT_TRUE(theirs == source);
      WriteHostFile(folder / "restored", ours);
      RunChecked("e2fsck -fn " + Quote(folder / "restored") + " >/dev/null");
      continue;
    }
    const auto allocated = AllocatedRanges(image, fixture.unitBytes);
    EXPECT_EQ(Differences(allocated, source, ours), 0);
    EXPECT_EQ(Differences(allocated, source, theirs), 0);
    // Free space is left out.
    EXPECT_LT(archive.Data().size(), source.size() / 4);
  }
}

// The edit of a stored volume, as the save at dismount hands it over.
struct Edit {
  const char* name;
  const char* command;  // Changes "e", a copy of "f".
  BackupImageBuilder::Parameters parent;
  bool storedInFull = false;  // Nothing of the parent fits the edited volume.
};

const Edit kEdits[] = {
    {"a new file and a rewritten one",
     "head -c 200000 /dev/urandom > d && mcopy -i e d :: && seq 7 9000 > b && mcopy -o -i e b ::"},
    {"nothing", "true"},
    {"over an uncompressed parent", "mcopy -i e c ::c2", {.compression = compression::kStored}},
    {"over a parent without digests", "mcopy -i e c ::c2", {.pointKind = PointKind::Full}, true},
    {"over a deduplicating parent",
     "mcopy -i e c ::c2",
     {.deduplication = DeduplicationScope::AllPoints}},
    {"after a reformat with larger clusters",
     "mkfs.fat -F 16 -s 8 -a -R 1 e >/dev/null && mcopy -i e a c ::",
     {},
     true},
    {"that destroyed the boot sector",
     "dd if=/dev/zero of=e bs=512 count=1 conv=notrunc 2>&1",
     {},
     true},
};

TEST_F(Volumes, ADismountSaveStoresTheEditNextToItsParent) {
  const std::string image = Make(kFat16);
  const Bytes source = ReadHostFile(image);
  const auto allocatedBefore = AllocatedRanges(image, 512);
  for (const Edit& edit : kEdits) {
    for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[3], kArchiveForms[4]}) {
      SCOPED_TRACE(std::string(edit.name) + " in " + form.name);
      TestArchive archive(form);
      archive.options.parameters = edit.parent;
      ASSERT_OK(TestArchive::Commit(*archive.Builder(), source));
      const uint64_t sizeBefore = StoredBytes(archive.dir);

      Run("cp f e && " + std::string(edit.command));
      TestDisk edited(folder_ / "e");
      const Bytes after = edited.Content();
      TestTracker tracker(source, after);
      uint64_t changedSectors = 0;
      for (const Fdisk::SectorRegion& region : tracker.regions) {
        changedSectors += region.count;
      }
      archive.options.parameters = {};
      ASSERT_OK(archive.Save(1, edited, &tracker));

      const std::vector<Bytes> contents = archive.Contents();
      ASSERT_EQ(contents.size(), 2);
      EXPECT_EQ(Differences(allocatedBefore, source, contents[0]), 0);
      // Beyond what the analysis of the file system reads.
      const uint64_t read = edited.CountSectors(Fdisk::IoOperation::Read) - AnalysisReads(after);
      const uint64_t passed = archive.BytesPassed();
      if (std::string_view(edit.name) == "that destroyed the boot sector") {
        EXPECT_TRUE(contents[1] == Bytes(after.begin(), after.begin() + contents[1].size()));
        EXPECT_GE(contents[1].size(), after.size() - 4096);
      } else {
        EXPECT_EQ(Differences(AllocatedRanges(folder_ / "e", 512), after, contents[1]), 0);
      }
      if (edit.storedInFull) {
        EXPECT_GT(read, 2000);
        continue;
      }
      // Each changed region touches at most two chunks of 256 KiB.
      const uint64_t touched = tracker.regions.size() * 2 * 512;
      EXPECT_LE(read, touched + changedSectors);
      EXPECT_LE(passed, (touched + changedSectors) * 512);
      EXPECT_LE(StoredBytes(archive.dir) - sizeBefore, passed + 64 * kKiB);
      if (tracker.regions.empty()) {
        EXPECT_EQ(read, 0);
        EXPECT_EQ(passed, 0);
      }
    }
  }
}

// The mount serves every sector of the partition, also where its file system, or what its record
// states of it, ends sooner, and the save keeps what was written there: on a parent from another
// writer whose chunks the tree form locates, five sectors beyond its file system; on a partition
// without a file system whose record states one sector fewer, as a copy onto a larger partition
// leaves it, or one of a file system without a processor copied sector by sector; and on FAT and
// NTFS volumes smaller than their partitions, sound, copied sector by sector at the caller's
// request, or stored sector by sector after their check failed.
TEST_F(Volumes, AnEditKeepsEverySectorThatTheMountServed) {
  Run("python3 -B " + Quote(SourcePath("tests/oracle/make_image_samples.py")) + " . && " +
      "mkfs.fat -C -F 16 -s 1 f 4096 >/dev/null && mcopy -i f " + Quote(SourcePath("README.md")) +
      " :: && mkfs.fat -C -F 16 -s 4 f4 16384 >/dev/null && mcopy -i f4 " +
      Quote(SourcePath("README.md")) + " :: && truncate -s 8M n && " +
      "mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 n 16384 >/dev/null");
  struct Parent {
    const char* name;
    std::unique_ptr<MemoryFile> archive;
  };
  std::vector<Parent> parents;
  parents.push_back(
      {"tree form", std::make_unique<MemoryFile>(ReadHostFile(folder_ / "tree.kov"))});
  const std::pair<const char*, FSType> volumes[] = {
      {"raw", FSType::None},
      {"ext4 copied sector by sector", FSType::None},
      {"FAT16", FSType::FAT16},
      {"FAT16 that failed its check", FSType::FAT16},
      {"FAT16 of four sectors a cluster", FSType::FAT16},
      {"FAT16 of four sectors a cluster copied sector by sector", FSType::FAT16},
      {"NTFS", FSType::NTFS},
      {"NTFS copied sector by sector", FSType::NTFS},
  };
  for (const auto& [name, fsType] : volumes) {
    const std::string_view kind = name;
    const bool raw = fsType == FSType::None;
    Bytes content = raw                              ? RandomBytes(96 * 512, 96)
                    : kind.starts_with("NTFS")       ? ReadHostFile(folder_ / "n")
                    : kind.find("four") != kind.npos ? ReadHostFile(folder_ / "f4")
                                                     : ReadHostFile(folder_ / "f");
    content.resize(content.size() + (raw ? 1 : 64) * 512);
    TestDisk disk(content);
    PartitionInformation record = DescribeVolume(disk);
    ASSERT_EQ(record.fsType, fsType) << name;
    VolumeDescription description;
    if (raw) {
      record.fsSectors = record.blockCount = 96;
    }
    if (kind.starts_with("ext4")) {
      record.fsType = FSType::Ext4;
      description.sectorBySector = true;
    } else if (kind.ends_with("failed its check")) {
      record.status = CorruptImage();
    } else if (kind.ends_with("copied sector by sector")) {
      description.sectorBySector = true;
    }
    Parent& parent = parents.emplace_back(Parent{name, std::make_unique<MemoryFile>()});
    const auto builder = OpenBuilder(parent.archive->Reopen());
    builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), record, description, false);
    ASSERT_OK(builder->CommitBackup());
  }
  for (Parent& parent : parents) {
    SCOPED_TRACE(parent.name);
    PartitionInformation record;
    PartitionImageParameters stored;
    ASSERT_OK(OpenImage(parent.archive->Reopen())->GetPartitionImageParameters(1, record, stored));
    ASSERT_LT(record.fsSectors, record.partitionSectors);
    Bytes before = ReadPartition(*OpenImage(parent.archive->Reopen()), 1);
    // A partition copied sector by sector is stored, and served, whole.
    EXPECT_EQ(
        before.size(),
        (stored.description.sectorBySector ? record.partitionSectors : record.fsSectors) * 512);
    before.resize(record.partitionSectors * 512);
    Bytes after = before;
    // Within the file system, at its last sector, just beyond it and at the partition's last.
    const std::set<uint64_t> written = {1, record.fsSectors - 1, record.fsSectors,
                                        record.partitionSectors - 1};
    for (const uint64_t sector : written) {
      after[sector * 512 + 7] ^= 0x5A;
    }
    TestDisk edited(after);
    TestTracker tracker(before, after);
    {
      const auto builder = OpenBuilder(parent.archive->Reopen());
      ASSERT_OK(builder->BackupEditedPartition(1, edited, &tracker));
      ASSERT_OK(builder->CommitBackup());
    }
    const auto reader = OpenImage(parent.archive->Reopen());
    const uint32_t saved = reader->GetItemCount() - 1;
    ASSERT_EQ(reader->GetItemType(saved), ImageItemType::Partition);
    // A sound file system that the edit wrote beyond stays sound, stored sector by sector.
    PartitionInformation savedRecord;
    ASSERT_OK(reader->GetPartitionImageParameters(saved, savedRecord, stored));
    EXPECT_TRUE(stored.description.sectorBySector);
    if (!record.status) {
      EXPECT_OK(savedRecord.status);
    }
    const Bytes served = ReadPartition(*reader, saved);
    EXPECT_EQ(served.size() / 512, record.partitionSectors);
    EXPECT_TRUE(served == after);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
  }
}

// A read of the edited volume that fails, if only once, fails the save and leaves the archive as
// it was, wherever on the road of the save it happens, and so does a lack of memory met while a
// read is made, with its own error: for a host that relabelled a FAT volume smaller than its
// partition, or shrank it and wrote into what it gave up, the first read looks at the new boot
// sector, and the analysis of the volume follows unless the host also wrote past its end. Once
// nothing fails, the point holds every sector that the host wrote.
TEST_F(Volumes, AReadThatFailsOnceFailsTheSaveOfAnEdit) {
  Run("mkfs.fat -C -F 16 -s 1 f 4096 >/dev/null && mcopy -i f " + Quote(SourcePath("README.md")) +
      " ::");
  Bytes partition = ReadHostFile(folder_ / "f");
  const uint64_t end = partition.size() / 512;
  partition.resize(partition.size() + 64 * 512);
  const uint64_t shrunkEnd = end - 64;
  const auto shrink = [&](Bytes& volume) {
    MutableByteView(ByteSpan(volume)).At<fat::BiosParameters>().totalSectors16 =
        static_cast<uint16_t>(shrunkEnd);
  };
  {
    Bytes shrunk = ReadHostFile(folder_ / "f");
    shrink(shrunk);
    WriteHostFile(folder_ / "s", shrunk);
    Run("fsck.fat -n s >/dev/null");
  }
  struct Failure {
    const char* name;
    ResizerError code;
  };
  const Failure failures[] = {{"read", ResizerError::ReadError},
                              {"allocation during a read", ResizerError::NotEnoughMemory}};
  struct EditCase {
    bool trackerAnswers;
    bool writtenBeyond;
    bool shrunk;  // By 64 sectors, four of which the host then wrote.
  };
  const EditCase edits[] = {{true, true, false},
                            {false, true, false},
                            {true, false, false},
                            {true, false, true},
                            {false, false, true}};
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[1], kArchiveForms[2]}) {
    for (const auto& [trackerAnswers, writtenBeyond, shrunk] : edits) {
      for (const Failure& failure : failures) {
        SCOPED_TRACE(std::string(form.name) + (shrunk ? ", shrunk" : ", relabelled") +
                     (trackerAnswers ? "" : ", no tracker that answers") +
                     (writtenBeyond ? ", written beyond its end" : "") + ", failed " +
                     failure.name);
        TestArchive archive(form);
        ASSERT_OK(archive.BackUp(partition));
        Bytes before = archive.Contents()[0];
        ASSERT_EQ(before.size() / 512, end);
        before.resize(partition.size());
        WriteHostFile(folder_ / "e", before);
        Bytes after;
        if (shrunk) {
          after = before;
          shrink(after);
          const Bytes given = RandomBytes(4 * 512, 4);
          std::ranges::copy(given, after.begin() + static_cast<ptrdiff_t>((shrunkEnd + 10) * 512));
        } else {
          Run("fatlabel e RELABELLED >/dev/null");
          after = ReadHostFile(folder_ / "e");
        }
        ASSERT_FALSE(EqualBytes(ConstByteSpan(after).first(512), ConstByteSpan(before).first(512)));
        if (writtenBeyond) {
          const Bytes beyond = RandomBytes(9 * 512, 9);
          std::ranges::copy(beyond, after.begin() + static_cast<ptrdiff_t>((end + 20) * 512));
        }
        TestTracker tracker(before, after);
        for (uint64_t failing = 1;; ++failing) {
          ASSERT_LT(failing, 1000);
          TestDisk edited(after);
          bool tripped = false;
          if (failure.code == ResizerError::ReadError) {
            edited.FailNth(failing, Fdisk::IoOperation::Read);
          } else {
            edited.onRequest = [&, reads = uint64_t{0}](const TestDisk::Request& request) mutable {
              if (request.operation == Fdisk::IoOperation::Read && ++reads == failing) {
                tripped = true;
                throw std::bad_alloc();
              }
              return Common::Error();
            };
          }
          const Common::Error error = archive.Save(1, edited, trackerAnswers ? &tracker : nullptr);
          if (!edited.Tripped() && !tripped) {
            ASSERT_OK(error);
            break;
          }
          SCOPED_TRACE("at read " + std::to_string(failing));
          EXPECT_CODE(error, failure.code);
          ASSERT_EQ(archive.Reader()->GetItemCount(), 2);
        }
        const std::vector<Bytes> contents = archive.Contents();
        ASSERT_EQ(contents.size(), 2);
        EXPECT_TRUE(contents[0] == Bytes(before.begin(), before.begin() + end * 512));
        if (!writtenBeyond && !shrunk) {
          after.resize(end * 512);
        }
        EXPECT_TRUE(contents[1] == after);
      }
    }
  }
}

// Where the partition minus one is not a whole number of clusters, as on most partitions that
// Windows makes, the mount's own fix-up writes the spare boot sector of an NTFS into the
// partition's last sector, beyond the clusters and the sector after them. A save that finds only
// that there, or zeros, stores the volume by its analysis and as sound; one that finds a host's
// write there keeps the whole partition. A mount of the new point serves what the host saw, with a
// tracker and with one that cannot answer: the fix-up writes the spare boot sector again only where
// the point does not store that sector, also once the point has lost its source or been cloned into
// another archive. The tool accepts the volume where the host left a spare boot sector there.
// An NTFS whose partition ends with the sector after its clusters, copied sector by sector: a mount
// elsewhere on a disk gives its boot sector new hidden sectors, and the spare boot sector in that
// last sector, the file system's own, follows it, as the tool asks.
TEST_F(Volumes, AnNtfsCopiedWholeThatFillsItsPartitionGetsItsSpareBootSectorFixedToo) {
  Run("truncate -s 8M s && mkntfs -F -Q -s 512 -c 512 -p 63 -H 255 -S 63 s >/dev/null");
  const Bytes content = ReadHostFile(folder_ / "s");
  TestDisk disk(content);
  const PartitionInformation record = DescribeVolume(disk);
  ASSERT_EQ(record.fsSectors, record.partitionSectors);
  const auto archive = std::make_unique<MemoryFile>();
  {
    const auto builder = OpenBuilder(archive->Reopen());
    builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), record, {.sectorBySector = true},
                          false);
    ASSERT_OK(builder->CommitBackup());
  }
  const auto reader = OpenImage(archive->Reopen());
  TestDisk target(ReadPartition(*reader, 1));
  ASSERT_OK(reader->FixPartitionAfterRestore(1, PlacementOn(target), {}));
  const Bytes served = target.Content();
  ASSERT_FALSE(std::equal(served.begin(), served.begin() + 512, content.begin()));
  EXPECT_TRUE(std::equal(served.begin(), served.begin() + 512, served.end() - 512));
  WriteHostFile(folder_ / "m", served);
  Run("ntfsfix -n m >/dev/null");
}

// An NTFS of the default layout, whose partition minus one is no whole number of clusters, kept
// whole: copied so because the caller asked, or a save of a mount on which the host made it over a
// FAT. Its boot sector states the sectors up to its own backup boot sector, the partition's last,
// which lies beyond the clusters. A mount, and a restore onto a target of the partition's size,
// give the host's sectors back; a restore that places the boot sector anew, or onto a larger
// target, gives both boot sectors the same fields, as the tool asks.
TEST_F(Volumes, AnNtfsKeptWholeComesBackWithTheBootSectorsThatTheHostLeft) {
  constexpr const char* kMakeNtfs =
      "mkntfs -F -Q -s 512 -c 4096 -p 2048 -H 255 -S 63 v >/dev/null && ntfscp -q v b /b";
  Run("seq 1 100000 > b && truncate -s 64M v && " + std::string(kMakeNtfs));
  const Bytes ntfs = ReadHostFile(folder_ / "v");
  const uint64_t sectors = ntfs.size() / 512;
  const auto stated = ByteView(ntfs).Read<ntfs::BootSector>();
  ASSERT_EQ(stated.totalSectors, sectors - 1);
  ASSERT_NE(stated.totalSectors % stated.sectorsPerCluster, 0u);

  struct Case {
    const char* name;
    bool edit;
  };
  for (const Case& test :
       {Case{"copied sector by sector", false}, Case{"made by the host over a FAT", true}}) {
    SCOPED_TRACE(test.name);
    const auto archive = std::make_unique<MemoryFile>();
    uint32_t index = 1;
    if (!test.edit) {
      TestDisk disk(ntfs);
      const auto builder = OpenBuilder(archive->Reopen());
      builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), DescribeVolume(disk),
                            {.sectorBySector = true}, false);
      ASSERT_OK(builder->CommitBackup());
    } else {
      Run("rm -f v && mkfs.fat -C -F 16 v 65536 >/dev/null");
      TestDisk fat(ReadHostFile(folder_ / "v"));
      {
        const auto builder = OpenBuilder(archive->Reopen());
        builder->AddPartition(1, std::make_unique<TestSnapshot>(fat), DescribeVolume(fat), {},
                              false);
        ASSERT_OK(builder->CommitBackup());
      }
      const Bytes before = Mount(*archive, 1, ntfs.size());
      TestDisk edited(ntfs);
      TestTracker tracker(before, ntfs);
      const auto builder = OpenBuilder(archive->Reopen());
      ASSERT_OK(builder->BackupEditedPartition(1, edited, &tracker));
      ASSERT_OK(builder->CommitBackup());
      index = OpenImage(archive->Reopen())->GetItemCount() - 1;
    }
    const auto reader = OpenImage(archive->Reopen());
    PartitionInformation record;
    PartitionImageParameters stored;
    ASSERT_OK(reader->GetPartitionImageParameters(index, record, stored));
    ASSERT_TRUE(stored.description.sectorBySector);
    ASSERT_EQ(record.fsType, FSType::NTFS);

    EXPECT_TRUE(Mount(*archive, index, ntfs.size()) == ntfs);
    struct Restore {
      const char* name;
      uint64_t sectors;
      bool keepGeometry;
    };
    for (const Restore& restore :
         {Restore{"in place", sectors, true}, Restore{"placed anew", sectors, false},
          Restore{"onto a larger target", sectors + 13, true}}) {
      SCOPED_TRACE(restore.name);
      TestDisk target(restore.sectors);
      PartitionInformation placement = PlacementOn(target);
      ASSERT_OK(reader->RestorePartition(index, placement, {.keepGeometry = restore.keepGeometry},
                                         RestoreMode::Plain, nullptr));
      const Bytes restored = target.Content();
      const ConstByteSpan boot = ConstByteSpan(restored).first(512);
      EXPECT_TRUE(EqualBytes(boot, ConstByteSpan(restored).last(512)));
      if (restore.sectors == sectors) {
        Bytes expected = ntfs;
        std::copy(boot.begin(), boot.end(), expected.begin());
        std::copy(boot.begin(), boot.end(), expected.end() - 512);
        EXPECT_TRUE(restored == expected);
        EXPECT_EQ(EqualBytes(boot, ConstByteSpan(ntfs).first(512)), restore.keepGeometry);
      }
      WriteHostFile(folder_ / "m", restored);
      Run("ntfsfix -n m >/dev/null");
      EXPECT_EQ(Run("ntfscat m /b | md5sum"), Run("md5sum < b"));
    }
  }
}

// A FAT copied sector by sector holds every FAT copy as the host left it, and a copy that differs
// from the first, as the tool finds, may be the one that a repair takes. A mount, and a restore
// onto a target of the partition's size, give it back so.
TEST_F(Volumes, AFatKeptWholeComesBackWithEachOfItsFatsAsTheHostLeftIt) {
  Run("rm -f w && seq 1 40000 > b && mkfs.fat -C -F 16 -s 4 w 16384 >/dev/null && mcopy -i w b ::");
  Bytes content = ReadHostFile(folder_ / "w");
  const auto bios = ByteView(content).Read<fat::BiosParameters>();
  // The second FAT calls a free cluster bad.
  const uint64_t entry = (bios.reservedSectors + bios.fatSectors16) * 512 + 2 * 2000;
  MutableByteView(content).At<le16>(entry) = 0xFFF7;
  WriteHostFile(folder_ / "w", content);
  ASSERT_NE(RunTool("fsck.fat -n " + Quote(folder_ / "w")).exitCode, 0);
  TestDisk disk(content);
  const auto archive = std::make_unique<MemoryFile>();
  {
    const auto builder = OpenBuilder(archive->Reopen());
    builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), DescribeVolume(disk),
                          {.sectorBySector = true}, false);
    ASSERT_OK(builder->CommitBackup());
  }
  EXPECT_TRUE(Mount(*archive, 1, content.size()) == content);
  TestDisk target(content.size() / 512);
  PartitionInformation placement = PlacementOn(target);
  ASSERT_OK(
      OpenImage(archive->Reopen())
          ->RestorePartition(1, placement, {.keepGeometry = true}, RestoreMode::Plain, nullptr));
  EXPECT_TRUE(target.Content() == content);
}

// A FAT32 copied sector by sector whose backup boot sector the host left other than its boot
// sector, restored onto a target of its size with geometry and hidden sectors set anew: where
// those are what the boot sector states already, both stay as the host left them; where they
// change, both get the changed boot sector, which the tool accepts.
TEST_F(Volumes, AFat32KeptWholeGetsItsBackupBootSectorWrittenOnlyWithAChange) {
  struct Case {
    const char* name;
    const char* geometry;  // Of mkfs.fat; the target's is 16 heads of 63 sectors.
    bool changes;
  };
  for (const Case& test :
       {Case{"the target's geometry", "16/63", false}, Case{"another geometry", "255/63", true}}) {
    SCOPED_TRACE(test.name);
    Run("rm -f w && mkfs.fat -C -F 32 -s 1 -g " + std::string(test.geometry) +
        " w 70000 >/dev/null && mcopy -i w " + Quote(SourcePath("README.md")) + " ::");
    Bytes content = ReadHostFile(folder_ / "w");
    const auto& boot = ByteView(content).Read<fat::BootSector32>();
    const uint64_t backupAt = boot.fat32.backupBootSector * 512;
    ASSERT_NE(backupAt, 0u);
    ASSERT_EQ(boot.bios.hiddenSectors, 0u);
    MutableByteView(ByteSpan(content).subspan(backupAt)).At<fat::BootSector32>().code[0] ^= 0xFF;
    TestDisk disk(content);
    const auto archive = std::make_unique<MemoryFile>();
    {
      const auto builder = OpenBuilder(archive->Reopen());
      builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), DescribeVolume(disk),
                            {.sectorBySector = true}, false);
      ASSERT_OK(builder->CommitBackup());
    }
    TestDisk target(content.size() / 512);
    PartitionInformation placement = PlacementOn(target);
    ASSERT_OK(
        OpenImage(archive->Reopen())
            ->RestorePartition(1, placement, {.keepGeometry = false}, RestoreMode::Plain, nullptr));
    const Bytes restored = target.Content();
    if (!test.changes) {
      EXPECT_TRUE(restored == content);
      continue;
    }
    Bytes expected = content;
    auto& fixed = MutableByteView(ByteSpan(expected)).At<fat::BiosParameters>();
    fixed.heads = 16;
    fixed.sectorsPerTrack = 63;
    std::copy_n(expected.begin(), 512, expected.begin() + static_cast<ptrdiff_t>(backupAt));
    EXPECT_TRUE(restored == expected);
    WriteHostFile(folder_ / "r", restored);
    Run("fsck.fat -n r >/dev/null");
  }
}

TEST_F(Volumes, AnEditOfNtfsStaysAnalysedWhenOnlyTheFixUpWroteBeyondIt) {
  const auto archive = std::make_unique<MemoryFile>();
  const Bytes content = BackUpNtfsShortOfItsPartition(*archive);
  const auto mount = [&](uint32_t index) { return Mount(*archive, index, content.size()); };
  PartitionInformation record;
  PartitionImageParameters stored;
  ASSERT_OK(OpenImage(archive->Reopen())->GetPartitionImageParameters(1, record, stored));
  ASSERT_EQ(record.fsSectors, record.blockCount * record.sectorsPerBlock + 1);
  ASSERT_NE((record.partitionSectors - 1) % record.sectorsPerBlock, 0);
  Bytes before = ReadPartition(*OpenImage(archive->Reopen()), 1);
  before.resize(content.size());
  const Bytes mounted = mount(1);
  const ConstByteSpan lastSector = ConstByteSpan(mounted).last(512);
  ASSERT_TRUE(EqualBytes(lastSector, ConstByteSpan(mounted).first(512)));
  ASSERT_TRUE(IsAllZero(ConstByteSpan(before).last(512)));

  enum class Beyond : uint8_t { Nothing, Zeros, Data, LastSector };
  struct Case {
    const char* name;
    Beyond beyond;
    bool trackerAnswers;
  };
  const Case cases[] = {
      {"nothing written beyond", Beyond::Nothing, true},
      {"nothing written beyond, no tracker that answers", Beyond::Nothing, false},
      {"zeros written beyond", Beyond::Zeros, true},
      {"data written beyond", Beyond::Data, true},
      {"data written beyond, no tracker that answers", Beyond::Data, false},
      {"the last sector written", Beyond::LastSector, true},
  };
  uint32_t saved = 1;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes after = mounted;
    after[2 * 512 + 7] ^= 0x5A;
    const uint64_t end = record.fsSectors;
    if (test.beyond == Beyond::Data) {
      after[(end + 3) * 512 + 7] = 0x5A;
    } else if (test.beyond == Beyond::LastSector) {
      after[after.size() - 512 + 7] ^= 0x5A;
    }
    TestDisk edited(after);
    TestTracker tracker(before, after);
    if (test.beyond == Beyond::Zeros) {
      tracker.regions.push_back({end, 8});
    }
    {
      const auto builder = OpenBuilder(archive->Reopen());
      ASSERT_OK(
          builder->BackupEditedPartition(1, edited, test.trackerAnswers ? &tracker : nullptr));
      ASSERT_OK(builder->CommitBackup());
    }
    const auto reader = OpenImage(archive->Reopen());
    saved = reader->GetItemCount() - 1;
    PartitionInformation savedRecord;
    ASSERT_OK(reader->GetPartitionImageParameters(saved, savedRecord, stored));
    EXPECT_OK(savedRecord.status);
    const bool kept = test.beyond == Beyond::Data || test.beyond == Beyond::LastSector;
    EXPECT_EQ(stored.description.sectorBySector, kept);
    EXPECT_EQ(ReadPartition(*reader, saved).size() / 512,
              kept ? record.partitionSectors : record.fsSectors);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
    Bytes expected = after;
    if (!kept) {
      std::copy_n(expected.begin(), 512, expected.end() - 512);
    }
    const Bytes served = mount(saved);
    EXPECT_TRUE(served == expected);
    if (test.beyond != Beyond::LastSector) {
      // The host's own last sector is no spare boot sector, which the tool would ask to mend on the
      // host's disk too.
      WriteHostFile(folder_ / "m", served);
      Run("ntfsfix -n m >/dev/null");
    } else {
      // A restore onto a target of the file system's size keeps the file system, whose fix-up
      // puts a spare boot sector at the target's end, and leaves out the rest without a word; one
      // of the partition's size is the partition as the host left it.
      for (const uint64_t sectors : {record.fsSectors, record.partitionSectors}) {
        TestDisk target(sectors);
        PartitionInformation placement = PlacementOn(target);
        ASSERT_OK(reader->RestorePartition(saved, placement, {.keepGeometry = true},
                                           RestoreMode::Plain, nullptr));
        Bytes restored(after.begin(), after.begin() + static_cast<ptrdiff_t>(sectors * 512));
        if (sectors < record.partitionSectors) {
          std::copy_n(restored.begin(), 512, restored.end() - 512);
        }
        EXPECT_TRUE(target.Content() == restored);
      }
      // Without its source the point is the first of its list, and no longer known as an edit.
      const auto copy = std::make_unique<MemoryFile>();
      ASSERT_OK(OpenImage(archive->Reopen())
                    ->ClonePoints(*OpenBuilder(copy->Reopen()), std::vector<uint32_t>{saved - 1},
                                  nullptr, nullptr, false));
      EXPECT_TRUE(Mount(*copy, 1, content.size()) == after);
      ASSERT_OK(OpenBuilder(archive->Reopen())->RemovePoints(std::vector<uint32_t>{0}));
      EXPECT_TRUE(mount(OpenImage(archive->Reopen())->GetItemCount() - 1) == after);
    }
  }
}

// A host may shrink or grow the file system on the mounted disk. Shrunk, the sectors that it gave
// up still hold what the mount served there, which the tracker does not report, and the host may
// write there too; grown, it reaches past where its source ended. Either way the save keeps what
// the host saw, and the record states the file system as the host left it: as its boot sector says.
TEST_F(Volumes, AnEditOfAFileSystemThatTheHostResizedKeepsWhatTheMountServed) {
  const auto archive = std::make_unique<MemoryFile>();
  const Bytes content = BackUpNtfsShortOfItsPartition(*archive);
  const auto mount = [&](uint32_t index) { return Mount(*archive, index, content.size()); };
  Bytes before = ReadPartition(*OpenImage(archive->Reopen()), 1);
  before.resize(content.size());
  // The sectors that the boot sector counts, and the spare boot sector after them.
  const auto statedSectors = [](ConstByteSpan volume) {
    return ByteView(volume).Read<ntfs::BootSector>().totalSectors + 1;
  };

  enum class Beyond : uint8_t { Nothing, Data, ZerosInTheLastSector };
  struct Case {
    const char* name;
    const char* resize;
    Beyond beyond;
    bool trackerAnswers;
  };
  constexpr const char* kShrink = "ntfsresize -f -f -P -s 6M e";
  const Case cases[] = {
      {"shrunk", kShrink, Beyond::Nothing, true},
      {"shrunk and written beyond", kShrink, Beyond::Data, true},
      {"shrunk, the last sector zeroed", kShrink, Beyond::ZerosInTheLastSector, true},
      {"shrunk, the last sector zeroed, no tracker that answers", kShrink,
       Beyond::ZerosInTheLastSector, false},
      {"grown", "ntfsresize -f -f -P -b e", Beyond::Nothing, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    WriteHostFile(folder_ / "e", mount(1));
    Run(std::string(test.resize) + " >/dev/null 2>&1");
    Bytes after = ReadHostFile(folder_ / "e");
    ASSERT_EQ(after.size(), content.size());
    const uint64_t end = statedSectors(after);
    ASSERT_NE(end, statedSectors(content));
    if (test.beyond == Beyond::Data) {
      FillBytes(ByteSpan(after).subspan((end + 3) * 512, 512), 0xA5);
    } else if (test.beyond == Beyond::ZerosInTheLastSector) {
      FillBytes(ByteSpan(after).last(512), 0);
    }
    TestDisk edited(after);
    TestTracker tracker(before, after);
    // What cannot be read there, or the new boot sector read once in vain or without the memory
    // for it, fails the save with that error and leaves the archive as it was.
    enum class Failure : uint8_t { NothingBeyond, FirstRead, MemoryAtTheFirstRead };
    for (const Failure failure :
         {Failure::NothingBeyond, Failure::FirstRead, Failure::MemoryAtTheFirstRead}) {
      SCOPED_TRACE(failure == Failure::NothingBeyond ? "nothing readable beyond"
                   : failure == Failure::FirstRead   ? "the first read failed"
                                                     : "no memory at the first read");
      TestDisk unreadable(after);
      if (failure == Failure::FirstRead) {
        unreadable.FailNth(1, Fdisk::IoOperation::Read);
      } else if (failure == Failure::NothingBeyond) {
        unreadable.onRequest = [&](const TestDisk::Request& request) {
          const bool beyond = request.firstSector + request.count > end;
          return beyond ? MakeError(FileError::Read) : Common::Error();
        };
      } else {
        unreadable.onRequest = [reads = 0](const TestDisk::Request& request) mutable {
          if (request.operation == Fdisk::IoOperation::Read && ++reads == 1) {
            throw std::bad_alloc();
          }
          return Common::Error();
        };
      }
      const uint32_t itemCount = OpenImage(archive->Reopen())->GetItemCount();
      const auto builder = OpenBuilder(archive->Reopen());
      ASSERT_OK(
          builder->BackupEditedPartition(1, unreadable, test.trackerAnswers ? &tracker : nullptr));
      EXPECT_CODE(builder->CommitBackup(), failure == Failure::MemoryAtTheFirstRead
                                               ? ResizerError::NotEnoughMemory
                                               : ResizerError::ReadError);
      EXPECT_EQ(OpenImage(archive->Reopen())->GetItemCount(), itemCount);
    }
    {
      const auto builder = OpenBuilder(archive->Reopen());
      ASSERT_OK(
          builder->BackupEditedPartition(1, edited, test.trackerAnswers ? &tracker : nullptr));
      ASSERT_OK(builder->CommitBackup());
    }
    const auto reader = OpenImage(archive->Reopen());
    const uint32_t saved = reader->GetItemCount() - 1;
    PartitionInformation savedRecord;
    PartitionImageParameters stored;
    ASSERT_OK(reader->GetPartitionImageParameters(saved, savedRecord, stored));
    EXPECT_OK(savedRecord.status);
    EXPECT_EQ(savedRecord.fsSectors, end);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
    // A point stored by its analysis gets its spare boot sector from each mount's fix-up.
    Bytes expected = after;
    if (!stored.description.sectorBySector) {
      std::copy_n(expected.begin(), 512, expected.end() - 512);
    }
    const Bytes served = mount(saved);
    // Free clusters of a volume stored by its analysis read as zeros.
    std::vector<std::pair<uint64_t, uint64_t>> kept = AllocatedRanges(folder_ / "e", 4096);
    kept.emplace_back(end * 512, expected.size());
    EXPECT_EQ(Differences(kept, expected, served), 0);
    WriteHostFile(folder_ / "m", served);
    if (stored.description.sectorBySector) {
      // The partition's last sector is the host's, and the tool judges it as on the host's disk.
      WriteHostFile(folder_ / "h", after);
      EXPECT_EQ(RunTool("cd " + Quote(folder_.Path()) + " && ntfsfix -n m").exitCode,
                RunTool("cd " + Quote(folder_.Path()) + " && ntfsfix -n h").exitCode);
    } else {
      Run("ntfsfix -n m >/dev/null");
    }
  }
}

// A chunk that an edit wrote counts as the edit's, also where it equals a chunk stored before, of
// zeros or of the volume's own data, so that a backup of a volume restored from the edit and then
// from the edit's source does not keep the edit's data: raw writes copy 768 KiB of the file "b"
// one MiB further on, or zero 600 KiB of it, and leave its entry as it was; an edit of an edit, and
// the source and the edit cloned into an archive that holds the volume, also one that backed it up
// while the edit was restored, go the same road. The file system's own reader sees each edit in
// "b".
TEST_F(Volumes, AnEditsChunksCountAsItsOwnUnderEveryDeduplication) {
  struct Deduplication {
    const char* name;
    DeduplicationScope scope;
    bool blockStorage = false;
  };
  const Deduplication deduplications[] = {
      {"not at all", DeduplicationScope::None},
      {"over the parent", DeduplicationScope::Parent},
      {"over the last point", DeduplicationScope::LastPointOfEachMachine},
      {"over all points", DeduplicationScope::AllPoints},
      {"into a hash storage of blocks", DeduplicationScope::Parent, true},
  };
  enum class Road : uint8_t { Restored, EditOfAnEdit, Cloned, ClonedOverTheEdit };
  const std::pair<Road, const char*> roads[] = {
      {Road::Restored, "restored"},
      {Road::EditOfAnEdit, "an edit of an edit, restored"},
      {Road::Cloned, "cloned with its source into an archive of the volume, restored"},
      {Road::ClonedOverTheEdit,
       "restored, backed up into another archive, cloned there with its source, restored"},
  };
  // A file of zeros, so that a chunk of zeros is stored before the edit, written after "a" and
  // "b" by more than a step of the file system's clock, so that their entries vouch for them.
  const std::pair<const Fixture&, const char*> volumes[] = {
      {kFat16,
       "head -c 600000 /dev/zero > z && touch -d '2020-01-01 00:00:00' a b && "
       "mcopy -m -o -i f a b z ::"},
      {kFixtures[2], "head -c 600000 /dev/zero > z && sleep 0.1 && ntfscp -q f z /z"},
  };
  // Each writes at `b`, where the file "b" begins.
  const std::pair<const char*, std::function<void(Bytes&, uint64_t)>> edits[] = {
      {"a copy",
       [](Bytes& bytes, uint64_t b) {
         std::copy_n(bytes.begin() + b, 768 * kKiB, bytes.begin() + b + kMiB);
       }},
      {"zeros",
       [](Bytes& bytes, uint64_t b) {
         std::fill_n(bytes.begin() + b + 256 * kKiB, 600 * kKiB, uint8_t{0});
       }},
  };
  for (const auto& [fixture, addZeros] : volumes) {
    const std::string image = Make(fixture);
    Run(addZeros);
    const Bytes source = ReadHostFile(image);
    const auto allocated = AllocatedRanges(image, fixture.unitBytes);
    const Bytes file = ReadHostFile(folder_ / "b");
    const uint64_t b =
        std::ranges::search(source, ConstByteSpan(file).first(4 * kKiB)).begin() - source.begin();
    ASSERT_LT(b + 2 * kMiB, source.size()) << fixture.name;
    for (const auto& [editName, edit] : edits) {
      Bytes editedFile = file;
      edit(editedFile, 0);
      Bytes editedVolume = source;
      edit(editedVolume, b);
      WriteHostFile(folder_ / "e", editedVolume);
      const std::string read = Run(fixture.catB);
      ASSERT_TRUE(Bytes(read.begin(), read.end()) == editedFile)
          << fixture.name << ", " << editName;
      for (const Deduplication& deduplication : deduplications) {
        for (const auto& [road, roadName] : roads) {
          SCOPED_TRACE(std::string(fixture.name) + ", " + editName + ", deduplicating " +
                       deduplication.name + ", " + roadName);
          TestHashStorage storage;
          const auto prepare = [&](TestArchive& archive) {
            archive.options.parameters = {.changeTracking = false,
                                          .deduplication = deduplication.scope};
            archive.storage = deduplication.blockStorage ? &storage : nullptr;
          };
          TestArchive archive;
          prepare(archive);
          TestDisk live(source);
          const PartitionInformation record = DescribeVolume(live);
          const auto backUpLive = [&](TestArchive& into) {
            const auto builder = into.Builder();
            builder->AddPartition(1, std::make_unique<SnapshotEmulation>(live, nullptr), record, {},
                                  false);
            return builder->CommitBackup();
          };
          ASSERT_OK(backUpLive(archive));
          TestDisk edited(editedVolume);
          TestTracker tracker(source, edited.Content());
          ASSERT_OK(archive.Save(1, edited, &tracker));
          // The second edit takes over the first one's chunks.
          if (road == Road::EditOfAnEdit) {
            const Bytes first = edited.Content();
            edited.Poke(b + 2 * kMiB, RandomBytes(64, 3));
            TestTracker second(first, edited.Content());
            ASSERT_OK(archive.Save(3, edited, &second));
          }
          const Bytes after = edited.Content();
          TestArchive copy;
          prepare(copy);
          const bool cloned = road == Road::Cloned || road == Road::ClonedOverTheEdit;
          if (cloned) {
            // Backed up over the edit, the archive's copy of the volume holds its chunks at their
            // places.
            live.Poke(0, road == Road::ClonedOverTheEdit ? after : source);
            ASSERT_OK(backUpLive(copy));
            ASSERT_OK(archive.Reader()->ClonePoints(*copy.Builder(), std::vector<uint32_t>{0, 2},
                                                    nullptr, nullptr, false));
          }
          TestArchive& later = cloned ? copy : archive;
          live.Poke(0, after);
          ASSERT_OK(backUpLive(later));
          live.Poke(0, source);
          ASSERT_OK(backUpLive(later));
          const std::vector<Bytes> contents = later.Contents();
          EXPECT_EQ(Differences(allocated, after, contents[contents.size() - 2]), 0);
          EXPECT_EQ(Differences(allocated, source, contents.back()), 0);
        }
      }
    }
  }
}

// No processor reads ext volumes here, so their analysis fails; the save goes on sector by sector.
TEST_F(Volumes, AnEditOfAnExtVolumeThatCannotBeAnalysedIsSaved) {
  const std::string image = Make(kFixtures[3]);
  const Bytes source = ReadHostFile(image);
  TestArchive archive(kArchiveForms[0]);
  archive.options.parameters = {};
  {
    TestDisk disk(source);
    PartitionInformation record = DescribeVolume(disk);
    record.fsType = FSType::Ext4;
    const auto builder = archive.Builder();
    builder->AddPartitionFromDisk(1, record, {}, false);
    ASSERT_OK(builder->CommitBackup());
  }
  Run("cp f e && head -c 5000 /dev/urandom | dd of=e bs=512 seek=3001 conv=notrunc 2>&1");
  TestDisk edited(folder_ / "e");
  const Bytes after = edited.Content();
  TestTracker tracker(source, after);
  ASSERT_OK(archive.Save(1, edited, &tracker));
  EXPECT_CONTENTS(archive, source, after);
  EXPECT_LE(archive.BytesPassed(), 2 * 256 * kKiB);
}

// On a mount of a FAT or NTFS point the host may make a file system that no processor knows, or
// wipe the partition. The new point states plain sectors, as a first backup of the partition
// would, whether its source was stored by its analysis or whole and whether the tracker answers or
// not: it checks, a mount serves what the host left, and so does a restore onto a target of the
// partition's size, which the tool accepts.
TEST_F(Volumes, AnEditThatNoProcessorKnowsIsRestoredAsTheHostLeftIt) {
  Run("mkfs.fat -C -F 12 f12 2048 >/dev/null && mkfs.fat -C -F 16 f16 16384 >/dev/null && "
      "mkfs.fat -C -F 32 -s 1 f32 34000 >/dev/null && truncate -s 8M n && "
      "mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 n >/dev/null");
  const std::pair<const char*, const char*> sources[] = {
      {"FAT12", "f12"}, {"FAT16", "f16"}, {"FAT32", "f32"}, {"NTFS", "n"}};
  // Each changes "e"; none leaves it wiped.
  const std::pair<const char*, const char*> edits[] = {
      {"made ext4", "mke2fs -q -F -t ext4 e >/dev/null 2>&1"}, {"wiped", nullptr}};
  for (const auto& [name, file] : sources) {
    const Bytes source = ReadHostFile(folder_ / file);
    for (const bool whole : {false, true}) {
      for (const auto& [editName, command] : edits) {
        for (const bool trackerAnswers : {true, false}) {
          SCOPED_TRACE(std::string(name) + (whole ? " stored whole" : "") + ", " + editName +
                       (trackerAnswers ? "" : ", no tracker that answers"));
          TestArchive archive;
          {
            TestDisk disk(source);
            const PartitionInformation record = DescribeVolume(disk);
            ASSERT_NE(record.fsType, FSType::None);
            VolumeDescription description;
            description.sectorBySector = whole;
            const auto builder = archive.Builder();
            builder->AddPartitionFromDisk(1, record, description, false);
            ASSERT_OK(builder->CommitBackup());
          }
          Bytes after(source.size());
          if (command != nullptr) {
            WriteHostFile(folder_ / "e", source);
            Run(command);
            after = ReadHostFile(folder_ / "e");
          }
          TestDisk edited(after);
          TestTracker tracker(source, after);
          ASSERT_OK(archive.Save(1, edited, trackerAnswers ? &tracker : nullptr));

          TestDisk fresh(after);
          const PartitionInformation first = DescribeVolume(fresh);
          const auto reader = archive.Reader();
          const uint32_t saved = reader->GetItemCount() - 1;
          PartitionInformation record;
          PartitionImageParameters stored;
          ASSERT_OK(reader->GetPartitionImageParameters(saved, record, stored));
          EXPECT_EQ(record.fsType, first.fsType);
          EXPECT_OK(record.status);
          EXPECT_EQ(record.fsSectors, record.partitionSectors);
          EXPECT_TRUE(stored.description.sectorBySector);
          PartitionInformation checked;
          EXPECT_OK(reader->CheckPartition(saved, checked));
          EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
          TestDisk mounted(ReadPartition(*reader, saved));
          EXPECT_OK(reader->FixPartitionAfterRestore(saved, PlacementOn(mounted),
                                                     {.keepGeometry = true}));
          EXPECT_TRUE(mounted.Content() == after);
          for (const bool keepGeometry : {true, false}) {
            TestDisk target(after.size() / 512);
            PartitionInformation placement = PlacementOn(target);
            EXPECT_OK(reader->RestorePartition(saved, placement, {.keepGeometry = keepGeometry},
                                               RestoreMode::Plain, nullptr));
            EXPECT_TRUE(target.Content() == after);
            if (command != nullptr) {
              target.SaveTo(folder_ / "r");
              Run("e2fsck -fn r >/dev/null 2>&1");
            }
          }
        }
      }
    }
  }
}

// A processor's verdict on the edited boot sector, such as a FAT or an NTFS that now states more
// sectors than its partition holds, leaves the edit saved whole, as the host left it, and stating
// what a first backup of the partition would: that file system, with the verdict as what its check
// found, also where the host made it over a file system of another type.
TEST_F(Volumes, AnEditWhoseFileSystemOutgrowsItsPartitionIsSavedWhole) {
  Run("mkfs.fat -C -F 16 -s 1 f 4096 >/dev/null && mcopy -i f " + Quote(SourcePath("README.md")) +
      " ::");
  const Bytes source = ReadHostFile(folder_ / "f");
  const uint64_t sectors = source.size() / 512;
  struct HostEdit {
    const char* name;
    std::function<Bytes()> make;
  };
  const HostEdit edits[] = {
      {"the FAT's count of sectors raised",
       [&] {
         Bytes after = source;
         // The 16-bit count of sectors gives way to the 32-bit one, eight sectors larger.
         auto& bios = MutableByteView(ByteSpan(after)).At<fat::BiosParameters>();
         bios.totalSectors16 = 0;
         bios.totalSectors32 = static_cast<uint32_t>(sectors + 8);
         return after;
       }},
      {"made NTFS, its count of sectors raised",
       [&] {
         WriteHostFile(folder_ / "e", source);
         Run("mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 e >/dev/null");
         Bytes after = ReadHostFile(folder_ / "e");
         MutableByteView(ByteSpan(after)).At<ntfs::BootSector>().totalSectors = sectors + 64;
         return after;
       }},
  };
  for (const HostEdit& edit : edits) {
    const Bytes after = edit.make();
    TestDisk fresh(after);
    const PartitionInformation first = DescribeVolume(fresh);
    ASSERT_TRUE(HasCode(first.status, ResizerError::InvalidPartitionSize));
    for (const bool trackerAnswers : {true, false}) {
      SCOPED_TRACE(std::string(edit.name) + (trackerAnswers ? "" : ", no tracker that answers"));
      TestArchive archive;
      ASSERT_OK(archive.BackUp(source));
      TestDisk edited(after);
      TestTracker tracker(source, after);
      ASSERT_OK(archive.Save(1, edited, trackerAnswers ? &tracker : nullptr));
      const auto reader = archive.Reader();
      const uint32_t saved = reader->GetItemCount() - 1;
      PartitionInformation record;
      PartitionImageParameters stored;
      ASSERT_OK(reader->GetPartitionImageParameters(saved, record, stored));
      EXPECT_TRUE(stored.description.sectorBySector);
      EXPECT_EQ(record.fsType, first.fsType);
      EXPECT_CODE(record.status, ResizerError::InvalidPartitionSize);
      EXPECT_TRUE(ReadPartition(*reader, saved) == after);
    }
  }
}

// A partition stored whole under a record whose processor refuses its boot sector: a point of an
// earlier version that kept its source's FAT or NTFS record where the host made ext4 or wiped the
// partition, with the status of the analysis or without one, also where the FAT ended before the
// partition, and a FAT that states more sectors than its partition holds, backed up or saved as an
// edit. A mount serves the sectors as stored. A restore takes them for plain sectors, as it takes
// those of a record that states no file system: onto a target of the partition's size or a larger
// one it writes them so and succeeds, and onto a smaller one it refuses before it writes.
TEST_F(Volumes, AWholeCopyWhoseBootSectorItsProcessorRefusesComesBackAsStored) {
  Run("mkfs.fat -C -F 16 -s 1 f 16384 >/dev/null && mcopy -i f " + Quote(SourcePath("README.md")) +
      " :: && cp f e && mke2fs -q -F -t ext4 e >/dev/null 2>&1 && truncate -s 8M n && "
      "mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 n >/dev/null && "
      "cp f g && truncate -s +32K g && mke2fs -q -F -t ext4 g >/dev/null 2>&1");
  const Bytes fat = ReadHostFile(folder_ / "f");
  const Bytes ext4 = ReadHostFile(folder_ / "e");
  // A FAT 64 sectors short of its partition, over which the host made an ext4 of the whole.
  const Bytes widerExt4 = ReadHostFile(folder_ / "g");
  Bytes shortFat = fat;
  shortFat.resize(widerExt4.size());
  Bytes outgrown = fat;
  auto& bios = MutableByteView(ByteSpan(outgrown)).At<fat::BiosParameters>();
  bios.totalSectors16 = 0;
  bios.totalSectors32 = static_cast<uint32_t>(fat.size() / 512 + 8);

  // Stores `content` whole under the record of `describedAs`, as an earlier version did.
  const auto storeUnder = [](TestArchive& archive, const Bytes& describedAs, const Bytes& content,
                             const Common::Error& status) {
    TestDisk described(describedAs);
    TestDisk disk(content);
    PartitionInformation record = DescribeVolume(described);
    record.drive = &disk;
    record.status = status;
    VolumeDescription description;
    description.sectorBySector = true;
    const auto builder = archive.Builder();
    builder->AddPartitionFromDisk(1, record, description, false);
    return builder->CommitBackup();
  };
  struct Case {
    const char* name;
    std::function<Common::Error(TestArchive&)> store;
    const Bytes& content;
    ResizerError verdict;         // The processor's, on the boot sector as stored.
    const char* check = nullptr;  // Judges the restored volume in "r".
  };
  const Bytes wiped(ReadHostFile(folder_ / "n").size());
  const Case cases[] = {
      {"FAT16 record over ext4", [&](TestArchive& a) { return storeUnder(a, fat, ext4, {}); }, ext4,
       ResizerError::InvalidFileSystem, "e2fsck -fn r >/dev/null 2>&1"},
      {"FAT16 record of a FAT short of its partition over ext4",
       [&](TestArchive& a) { return storeUnder(a, shortFat, widerExt4, {}); }, widerExt4,
       ResizerError::InvalidFileSystem, "e2fsck -fn r >/dev/null 2>&1"},
      {"NTFS record of a failed analysis over zeros",
       [&](TestArchive& a) {
         return storeUnder(a, ReadHostFile(folder_ / "n"), wiped, InvalidFileSystem());
       },
       wiped, ResizerError::InvalidFileSystem},
      {"a FAT larger than its partition, backed up",
       [&](TestArchive& a) { return a.BackUp(outgrown); }, outgrown,
       ResizerError::InvalidPartitionSize},
      {"a FAT larger than its partition, saved as an edit",
       [&](TestArchive& a) {
         if (Common::Error error = a.BackUp(fat)) {
           return error;
         }
         TestDisk edited(outgrown);
         TestTracker tracker(fat, outgrown);
         return a.Save(1, edited, &tracker);
       },
       outgrown, ResizerError::InvalidPartitionSize},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestArchive archive;
    ASSERT_OK(test.store(archive));
    const auto reader = archive.Reader();
    const uint32_t index = reader->GetItemCount() - 1;
    PartitionInformation record;
    PartitionImageParameters stored;
    ASSERT_OK(reader->GetPartitionImageParameters(index, record, stored));
    ASSERT_TRUE(stored.description.sectorBySector);
    ASSERT_NE(record.fsType, FSType::None);

    // A failure of the machine while the boot sector is read is no verdict on it.
    struct Failure {
      const char* name;
      ResizerError code;
    };
    for (const Failure& failure : {Failure{"read", ResizerError::ReadError},
                                   Failure{"allocation", ResizerError::NotEnoughMemory},
                                   Failure{"cancellation", ResizerError::Canceled}}) {
      SCOPED_TRACE(std::string("failed ") + failure.name);
      TestDisk mounted(ReadPartition(*reader, index));
      PartitionInformation placement = PlacementOn(mounted);
      CancelFlag canceled = failure.code == ResizerError::Canceled;
      placement.cancelFlag = &canceled;
      if (failure.code == ResizerError::ReadError) {
        mounted.FailNth(1, Fdisk::IoOperation::Read);
      } else if (failure.code == ResizerError::NotEnoughMemory) {
        // What the allocation-failure handler throws.
        mounted.onRequest = [](const TestDisk::Request&) -> Common::Error {
          throw NotEnoughMemory();
        };
      }
      EXPECT_CODE(reader->FixPartitionAfterRestore(index, placement, {.keepGeometry = true}),
                  failure.code);
      EXPECT_EQ(mounted.CountRequests(Fdisk::IoOperation::Write), 0u);
    }
    TestDisk mounted(ReadPartition(*reader, index));
    EXPECT_OK(
        reader->FixPartitionAfterRestore(index, PlacementOn(mounted), {.keepGeometry = true}));
    EXPECT_TRUE(mounted.Content() == test.content);

    // A larger target keeps what it held past the partition. The FAT larger than its partition fits
    // the second one, whose size is no whole number of chunks, and not the first.
    const uint64_t sectors = test.content.size() / 512;
    struct Target {
      const char* name;
      uint64_t sectors;
      bool keepGeometry;
    };
    for (const Target& size : {Target{"its size, geometry kept", sectors, true},
                               Target{"its size, placed anew", sectors, false},
                               Target{"4 sectors larger", sectors + 4, false},
                               Target{"larger, geometry kept", sectors + 2053, true},
                               Target{"larger, placed anew", sectors + 2053, false}}) {
      SCOPED_TRACE(size.name);
      TestDisk target(size.sectors);
      const Bytes beyond = RandomBytes((size.sectors - sectors) * 512);
      target.Poke(test.content.size(), beyond);
      PartitionInformation placement = PlacementOn(target);
      EXPECT_OK(reader->RestorePartition(index, placement, {.keepGeometry = size.keepGeometry},
                                         RestoreMode::Plain, nullptr));
      EXPECT_TRUE(target.Content() == Joined({test.content, beyond}));
      EXPECT_EQ(placement.fsType, FSType::None);
      // Nor has a host that restored it by its own means anything to fix.
      EXPECT_OK(reader->FixPartitionAfterRestore(index, PlacementOn(target),
                                                 {.keepGeometry = size.keepGeometry}));
      EXPECT_TRUE(target.Content() == Joined({test.content, beyond}));
      if (test.check != nullptr) {
        target.SaveTo(folder_ / "r");
        Run(test.check);
      }
      // The file system that the record states is not there to be copied or resized.
      TestDisk resized(size.sectors);
      placement = PlacementOn(resized);
      for (const RestoreMode mode :
           {RestoreMode::Plain, RestoreMode::ResizeInPlace, RestoreMode::ResizeInOnePass}) {
        EXPECT_CODE(
            reader->RestorePartition(index, placement, {.fsType = record.fsType}, mode, nullptr),
            test.verdict);
      }
      EXPECT_EQ(resized.CountRequests(Fdisk::IoOperation::Write), 0u);
    }
    TestDisk smaller(sectors - 64);
    PartitionInformation placement = PlacementOn(smaller);
    EXPECT_CODE(reader->RestorePartition(index, placement, {}, RestoreMode::Plain, nullptr),
                ResizerError::ResizeImpossible);
    EXPECT_CODE(reader->RestorePartitionChanges(index, 0, {}, placement, {}, nullptr),
                ResizerError::ResizeImpossible);
    EXPECT_EQ(smaller.CountRequests(Fdisk::IoOperation::Write), 0u);
  }

  // A failed read of the archive, wherever it falls, is no verdict on the boot sector of a sound
  // FAT stored whole: the restore fails with it, or takes the FAT for one.
  TestArchive archive;
  ASSERT_OK(storeUnder(archive, fat, fat, {}));
  FaultPlan& faults = *archive.dir.Volume().faults;
  faults.error = FileError::Read;
  bool failed = false;
  for (uint64_t call = 1; call <= 8; ++call) {
    SCOPED_TRACE("read " + std::to_string(call));
    const auto reader = archive.Reader();
    TestDisk target(fat.size() / 512 + 2053);
    PartitionInformation placement = PlacementOn(target);
    faults.FailNth(call, FaultPlan::kRead);
    const Common::Error error =
        reader->RestorePartition(1, placement, {.keepGeometry = true}, RestoreMode::Plain, nullptr);
    faults.Disarm();
    if (error) {
      EXPECT_CODE(error, ResizerError::ReadError);
      failed = true;
    } else {
      EXPECT_EQ(placement.fsType, FSType::FAT16);
    }
  }
  EXPECT_TRUE(failed);
}

// A cluster that was free when the parent was made, and so not stored, is in use again without
// having been written since: its chunk is unchanged for the tracker but must be read.
TEST_F(Volumes, AClusterThatTheParentLeftOutIsReadWhenItIsInUseAgain) {
  const std::string image = Make(kFat16);
  Run("cp f before && mdel -i before ::c");
  TestDisk before(folder_ / "before");
  TestDisk now(image);
  MemoryFile archive;
  for (TestDisk* disk : {&before, &now}) {
    TestTracker tracker(before.Content(), disk->Content());
    tracker.id = "state";
    const auto builder = OpenBuilder(archive.Reopen());
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(*disk, &tracker),
                          DescribeVolume(*disk), {}, false);
    ASSERT_OK(builder->CommitBackup());
  }
  const auto reader = OpenImage(archive.Reopen());
  ASSERT_EQ(reader->GetLastPitKind(), PointKind::Incremental);
  const auto allocated = AllocatedRanges(image, 512);
  EXPECT_EQ(Differences(allocated, now.Content(), ReadPartition(*reader, 3)), 0);
  // The chunks that the new point shares with its parent, as the independent reader finds them.
  WriteHostFile(folder_ / "archive", archive.Data());
  Run("python3 -B " + Quote(SourcePath("tests/oracle/kov_image.py")) + " extract archive 3 theirs");
  EXPECT_EQ(Differences(allocated, now.Content(), ReadHostFile(folder_ / "theirs")), 0);
}

// The file system's own structures stay in the archive unless they are to be deduplicated too.
TEST_F(Volumes, MetadataGoesToTheHashStorageOnlyWhenAsked) {
  const std::string image = Make(kFat16);
  TestDisk disk(image);
  const Bytes content = disk.Content();
  const Bytes bootSector(content.begin(), content.begin() + 512);
  for (const bool deduplicateMetadata : {false, true}) {
    SCOPED_TRACE(deduplicateMetadata);
    TestHashStorage storage;
    TestArchive archive;
    archive.storage = &storage;
    archive.options.parameters = {.deduplicateMetadata = deduplicateMetadata,
                                  .wholeChunkDeduplication = true};
    ASSERT_OK(TestArchive::Commit(*archive.Builder(), content));
    const auto holdsBootSector = [&](const auto& stored) {
      return std::ranges::search(stored.second, bootSector).begin() != stored.second.end();
    };
    EXPECT_EQ(std::ranges::any_of(storage.data, holdsBootSector), deduplicateMetadata);
    EXPECT_EQ(Differences(AllocatedRanges(image, 512), content, archive.Contents()[0]), 0);
  }
}

// An edit can rewrite a file's data and leave its directory entry as it was; without change
// tracking the save must read the file rather than trust its entry.
TEST_F(Volumes, ADismountSaveWithoutTrackingReadsFilesWhoseEntriesDidNotChange) {
  const std::string image = Make(kFat16);
  const Bytes source = ReadHostFile(image);
  Bytes after = source;
  const std::string_view line = "\n123456\n";
  const std::string_view rewritten = "\n654321\n";
  const auto found = std::ranges::search(after, Bytes(line.begin(), line.end()));
  ASSERT_FALSE(found.empty());
  std::ranges::copy(Bytes(rewritten.begin(), rewritten.end()), found.begin());
  TestArchive archive;
  archive.options.parameters = {};
  ASSERT_OK(TestArchive::Commit(*archive.Builder(), source));
  archive.options.parameters = {.changeTracking = false};
  TestDisk edited(after);
  TestTracker tracker(source, after);
  ASSERT_OK(archive.Save(1, edited, &tracker));
  const std::vector<Bytes> contents = archive.Contents();
  ASSERT_EQ(contents.size(), 2);
  EXPECT_EQ(Differences(AllocatedRanges(image, 512), after, contents[1]), 0);
}

// How a user of the mounted disk overwrites 64 bytes at `offset` of the file "b" and leaves its
// entry as it was.
struct SilentEdit {
  const char* name;
  std::function<void(TestDisk& disk, uint64_t offset, ConstByteSpan bytes)> apply;
};

// With no `modification`, the file keeps the times it had.
void WriteThroughDriver(DriverFactory driver, TestDisk& disk, uint64_t offset, ConstByteSpan bytes,
                        std::optional<uint64_t> modification = {}, const char16_t* name = u"b") {
  const std::unique_ptr<rio_dir> root = MountVolume(driver, disk);
  const auto entry = root->GetIterator(name);
  SetFileTimesRequest times;
  times.modification = modification.value_or(entry->ModificationTime());
  times.creation = entry->CreationTime();
  times.access = entry->AccessTime();
  const auto file = root->OpenIO(name, /*share=*/false);
  root->ThrowIfError();
  file->Seek(static_cast<int64_t>(offset));
  file->Write(bytes);
  file->IOCTL(times);
  file->ThrowIfError();
  FlushVolume(*root);
}

// Two writes of the file "b", the second after the parent's snapshot, in the same step of the file
// system's clock: the second leaves the record as the first left it.
struct SameStepRewrite {
  const Fixture& fixture;
  DriverFactory driver;
  uint64_t laterBy;  // Milliseconds after the first write.
};

TEST_F(Volumes, AFileRewrittenInTheClockStepOfTheParentsSnapshotIsReadAgain) {
  // Later than the files that the tools wrote, and at the start of a step of either clock.
  const uint64_t lastWrite = (GetCurrentTimeMs() / kMsPerMinute + 2) * kMsPerMinute;
  // 2100-01-01 00:00:00 UTC: a time that a user or a tool set on another file.
  constexpr uint64_t kSetInTheFuture = 4'102'444'800'000;
  const SameStepRewrite rewrites[] = {
      {kFat16, &CreateFATDriver, 1000},
      {kFixtures[2], &ntfs::CreateNTFSDriver, 0},
  };
  for (const SameStepRewrite& rewrite : rewrites) {
    const Bytes made = ReadHostFile(Make(rewrite.fixture));
    for (const bool futureFile : {false, true}) {
      SCOPED_TRACE(std::string(rewrite.fixture.name) + (futureFile ? ", a file dated 2100" : ""));
      TestDisk live(made);
      if (futureFile) {
        WriteThroughDriver(rewrite.driver, live, 0, {}, kSetInTheFuture, u"c");
      }
      WriteThroughDriver(rewrite.driver, live, 0, RandomBytes(64, 1), lastWrite);
      TestArchive archive;
      archive.options.parameters = {};
      ASSERT_OK(archive.BackUp(live.Content()));

      WriteThroughDriver(rewrite.driver, live, 0, RandomBytes(64, 2), lastWrite + rewrite.laterBy);
      ASSERT_OK(archive.BackUp(live.Content()));
      const std::vector<Bytes> contents = archive.Contents();
      ASSERT_EQ(contents.size(), 2);
      live.SaveTo(folder_ / "live");
      EXPECT_EQ(Differences(AllocatedRanges(folder_ / "live", rewrite.fixture.unitBytes),
                            live.Content(), contents[1]),
                0);
      // Older files are still taken from the parent.
      EXPECT_LT(archive.BytesPassed(), 3'000'000);
    }
  }
}

// The parameters under which the backups are made, each with a shortcut that skips reading.
struct Shortcut {
  const char* name;
  BackupImageBuilder::Parameters parameters;
  // How the edit comes to be the only earlier copy and the first point of a list, which is
  // stored without its kind; or how the volume comes to hold the edit, after the next backup
  // of the volume or before the edit is removed.
  enum class Road : uint8_t {
    None,
    SourceRemoved,
    EditCloned,
    EditRestored,
    EditRestoredAfterABackup,
    EditRestoredAndRemoved,
    // After the next backup of the volume, as above; then the edit stops being one.
    EditRestoredAndSourceRemoved,
    EditRestoredAndTheNextBackupCloned,
    // Restored before the next backup of the volume, which holds it; then its source is restored.
    EditAndThenItsSourceRestored,
  } road = Road::None;
  // As edits saved by earlier versions did, the edit holds the digests of its files: those of its
  // source, since it left every entry as it was.
  bool editHasFileDigests = false;
};

const Shortcut kShortcuts[] = {
    {"unchanged files", {.changeTracking = false}},
    {"change tracking", {.useFileHashes = false}},
    {"both, over all points' digests", {.deduplication = DeduplicationScope::AllPoints}},
    {"block bitmaps", {.keepBlockBitmaps = true}},
    {"both, with the edit's source removed", {}, Shortcut::Road::SourceRemoved},
    {"both, with the source of an edit that has file digests removed",
     {},
     Shortcut::Road::SourceRemoved,
     true},
    {"both, with an edit that has file digests cloned", {}, Shortcut::Road::EditCloned, true},
    {"unchanged files, with the edit restored onto the volume",
     {.changeTracking = false},
     Shortcut::Road::EditRestored},
    {"unchanged files, with the edit restored after a backup of the volume",
     {.changeTracking = false},
     Shortcut::Road::EditRestoredAfterABackup},
    {"unchanged files, with the edit restored and then removed",
     {.changeTracking = false},
     Shortcut::Road::EditRestoredAndRemoved},
    {"both, with the edit restored after a backup and the tracker restarted",
     {},
     Shortcut::Road::EditRestoredAfterABackup},
    {"unchanged files, with the edit restored and its source removed",
     {.changeTracking = false},
     Shortcut::Road::EditRestoredAndSourceRemoved},
    {"unchanged files, with the edit restored and the next backup cloned without it",
     {.changeTracking = false},
     Shortcut::Road::EditRestoredAndTheNextBackupCloned},
    {"unchanged files, with the edit restored, backed up and its source restored",
     {.changeTracking = false},
     Shortcut::Road::EditAndThenItsSourceRestored},
    {"unchanged files over all points' digests, with the edit restored, backed up and its source "
     "restored",
     {.changeTracking = false, .deduplication = DeduplicationScope::AllPoints},
     Shortcut::Road::EditAndThenItsSourceRestored},
};

// A tracker that knows the volume's changes since its current state only, as one does after the
// volume was restored under it.
struct ForgetfulTracker : TestTracker {
  Common::Error GetChangedSectors(std::string_view sinceChangeId, Fdisk::SectorRegion range,
                                  Fdisk::SectorRegions& changed) override {
    if (sinceChangeId != id) {
      return MakeError(FileError::NotSupported);
    }
    return TestTracker::GetChangedSectors(sinceChangeId, range, changed);
  }
};

// A backup of the volume, made after a point that holds an edit of it, holds the volume as it is,
// with or without the edit, whatever the edit left of the file's entry.
TEST_F(Volumes, ABackupAfterAnEditHoldsTheVolumeAndNotTheEdit) {
  const std::string_view line = "\n123456\n";
  for (const auto& [fixture, driver] :
       {std::pair(kFat16, &CreateFATDriver), std::pair(kFixtures[2], &ntfs::CreateNTFSDriver)}) {
    const std::string image = Make(fixture);
    // Each file but "c" is older than the newest by more than a step of the file system's clock,
    // so that its entry alone vouches for it. The tools' writes span less than FAT's two seconds.
    if (driver == &CreateFATDriver) {
      Run("touch -d '2020-01-01 00:00:00' a b && mcopy -m -o -i f a b ::");
    }
    const Bytes source = ReadHostFile(image);
    const Bytes b = ReadHostFile(folder_ / "b");
    const uint64_t inFile =
        std::ranges::search(b, Bytes(line.begin(), line.end())).begin() - b.begin();
    const uint64_t onDisk =
        std::ranges::search(source, Bytes(line.begin(), line.end())).begin() - source.begin();
    ASSERT_LT(onDisk, source.size());
    const Bytes overwrite = RandomBytes(64, 7);
    const auto allocated = AllocatedRanges(image, fixture.unitBytes);
    const SilentEdit edits[] = {
        {"raw sector writes",
         [&](TestDisk& disk, uint64_t, ConstByteSpan bytes) { disk.Poke(onDisk, bytes); }},
        {"the file-system driver",
         [&](TestDisk& disk, uint64_t offset, ConstByteSpan bytes) {
           WriteThroughDriver(driver, disk, offset, bytes);
         }},
    };
    for (const SilentEdit& edit : edits) {
      for (const Shortcut& shortcut : kShortcuts) {
        SCOPED_TRACE(std::string(fixture.name) + ", edited with " + edit.name + ", " +
                     shortcut.name);
        TestDisk live(source);
        ForgetfulTracker untouched;
        untouched.id = "live";
        TestArchive archive;
        archive.options.parameters = shortcut.parameters;
        const PartitionInformation record = DescribeVolume(live);
        const auto backUpLive = [&](TestArchive& into) {
          const auto builder = into.Builder();
          builder->AddPartition(1, std::make_unique<SnapshotEmulation>(live, &untouched), record,
                                {}, false);
          return builder->CommitBackup();
        };
        using enum Shortcut::Road;
        const auto onRoad = [&](std::initializer_list<Shortcut::Road> roads) {
          return std::ranges::find(roads, shortcut.road) != roads.end();
        };
        const bool cloned = shortcut.road == EditCloned;
        // What each point holds, as the list will have them.
        std::vector<Bytes> expected;
        // The edit is cloned from a point that follows its source, so that it keeps its kind.
        for (int copies = cloned ? 2 : 1; copies > 0; --copies) {
          ASSERT_OK(backUpLive(archive));
          expected.push_back(source);
        }
        const uint32_t sourceItem = cloned ? 3 : 1;

        TestDisk edited(source);
        edit.apply(edited, inFile, overwrite);
        const Bytes after = edited.Content();
        ASSERT_FALSE(after == source);
        // The edit lands in the file, not in free space.
        WriteHostFile(folder_ / "e", after);
        const std::string editedB = Run(fixture.catB);
        ASSERT_EQ(editedB.size(), b.size());
        EXPECT_TRUE(Bytes(editedB.begin() + inFile, editedB.begin() + inFile + 64) == overwrite);
        TestTracker tracker(source, after);
        tracker.id = "edit";
        ASSERT_OK(archive.Save(sourceItem, edited, &tracker));
        const uint32_t editPoint = sourceItem + 1;
        expected.push_back(after);
        // Nor does the edit vouch for any file, or for a tracker's state, to a later reader.
        PartitionInformation editRecord;
        PartitionImageParameters editStored;
        ASSERT_OK(
            archive.Reader()->GetPartitionImageParameters(sourceItem + 2, editRecord, editStored));
        EXPECT_TRUE(editStored.regions.fileHashes.Empty());
        EXPECT_TRUE(editStored.regions.extraStore.Empty());
        const bool backupAfterEdit = onRoad({EditRestoredAfterABackup, EditRestoredAndSourceRemoved,
                                             EditRestoredAndTheNextBackupCloned});
        if (backupAfterEdit) {
          ASSERT_OK(backUpLive(archive));
          expected.push_back(source);
        }
        if (backupAfterEdit || onRoad({EditRestored, EditRestoredAndRemoved})) {
          live.Poke(0, after);
          untouched.id = "restored";
        }
        if (shortcut.road == EditAndThenItsSourceRestored) {
          live.Poke(0, after);
          untouched.id = "restored";
          ASSERT_OK(backUpLive(archive));
          expected.push_back(after);
          live.Poke(0, source);
          untouched.id = "restored again";
        }
        if (onRoad({SourceRemoved, EditCloned, EditRestoredAndSourceRemoved})) {
          const auto builder = archive.Builder();
          if (shortcut.editHasFileDigests) {
            auto& list = dynamic_cast<ImageList&>(*builder);
            list.Find<PartitionItem>(sourceItem + 2)->regions.fileHashes =
                list.Find<PartitionItem>(sourceItem)->regions.fileHashes;
          }
          ASSERT_OK(builder->RemovePoints(std::vector<uint32_t>{0}));
          expected.erase(expected.begin());
        }
        if (shortcut.road == EditRestoredAndRemoved) {
          ASSERT_OK(archive.Builder()->RemovePoints(std::vector<uint32_t>{editPoint}));
          expected.pop_back();
        }
        TestArchive copy;
        copy.options.parameters = shortcut.parameters;
        if (cloned) {
          ASSERT_OK(archive.Reader()->ClonePoints(*copy.Builder(), std::vector<uint32_t>{2},
                                                  nullptr, nullptr, false));
          expected = {after};
        }
        const bool clonedWithoutTheEdit = shortcut.road == EditRestoredAndTheNextBackupCloned;
        if (clonedWithoutTheEdit) {
          ASSERT_OK(archive.Reader()->ClonePoints(*copy.Builder(), std::vector<uint32_t>{4},
                                                  nullptr, nullptr, false));
          expected = {source};
        }
        TestArchive& later = cloned || clonedWithoutTheEdit ? copy : archive;
        live.ClearRequests();
        ASSERT_OK(backUpLive(later));
        const uint64_t readAgain =
            (live.CountSectors(Fdisk::IoOperation::Read) - AnalysisReads(live.Content())) * 512;
        expected.push_back(live.Content());

        const std::vector<Bytes> contents = later.Contents();
        ASSERT_EQ(contents.size(), expected.size());
        for (size_t point = 0; point < contents.size(); ++point) {
          EXPECT_EQ(Differences(allocated, expected[point], contents[point]), 0) << point;
        }
        // It builds on the copy of the volume, not on the edit, so it stores nothing again.
        if (shortcut.road == None) {
          EXPECT_EQ(later.BytesPassed(), 0);
        }
        // Of the files whose entries vouch for them, it reads again only the chunk of 256 KiB in
        // which the edit holds other data; and perhaps that of the newest file.
        if (onRoad({None, EditRestored}) && driver == &CreateFATDriver) {
          EXPECT_LE(readAgain, 3 * 256 * kKiB);
        }
      }
    }
  }
}

// One volume in its partition, backed up by a tracker that cannot answer across a restore, and
// edited on mounted disks by raw writes into the file "b" that leave every entry as it was.
class EditRoad {
 public:
  EditRoad(const Bytes& source, BackupImageBuilder::Parameters parameters)
      : live_(std::make_unique<TestDisk>(source)), parameters_(parameters) {
    tracker_.id = "live";
  }

  TestArchive& Archive(size_t number) {
    while (archives_.size() <= number) {
      archives_.emplace_back(std::make_unique<TestArchive>());
      archives_.back()->options.parameters = parameters_;
    }
    return *archives_[number];
  }

  // Each gives the item of the new point's partition. `startsUnknown` leaves the points of the list
  // without their starts in the archive, as old writers stored them.
  uint32_t BackUp(size_t archive, bool startsUnknown = false, VolumeDescription description = {}) {
    PartitionInformation record = DescribeVolume(*live_);
    record.startSector = startSector_;
    const auto builder = Archive(archive).Builder();
    if (startsUnknown) {
      auto& list = dynamic_cast<ImageList&>(*builder);
      for (uint32_t point = 0; point < list.ItemCount(); point = list.NextPoint(point)) {
        list.Find<PointInTime>(point)->startPosition = 0;
      }
    }
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(*live_, &tracker_), record,
                          description, false);
    EXPECT_OK(builder->CommitBackup());
    return LastItem(archive);
  }
  // Overwrites bytes at `place` of a mount of the point whose partition, at `item`, holds
  // `content`, and saves that.
  uint32_t Edit(size_t archive, uint32_t item, Bytes& content, uint64_t place, uint64_t seed,
                size_t bytes = 64) {
    return Edit(archive, item, content,
                [&](TestDisk& disk) { disk.Poke(place, RandomBytes(bytes, seed)); });
  }
  uint32_t Edit(size_t archive, uint32_t item, Bytes& content,
                const std::function<void(TestDisk&)>& write) {
    TestDisk edited(content);
    write(edited);
    TestTracker tracker(content, edited.Content());
    content = edited.Content();
    EXPECT_OK(Archive(archive).Save(item, edited, &tracker));
    return LastItem(archive);
  }

  void Restore(ConstByteSpan content) {
    live_->Poke(0, content);
    tracker_.id = "restored " + std::to_string(++restores_);
  }
  void MovePartition() { startSector_ += 2048; }
  void GrowPartition() {
    Bytes grown = live_->Content();
    grown.resize(grown.size() + kMiB);
    live_ = std::make_unique<TestDisk>(grown);
  }

  void Remove(size_t archive, uint32_t item) {
    EXPECT_OK(Archive(archive).Builder()->RemovePoints(std::vector<uint32_t>{item - 1}));
  }
  // The points go by the items of their partitions.
  void Clone(size_t from, size_t into, std::initializer_list<uint32_t> items) {
    std::vector<uint32_t> points;
    for (const uint32_t item : items) {
      points.push_back(item - 1);
    }
    EXPECT_OK(Archive(from).Reader()->ClonePoints(*Archive(into).Builder(), points, nullptr,
                                                  nullptr, false));
  }

  // The bytes in which the last point of the archive differs from the live volume where the
  // volume holds data.
  uint64_t WrongBytes(size_t archive, const std::string& folder, uint32_t unitBytes) {
    live_->SaveTo(folder + "/live");
    return Differences(AllocatedRanges(folder + "/live", unitBytes), live_->Content(),
                       Archive(archive).Contents().back());
  }

 private:
  uint32_t LastItem(size_t archive) { return Archive(archive).Reader()->GetItemCount() - 1; }

  std::unique_ptr<TestDisk> live_;
  ForgetfulTracker tracker_;
  BackupImageBuilder::Parameters parameters_;
  std::vector<std::unique_ptr<TestArchive>> archives_;
  uint64_t startSector_ = 0;
  int restores_ = 0;
};

// Where the raw writes of the edits land: two places in the file "b".
struct EditPlaces {
  uint64_t first;
  uint64_t second;
};

struct RoadToAnEdit {
  const char* name;
  // Ends with the backup to judge, in archive 0. The source is the volume as first backed up.
  std::function<void(EditRoad& road, const Bytes& source, EditPlaces places)> walk;
};

const RoadToAnEdit kRoadsToAnEdit[] = {
    {"the edit restored into its partition moved",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       road.Edit(0, road.BackUp(0), edit, places.first, 1);
       road.MovePartition();
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"the edit restored into its partition moved, then removed",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t edited = road.Edit(0, road.BackUp(0), edit, places.first, 1);
       road.MovePartition();
       road.BackUp(0);
       road.Restore(edit);
       road.Remove(0, edited);
       road.BackUp(0);
     }},
    {"the edit restored into its partition grown",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       road.Edit(0, road.BackUp(0), edit, places.first, 1);
       road.GrowPartition();
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"the edit cloned into an archive that holds a copy of the volume, then restored",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t edited = road.Edit(1, road.BackUp(1), edit, places.first, 1);
       road.BackUp(0);
       road.Clone(1, 0, {edited});
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"the edit restored once a removal gave it the space of an edit before it, and freed that",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       const uint32_t first = road.BackUp(0);
       Bytes large = source;
       const uint32_t before = road.Edit(0, first, large, places.second - kMiB, 3, 2 * kMiB);
       Bytes edit = source;
       road.Edit(0, first, edit, places.first, 1);
       road.Remove(0, before);
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"the edit restored, in a list whose points state no start",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       road.Edit(0, road.BackUp(0), edit, places.first, 1);
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0, /*startsUnknown=*/true);
     }},
    {"an edit of an edit restored, then their source",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t first = road.Edit(0, road.BackUp(0), edit, places.first, 1);
       road.Edit(0, first, edit, places.second, 2);
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
       road.Restore(source);
       road.BackUp(0);
     }},
    {"an edit of an edit restored once their source was removed",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t backup = road.BackUp(0);
       const uint32_t first = road.Edit(0, backup, edit, places.first, 1);
       road.Edit(0, first, edit, places.second, 2);
       road.Remove(0, backup);
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"an edit of an edit cloned with its source edit alone into an empty archive, then restored",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t first = road.Edit(1, road.BackUp(1), edit, places.first, 1);
       const uint32_t second = road.Edit(1, first, edit, places.second, 2);
       road.Clone(1, 0, {first, second});
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
     }},
    {"an edit of an edit cloned into an archive that holds a copy of the volume, restored, then "
     "their source",
     [](EditRoad& road, const Bytes& source, EditPlaces places) {
       Bytes edit = source;
       const uint32_t first = road.Edit(1, road.BackUp(1), edit, places.first, 1);
       const uint32_t second = road.Edit(1, first, edit, places.second, 2);
       road.BackUp(0);
       road.Clone(1, 0, {first, second});
       road.BackUp(0);
       road.Restore(edit);
       road.BackUp(0);
       road.Restore(source);
       road.BackUp(0);
     }},
};

// However the volume came to hold an edit, or its source again, and wherever its partition lies
// now, a backup holds the volume as it is.
TEST_F(Volumes, ABackupHoldsTheVolumeOnEveryRoadOfAnEditThatTheListKeeps) {
  const std::string_view lines[] = {"\n123456\n", "\n234567\n"};
  for (const bool fat : {true, false}) {
    const Fixture& fixture = fat ? kFat16 : kFixtures[2];
    const std::string image = Make(fixture);
    // As above: older than the newest file by more than a step of the clock.
    if (fat) {
      Run("touch -d '2020-01-01 00:00:00' a b && mcopy -m -o -i f a b ::");
    }
    const Bytes source = ReadHostFile(image);
    uint64_t found[2];
    for (size_t i = 0; i < 2; ++i) {
      found[i] = std::ranges::search(source, Bytes(lines[i].begin(), lines[i].end())).begin() -
                 source.begin();
      ASSERT_LT(found[i], source.size());
      // The edits land in the file, not in free space.
      Bytes edited = source;
      std::fill_n(edited.begin() + static_cast<ptrdiff_t>(found[i]), 64, uint8_t{'!'});
      WriteHostFile(folder_ / "e", edited);
      EXPECT_NE(Run(fixture.catB).find(std::string(64, '!')), std::string::npos);
    }
    for (const BackupImageBuilder::Parameters& parameters :
         {BackupImageBuilder::Parameters{.changeTracking = false},
          BackupImageBuilder::Parameters{}}) {
      for (const RoadToAnEdit& walk : kRoadsToAnEdit) {
        SCOPED_TRACE(std::string(fixture.name) + ", " + walk.name +
                     (parameters.changeTracking ? ", a tracker that forgets" : ", no tracker"));
        EditRoad road(source, parameters);
        walk.walk(road, source, {found[0], found[1]});
        EXPECT_EQ(road.WrongBytes(0, folder_.Path(), fixture.unitBytes), 0);
      }
    }
  }
}

// A volume copied whole, or an edit of it kept whole for a write 20 sectors before the partition's
// end, past its file system, is edited again on mounted disks whose host resizes the file system as
// a resizer does, by the count in its boot sector; one of those edits also writes raw bytes into
// the file "b", leaving its entry as it was. Each saved edit states the file system that the host
// left, so that a backup of the volume restored from that edit, after one restored from the other,
// holds what it wrote.
TEST_F(Volumes, AResizedEditOfAWholeCopyCountsForTheResizedVolume) {
  Make(kFat16);
  Run("touch -d '2020-01-01 00:00:00' a b && mcopy -m -o -i f a b ::");
  Bytes source = ReadHostFile(folder_ / "f");
  const std::string_view line = "\n123456\n";
  const uint64_t place =
      std::ranges::search(source, Bytes(line.begin(), line.end())).begin() - source.begin();
  ASSERT_LT(place, source.size());
  // The count of sectors of a FAT volume of more than 65,535.
  constexpr uint64_t kCountAt = 32;
  const uint32_t sectors = ByteView(source).Read<le32>(kCountAt);
  ASSERT_EQ(sectors, source.size() / 512);
  source.resize(source.size() + 64 * 512);
  struct Case {
    const char* name;
    bool copiedWhole;
    int32_t resizedBy;
  };
  const Case cases[] = {
      {"an edit kept whole, shrunk", false, -64},
      {"an edit kept whole, grown into the rest", false, 48},
      {"a copy made sector by sector, shrunk", true, -64},
  };
  for (const BackupImageBuilder::Parameters& parameters :
       {BackupImageBuilder::Parameters{.changeTracking = false},
        BackupImageBuilder::Parameters{}}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) +
                   (parameters.changeTracking ? ", a tracker that forgets" : ", no tracker"));
      EditRoad road(source, parameters);
      const uint32_t backup = road.BackUp(0, false, {.sectorBySector = test.copiedWhole});
      Bytes whole = source;
      const uint32_t kept = road.Edit(0, backup, whole, whole.size() - 20 * 512, 1, 512);
      const uint32_t resizedSectors = sectors + test.resizedBy;
      const auto resize = [&](TestDisk& disk) {
        const le32 count = resizedSectors;
        disk.Poke(kCountAt, AsBytes(count));
      };
      Bytes resized = whole;
      const uint32_t first = road.Edit(0, kept, resized, resize);
      Bytes written = whole;
      const uint32_t second = road.Edit(0, kept, written, [&](TestDisk& disk) {
        resize(disk);
        disk.Poke(place, RandomBytes(64, 2));
      });
      road.Restore(resized);
      const uint32_t later = road.BackUp(0);
      road.Restore(written);
      road.BackUp(0);
      EXPECT_EQ(road.WrongBytes(0, folder_.Path(), 512), 0);
      // The edits state the extent that a backup of the resized volume states.
      const auto recordOf = [&](uint32_t item) {
        PartitionInformation record;
        PartitionImageParameters stored;
        EXPECT_OK(road.Archive(0).Reader()->GetPartitionImageParameters(item, record, stored));
        EXPECT_TRUE(stored.description.sectorBySector || item == later);
        return std::pair(record.fsSectors, record.blockCount);
      };
      EXPECT_EQ(recordOf(first), recordOf(later));
      EXPECT_EQ(recordOf(second), recordOf(later));
      EXPECT_NE(recordOf(kept), recordOf(later));
    }
  }
}

// A FAT16 volume on a partition 64 sectors longer, or that partition before it held one, is backed
// up and edited on mounted disks in ways that leave a record wrong unless the save looks at what
// the host left: a file's size that fails the check, in the point backed up or in an edit of it,
// which later edits put right; a FAT made on the empty partition; NTFS formatted over the FAT; a
// serial number that later edits of an edit kept whole give the volume, as a relabel does. Two
// edits of such an edit follow, one of them with raw bytes written into the file "a". A backup of
// the volume restored from each in turn holds what the second wrote.
TEST_F(Volumes, AnEditCountsForTheFileSystemThatTheHostLeft) {
  Make(kFat16);
  Run("touch -d '2020-01-01 00:00:00' a b && mcopy -m -o -i f a b ::");
  Bytes fat = ReadHostFile(folder_ / "f");
  fat.resize(fat.size() + 64 * 512);
  const std::string_view shortName = "C          ";
  const uint64_t entry =
      std::ranges::search(fat, Bytes(shortName.begin(), shortName.end())).begin() - fat.begin();
  ASSERT_LT(entry, fat.size());
  // A directory entry holds the file's size in its last four bytes.
  const uint64_t size = entry + 28;
  Bytes damaged = fat;
  MutableByteView(damaged).Write(size, le32(64 * kMiB));
  Run("truncate -s " + std::to_string(fat.size()) +
      " n && mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 n >/dev/null && "
      "ntfscp -q n a /a && ntfscp -q n b /b");
  const Bytes ntfs = ReadHostFile(folder_ / "n");
  ASSERT_EQ(ntfs.size(), fat.size());
  Run("cp f s && fatlabel -i s 1234abcd");
  Bytes serial = ReadHostFile(folder_ / "s");
  serial.resize(fat.size());
  // A write 20 sectors before the partition's end, past the file system, which keeps the edit
  // whole.
  const auto pastTheEnd = [&](TestDisk& disk) {
    disk.Poke(fat.size() - 20 * 512, RandomBytes(512, 3));
  };
  // Bytes of the file "a", which is older than the newest file on both.
  const Bytes a = ReadHostFile(folder_ / "a");
  const Bytes inA(a.begin() + kMiB, a.begin() + kMiB + 64);
  const auto write = [](const Bytes& content) {
    return [&content](TestDisk& disk) { disk.Poke(0, content); };
  };
  struct Case {
    const char* name;
    Bytes backedUp;
    std::function<void(TestDisk&)> first;
    std::function<void(TestDisk&)> then;
    uint32_t unitBytes;  // Of blkls.
  };
  const Case cases[] = {
      {"an edit that fails the check, put right later", fat, write(damaged), write(fat), 512},
      {"a point that failed the check, put right later", damaged, [](TestDisk&) {}, write(fat),
       512},
      {"a FAT made on an empty partition", Bytes(fat.size()), write(fat), [](TestDisk&) {}, 512},
      {"NTFS formatted over the FAT", fat, write(ntfs), [](TestDisk&) {}, 4096},
      {"an edit kept whole, given another serial number", fat, pastTheEnd,
       [&](TestDisk& disk) { disk.Poke(0, ConstByteSpan(serial).first(512)); }, 512},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EditRoad road(test.backedUp, {.changeTracking = false});
    Bytes first = test.backedUp;
    const uint32_t edit = road.Edit(0, road.BackUp(0), first, test.first);
    Bytes then = first;
    road.Edit(0, edit, then, test.then);
    const uint64_t place = std::ranges::search(then, inA).begin() - then.begin();
    ASSERT_LT(place, then.size());
    Bytes written = first;
    road.Edit(0, edit, written, [&](TestDisk& disk) {
      test.then(disk);
      disk.Poke(place, RandomBytes(64, 2));
    });
    road.Restore(then);
    road.BackUp(0);
    road.Restore(written);
    road.BackUp(0);
    EXPECT_EQ(road.WrongBytes(0, folder_.Path(), test.unitBytes), 0);
  }
}

// What an edit took over from its source holds what the volume held then, under the entries of that
// time: a later backup reads again only the chunks that the edit stored, however much of the volume
// was rewritten since the source, and nothing on a partition of the point that the edit left alone.
TEST_F(Volumes, AKeptEditCostsLaterBackupsOnlyTheChunksThatItStored) {
  Make(kFat16);
  Run("touch -d '2020-01-01 00:00:00' a b && mcopy -m -o -i f a b :: && mv f fat");
  const Bytes fat = ReadHostFile(folder_ / "fat");
  const Bytes ntfs = ReadHostFile(Make(kFixtures[2]));
  const std::string_view line = "\n123456\n";
  const uint64_t place =
      std::ranges::search(fat, Bytes(line.begin(), line.end())).begin() - fat.begin();
  ASSERT_LT(place, fat.size());
  // 2021-01-01 00:00:00 UTC: after "b", and long before the newest file.
  constexpr uint64_t kRewritten = 1'609'459'200'000;
  // Of each partition, with the edit kept and without it.
  uint64_t readAgain[2][2] = {};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "with the edit kept" : "without the edit");
    TestDisk disks[] = {TestDisk(fat), TestDisk(ntfs)};
    ForgetfulTracker trackers[2];
    TestArchive archive;
    archive.options.parameters = {.changeTracking = false};
    const auto backUp = [&] {
      const auto builder = archive.Builder();
      for (uint32_t i = 0; i < 2; ++i) {
        builder->AddPartition(i + 1, std::make_unique<SnapshotEmulation>(disks[i], &trackers[i]),
                              DescribeVolume(disks[i]), {}, false);
      }
      ASSERT_OK(builder->CommitBackup());
    };
    backUp();
    if (kept) {
      TestDisk edited(fat);
      edited.Poke(place, RandomBytes(64, 1));
      TestTracker tracker(fat, edited.Content());
      ASSERT_OK(archive.Save(1, edited, &tracker));
    }
    // A file of 3 MB, rewritten in place on both.
    WriteThroughDriver(&CreateFATDriver, disks[0], 0, RandomBytes(3'000'000, 2), kRewritten, u"a");
    WriteThroughDriver(&ntfs::CreateNTFSDriver, disks[1], 0, RandomBytes(3'000'000, 3), kRewritten,
                       u"a");
    backUp();
    for (TestDisk& disk : disks) {
      disk.ClearRequests();
    }
    backUp();
    const std::vector<Bytes> contents = archive.Contents();
    for (size_t i = 0; i < 2; ++i) {
      readAgain[kept][i] =
          (disks[i].CountSectors(Fdisk::IoOperation::Read) - AnalysisReads(disks[i].Content())) *
          512;
      disks[i].SaveTo(folder_ / "live");
      EXPECT_EQ(Differences(AllocatedRanges(folder_ / "live", i == 0 ? 512 : 4096),
                            disks[i].Content(), contents[contents.size() - 2 + i]),
                0)
          << i;
    }
  }
  // About one chunk of 256 KiB for the place that the edit wrote.
  EXPECT_LE(readAgain[true][0], readAgain[false][0] + 2 * 256 * kKiB);
  EXPECT_EQ(readAgain[true][1], readAgain[false][1]);
}

// Each backup describes the volume anew; the same volume is still the same partition, so a second
// backup of it builds on the first and passes nothing of its unchanged files to writing.
TEST_F(Volumes, ASecondBackupOfAnUnchangedVolumeBuildsOnTheFirst) {
  for (const Fixture& fixture : {kFat16, kFixtures[2]}) {
    SCOPED_TRACE(fixture.name);
    const Bytes source = ReadHostFile(Make(fixture));
    TestArchive archive;
    archive.options.parameters = {};
    ASSERT_OK(archive.BackUp(source));
    const uint64_t firstPassed = archive.BytesPassed();
    ASSERT_OK(archive.BackUp(source));
    EXPECT_LT(archive.BytesPassed(), firstPassed / 8);
    const std::vector<Bytes> contents = archive.Contents();
    ASSERT_EQ(contents.size(), 2);
    EXPECT_EQ(Differences(AllocatedRanges(folder_ / "f", fixture.unitBytes), source, contents[1]),
              0);
  }
}

// A volume that the user of the mounted disk grows into the rest of its partition, and fills.
struct Growth {
  const char* name;
  // Leaves in "f" a partition whose file system takes the first half.
  const char* make;
  // Grows the volume in "e" to the whole partition, in place.
  std::function<void(const std::string& image)> grow;
  // Copies the file "g" onto the volume in "e", and out of the volume in "r" as "h".
  const char* put;
  const char* get;
  const char* check;   // Of the volume in "r".
  uint32_t unitBytes;  // Of blkls.
};

TEST_F(Volumes, AVolumeGrownOnTheMountedDiskIsSavedWhole) {
  constexpr uint64_t kPartitionBytes = 128 * kMiB;
  const Growth growths[] = {
      {"FAT32, grown by the resizer",
       "truncate -s 128M f && mkfs.fat -F 32 -s 1 f 65536 >/dev/null && mcopy -i f a b c ::",
       [](const std::string& image) {
         TestDisk disk(image);
         const PartitionInformation source = DescribeVolume(disk);
         ASSERT_EQ(source.fsSectors, kPartitionBytes / 512 / 2);
         PartitionInformation grown = PlacementOn(disk);
         CopyPartition(grown, source, {.fsType = FSType::FAT32});
       },
       "mcopy -i e g ::", "mcopy -i r ::g h", "fsck.fat -n r", 512},
      {"NTFS, grown by ntfsresize",
       "truncate -s 128M f && mkntfs -F -Q -s 512 -c 4096 -p 0 -H 255 -S 63 f 131072 >/dev/null && "
       "ntfscp -q f a /a && ntfscp -q f b /b && ntfscp -q f c /c",
       [this](const std::string&) { Run("ntfsresize -f -f -P -b e >/dev/null"); },
       "ntfscp -f -q e g /g", "ntfscat -f r /g > h", "ntfsfix -n r", 4096},
  };
  for (const Growth& growth : growths) {
    SCOPED_TRACE(growth.name);
    Run(std::string(kFiles) + " && rm -f f && " + growth.make + " 2>/dev/null");
    TestArchive archive;
    archive.options.parameters = {};
    ASSERT_OK(archive.BackUp(ReadHostFile(folder_ / "f")));

    // As a mount serves a point: as long as the partition, zeros past the file system, and
    // what the archive leaves out written by the fix-up.
    const auto serve = [&](uint32_t index, const std::string& path) {
      Bytes stored = ReadPartition(*archive.Reader(), index);
      EXPECT_LE(stored.size(), kPartitionBytes);
      stored.resize(kPartitionBytes);
      TestDisk disk(stored);
      ASSERT_OK(archive.Reader()->FixPartitionAfterRestore(index, PlacementOn(disk),
                                                           {.keepGeometry = true}));
      disk.SaveTo(path);
    };
    serve(1, folder_ / "e");
    growth.grow(folder_ / "e");
    // More than the volume held before it grew.
    Run("head -c 80000000 /dev/urandom > g && " + std::string(growth.put));
    TestDisk edited(ReadHostFile(folder_ / "e"));
    Bytes stored = ReadPartition(*archive.Reader(), 1);
    ASSERT_LT(stored.size(), kPartitionBytes);
    stored.resize(kPartitionBytes);
    // The fix-up's writes are in the changes file as well.
    TestTracker tracker(stored, edited.Content());
    ASSERT_OK(archive.Save(1, edited, &tracker));

    const std::vector<Bytes> contents = archive.Contents();
    ASSERT_EQ(contents.size(), 2);
    // The point is as long as the grown volume, which the tools let end a few sectors early.
    EXPECT_GE(contents[1].size(), kPartitionBytes - 8 * kKiB);
    serve(3, folder_ / "r");
    Run(std::string(growth.check) + " >/dev/null && " + growth.get);
    EXPECT_TRUE(ReadHostFile(folder_ / "h") == ReadHostFile(folder_ / "g"));
    EXPECT_EQ(Differences(AllocatedRanges(folder_ / "e", growth.unitBytes), edited.Content(),
                          contents[1]),
              0);
    // The point it was saved from is as it was.
    EXPECT_EQ(Differences(AllocatedRanges(folder_ / "f", growth.unitBytes),
                          ReadHostFile(folder_ / "f"), contents[0]),
              0);
  }
}

// Another volume of the same layout, with a file of the same name, size and times, is no parent:
// trusting its unchanged entries would keep the other volume's data in place of this one's.
TEST_F(Volumes, AVolumeWithAnotherIdentifierIsNoParent) {
  Run("for v in 11111111 22222222; do head -c 3000000 /dev/urandom > a && "
      "touch -d '2020-01-01 00:00:00' a && "
      "mkfs.fat -C -F 16 -s 4 -i $v $v 32768 >/dev/null && mcopy -m -i $v a ::; done");
  TestArchive archive;
  archive.options.parameters = {};
  for (const char* name : {"11111111", "22222222"}) {
    ASSERT_OK(TestArchive::Commit(*archive.Builder(), ReadHostFile(folder_ / name)));
  }
  const std::vector<Bytes> contents = archive.Contents();
  ASSERT_EQ(contents.size(), 2);
  EXPECT_EQ(Differences(AllocatedRanges(folder_ / "22222222", 512),
                        ReadHostFile(folder_ / "22222222"), contents[1]),
            0);
}

// A FAT kept whole at the caller's request is stored in blocks that divide its partition, here
// blocks of 8 sectors, as many as its clusters hold. Its size as the list states it (33,024
// sectors, the record 18, 0x00, 0x02, 0x00, 0x81) has no checksum: a flip that makes it a block
// or more larger would serve sectors that were never stored, and the point's count of what it read
// makes the mount and the check refuse it. One that makes it larger by less than a block reads
// zeros there, as the last sectors of a partition whose volume preferred a block that does not
// divide it, which its writer did not store.
TEST_F(Volumes, AFatCopiedSectorBySectorThatSeemsLargerByABlockIsCorrupt) {
  Run("rm -f w && seq 1 400000 > b && mkfs.fat -C -F 16 -s 8 w 16512 >/dev/null && mcopy -i w b "
      "::");
  const Bytes content = ReadHostFile(folder_ / "w");
  TestDisk disk(content);
  const PartitionInformation record = DescribeVolume(disk);
  ASSERT_EQ(record.fsType, FSType::FAT16);
  ASSERT_EQ(record.sectorsPerBlock, 8U);
  VolumeDescription description;
  description.sectorBySector = true;
  MemoryFile archive;
  {
    const auto builder = OpenBuilder(archive.Reopen());
    builder->AddPartition(1, std::make_unique<TestSnapshot>(disk), record, description, false);
    ASSERT_OK(builder->CommitBackup());
  }
  ASSERT_EQ(ReadPartition(*OpenImage(archive.Reopen()), 1), content);
  ASSERT_OK(OpenImage(archive.Reopen())->CheckArchive(nullptr, nullptr));
  const Bytes sound = archive.Data();
  for (const uint8_t flip : {0x01, 0x02, 0x04, 0x08, 0x10}) {
    const uint64_t sectors = 33024 ^ flip;
    SCOPED_TRACE(testing::Message() << "33,024 sectors to " << sectors);
    archive.Data() = sound;
    const auto found = std::ranges::find_end(archive.Data(), Bytes{18, 0x00, 0x02, 0x00, 0x81});
    ASSERT_FALSE(found.empty());
    found[3] ^= flip;
    if (sectors / 8 != 33024 / 8) {
      EXPECT_THROWS_CODE(ReadPartition(*OpenImage(archive.Reopen()), 1),
                         ResizerError::CorruptImage);
      EXPECT_CODE(OpenImage(archive.Reopen())->CheckArchive(nullptr, nullptr),
                  ResizerError::CorruptImage);
      continue;
    }
    Bytes grown = content;
    grown.resize(sectors * 512, 0);
    EXPECT_EQ(ReadPartition(*OpenImage(archive.Reopen()), 1), grown);
    EXPECT_OK(OpenImage(archive.Reopen())->CheckArchive(nullptr, nullptr));
  }
}

// The header of a chunk map has no checksum. Among its numbers, where the map's block 0 lies
// before the partition moves every stored sector, the boot sector too, while each chunk still
// reads. A FAT16 of 8,192 sectors stored by its analysis, in one plain point: each flip of a bit
// of its map's header is refused by the mount and the check, or leaves every sector that blkls
// calls allocated as it was.
TEST_F(Volumes, AFlipInTheMapOfAVolumeStoredByItsAnalysisIsRefusedOrHarmless) {
  Run("rm -f f && " + std::string(kFiles) + " && mkfs.fat -C -F 16 -s 1 f 4096 >/dev/null && " +
      "mcopy -i f b c ::");
  const std::string image = folder_ / "f";
  const Bytes source = ReadHostFile(image);
  const auto allocated = AllocatedRanges(image, 512);
  MemoryFile archive;
  TestDisk disk(source);
  {
    const auto builder = OpenBuilder(archive.Reopen());
    builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    ASSERT_OK(builder->CommitBackup());
  }
  PartitionImageParameters parameters;
  {
    PartitionInformation record;
    ASSERT_OK(OpenImage(archive.Reopen())->GetPartitionImageParameters(1, record, parameters));
    ASSERT_FALSE(parameters.description.sectorBySector);
    ASSERT_EQ(record.fsType, FSType::FAT16);
  }
  const Bytes sound = archive.Data();
  const uint64_t header = parameters.regions.map.position;
  int refused = 0;
  for (uint64_t at = header; at <= header + sound[header]; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << at - header << " of the map, bit " << bit);
      archive.Data() = sound;
      archive.Data()[at] ^= uint8_t(1U << bit);
      const auto reader = OpenImage(archive.Reopen());
      std::unique_ptr<VirtualPartitionImage> partition;
      const Common::Error opened = reader->GetVirtualPartition(1, partition, false);
      const Common::Error check = reader->CheckArchive(nullptr, nullptr);
      if (opened) {
        EXPECT_TRUE(check);
        ++refused;
        continue;
      }
      Bytes served(source.size());
      if (partition->ReadSectors(0, served) || check) {
        ++refused;
        continue;
      }
      EXPECT_EQ(Differences(allocated, source, served), 0);
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace resizer
