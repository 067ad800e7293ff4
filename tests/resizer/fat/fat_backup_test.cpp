// The processor as a source: checks, damage, and what backups and restores ask of it.
#include "fat_partition.h"
#include "resizer/generic/file_enumerator.h"
#include "support/disk/test_snapshot.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;
using enum FileSelection;

// Answers the enumerator from a table of paths and notes what it was shown, so a test can both
// steer a traversal and check what it reported.
struct Chooser : FileEnumerator {
  FileSelection Select(BackupFileInfo& item) override {
    // Dropping the leading separator makes the keys match the paths of a Tree, such as "Some
    // Folder/nested".
    const std::string path = Utf16ToUtf8(item.FullPath()).substr(1);
    sizes[path] = item.Size();
    positions[path] = item.InodeId();
    modified[path] = item.ModificationTime();
    // The lookup with [] would insert a zero selection for an unknown path, so contains() has to
    // come first for `otherwise` to apply.
    return answers.contains(path) ? answers[path] : otherwise;
  }

  std::map<std::string, FileSelection> answers;
  FileSelection otherwise = IncludeAndAskAboutContent;
  std::map<std::string, uint64_t> sizes;
  // The id of a file is the byte offset of its short directory entry on the disk, which is why
  // tests pass these values straight to Peek and Patch.
  std::map<std::string, uint64_t> positions;
  std::map<std::string, uint64_t> modified;
};

// Leaves only what a backup would have stored.
void SpoilTheRest(TestDisk& disk, const PartitionInformation& record, const UsedBlocks& used) {
  // Takes sectors from `first` up to but not including `end`. The fill is not zero, so a structure
  // that should have been rebuilt cannot pass by happening to be blank.
  const auto spoil = [&](uint64_t first, uint64_t end) {
    disk.Poke(first * record.sectorSize, Bytes((end - first) * record.sectorSize, 0xA7));
  };
  // The bounds alternate between the start and the end of a stored region, and the last one is
  // where block 0 begins. With four bounds, only the sectors from the second to the third are
  // spoiled; with two, none are.
  const NumberArray& bounds = used.regionBoundaries;
  for (uint64_t i = 1; i + 1 < bounds.Size(); i += 2) {
    spoil(bounds.Get(i), bounds.Get(i + 1));
  }
  const auto sectorOf = [&](uint64_t block) {
    return bounds.Get(bounds.Size() - 1) + block * record.sectorsPerBlock;
  };
  // Walks the runs of clear bits. If blocks 0 to 3 and 6 of ten are used, it spoils 4 to 5 and
  // then 7 to 9; the min() ends the last run at the size of the bitmap when no set bit follows.
  for (uint64_t block = used.blocks.FindClear(); block < used.blocks.Size();) {
    const uint64_t end = std::min(used.blocks.FindSet(block), used.blocks.Size());
    spoil(sectorOf(block), sectorOf(end));
    block = used.blocks.FindClear(end);
  }
}

// The members are initialized in the order of declaration, and that order matters: the sample
// files must be on the volume before the record is taken, and the disk must exist before the
// snapshot refers to it.
struct FatBackup : testing::TestWithParam<FatFormat> {
  FatPartition volume{GetParam()};
  Tree tree = volume.FillWithSample();
  PartitionInformation record = volume.Record();
  TestSnapshot snapshot{volume.disk};
  UsedBlocks used;
  FileSystemBitmaps bitmaps;
};

// OneFat adds a volume with a single FAT, where there is no second copy to compare or to rebuild.
INSTANTIATE_TEST_SUITE_P(, FatBackup,
                         testing::Values(kLabelled12, kLabelled16, kLabelled32, kLargeSectors,
                                         FatFormat{"OneFat", "-F 32 -s 1 -f 1 -n LAB", 34000}),
                         [](const auto& info) { return info.param.name; });

TEST_P(FatBackup, FindsWhatTheToolsFind) {
  std::map<std::string, uint64_t> sizes;
  uint64_t bytes = 0;
  for (const auto& [path, entry] : tree) {
    bytes += sizes[path] = entry.content.size();
  }
  record = volume.Checked();
  EXPECT_EQ(UsageOf(record), volume.UsageByFsck());
  EXPECT_EQ(record.conditionFlags, 0u);
  EXPECT_EQ(record.volumeLabel, u"LAB");
  // The root counts as a directory but has no entry in the tree, so five directories here go with
  // only four tree entries that are not files.
  EXPECT_EQ(record.directoryCount, 5u);
  EXPECT_EQ(record.fileCount, tree.size() - 4);
  EXPECT_EQ(record.fileBytes, bytes);

  Chooser all;
  TraverseFSDirectoryTree(record, {}, all, 0);
  EXPECT_EQ(all.sizes, sizes);
  EXPECT_EQ(all.modified["big.bin"], 1'700'000'000'000u);
  // The position has to lead to the 8.3 entry itself, whose name is 11 characters padded with
  // spaces.
  EXPECT_EQ(AsText(volume.Peek<fat::ShortName>(all.positions["EMPTY"])), "EMPTY      ");
  EXPECT_EQ(AsText(volume.Peek<fat::ShortName>(all.positions["Some Folder/nested"])),
            "NESTED     ");
  all.otherwise = static_cast<FileSelection>(5);
  EXPECT_THROWS_CODE(TraverseFSDirectoryTree(record, {}, all, 0), ResizerError::Canceled);
  EXPECT_EQ(volume.disk.CountRequests(IoOperation::Write), 0u);
}

TEST_P(FatBackup, UsedBlocksAndTheFixUpRestoreTheVolume) {
  GetUsedBlocks(&volume.disk, record, used, /*excludePagefiles=*/false);
  // fsck prints used and total clusters as "used/total", so the bitmap is put into the same form
  // for the comparison.
  EXPECT_EQ(std::to_string(used.blocks.Count()) + "/" + std::to_string(used.blocks.Size()),
            volume.UsageByFsck());
  std::set<uint64_t> chains;
  for (const auto& [path, entry] : tree) {
    // An empty file owns no cluster and so has no chain to look up.
    if (entry.kind == EntryKind::Directory || !entry.content.empty()) {
      const std::vector<uint64_t> clusters = volume.Clusters(path);
      chains.insert(clusters.begin(), clusters.end());
    }
  }
  // On FAT32 the root directory is an ordinary cluster chain in the data area. On FAT12 and FAT16
  // it lies before that area and has no bits in the bitmap.
  if (std::string_view(GetParam().options).starts_with("-F 32")) {
    const std::vector<uint64_t> root = volume.Clusters("");
    chains.insert(root.begin(), root.end());
  }
  EXPECT_EQ(SetBits(used.blocks), chains);

  UsedBlocks withoutSwap;
  GetUsedBlocks(&volume.disk, record, withoutSwap, /*excludePagefiles=*/true);
  for (const uint64_t cluster : volume.Clusters("pagefile.sys")) {
    EXPECT_FALSE(withoutSwap.blocks.Test(cluster));
    // Setting the swap file's bits again must give back the full bitmap, which proves that leaving
    // it out drops those clusters and no others.
    withoutSwap.blocks.Set(cluster);
  }
  EXPECT_EQ(withoutSwap.blocks, used.blocks);

  // From here on only what the bitmap and the region bounds cover is intact, so a volume without
  // faults shows that FixPartition rebuilds the rest from it.
  SpoilTheRest(volume.disk, record, used);
  FixPartition(record, {.keepGeometry = true});
  EXPECT_EQ(volume.Faults(tree), "");
}

TEST_P(FatBackup, AFilteredBackupRestoresExactlyTheChosenFiles) {
  Chooser chooser;
  // Files without an answer of their own get AskAboutContent. In the result that keeps EMPTY, as
  // well as the directories leading to a chosen file, but not the other files with content.
  chooser.otherwise = AskAboutContent;
  chooser.answers = {{"Some Folder/nested", Include},
                     {"Some Folder/file number 20", IncludeWithContent},
                     {"other/deep/leaf", Include},
                     {"big.bin", Exclude}};
  Bitmap filter;
  // Updates `used` as well as `filter`: the spoiling below relies on `used` no longer covering the
  // files left out, and FixPartition needs `filter` to drop their entries.
  GetFilteredFileSystemBitmaps(&snapshot, record, used, false, bitmaps, 0, chooser, 0, filter);
  EXPECT_EQ(record.conditionFlags, 0u);
  SpoilTheRest(volume.disk, record, used);
  FixPartition(record, {}, filter);

  const std::set<std::string> kept = {
      "EMPTY", "Some Folder", "Some Folder/nested", "Some Folder/file number 20",
      "other", "other/deep",  "other/deep/leaf"};
  std::erase_if(tree, [&](const auto& entry) { return !kept.contains(entry.first); });
  EXPECT_EQ(volume.Faults(tree), "");
  // The clusters of the dropped files must be free in the restored FAT as well, not just
  // unreachable from the directories.
  EXPECT_EQ(volume.Checked().freeBlocks, used.blocks.Size() - used.blocks.Count());
}

TEST_P(FatBackup, OnlyChangedOpenAndNewestFilesCountAsChanged) {
  // A rewrite in the two seconds of the newest write time may leave its entry as it was, so the
  // files that new are read again whatever their entries say. The sample's are all equally new;
  // one is made a day newer.
  Chooser all;
  TraverseFSDirectoryTree(record, {}, all, 0);
  // The day is in the low bits of a FAT date, so adding one moves the entry to the next day.
  volume.Patch<fat::DirectoryEntry>(
      all.positions["Some Folder/file number 20"],
      [](fat::DirectoryEntry& entry) { entry.writeDate = entry.writeDate + 1; });
  const std::vector<uint64_t> newest = volume.Clusters("Some Folder/file number 20");
  // Runs one incremental pass and returns the used clusters that it did not mark as unchanged.
  // `bitmaps` carries the digests from one call to the next, so each result is relative to the
  // previous call and the order of the calls matters.
  const auto changed = [&] {
    GetFileSystemBitmaps(&snapshot, record, used, false, bitmaps, 4);
    std::set<uint64_t> clusters = SetBits(used.blocks);
    std::erase_if(clusters,
                  [&](uint64_t at) { return BitmapWindow{&bitmaps.unchangedBlocks}.Test(at); });
    return clusters;
  };
  // There are no digests yet on the first pass, so the whole volume counts as changed. On the
  // second only the newest file is left.
  const std::set<uint64_t> atFirst = changed();
  EXPECT_EQ(atFirst, SetBits(used.blocks));
  EXPECT_EQ(changed(), std::set<uint64_t>(newest.begin(), newest.end()));

  const std::vector<uint64_t> big = volume.Clusters("big.bin");
  for (size_t i = 0; i < big.size(); ++i) {
    // `second` marks where a run of clusters begins, and runs are cut after 4, the last argument
    // of the pass. Clusters 10 to 14 followed by 20 and 21 would be marked at 10, 14 and 20. The
    // test of i % 4 comes first, so big[i - 1] is not read for i = 0.
    EXPECT_EQ(BitmapWindow{&bitmaps.second}.Test(big[i]), i % 4 == 0 || big[i] != big[i - 1] + 1);
    EXPECT_FALSE(BitmapWindow{&bitmaps.first}.Test(big[i]));
  }
  EXPECT_TRUE(bitmaps.first.Test(volume.Clusters("Some Folder").back()));

  // The digest of a file is part of the archive format.
  auto entry = volume.Peek<fat::DirectoryEntry>(all.positions["big.bin"]);
  // The digest is taken with the access date cleared, so merely reading a file does not make it
  // look changed.
  entry.accessDate = 0;
  // The entry already names the first cluster, so only the numbers of the later ones are added, as
  // 32-bit values.
  const std::vector<uint32_t> later(big.begin() + 1, big.end());
  // `hashes` holds one digest of 16 bytes for each bit set in `hashed`, in cluster order, and a
  // file's bit is that of its first cluster. With five bits set before it, the digest is at byte
  // 80.
  EXPECT_EQ(ByteView(bitmaps.hashes).Read<Md5Digest>(bitmaps.hashed.Count(0, big[0]) * 16),
            Md5().Update(AsBytes(entry)).Update(ElementBytes(later)).Finish());

  // The attribute is stored in the entry of the file, so both the file and the directory holding
  // that entry change. The parent "other" does not, since its own entries stay as they were.
  volume.Tool("mattrib", "+h ::/other/deep/leaf");
  // An open file is named by the position of its entry. The list is deliberately out of order and
  // has the lowest and the highest id in it, which must not add or hide anything.
  snapshot.openFiles = {UINT64_MAX, all.positions["pagefile.sys"], 0};
  std::set<uint64_t> expected(newest.begin(), newest.end());
  for (const char* path : {"other/deep/leaf", "other/deep", "pagefile.sys"}) {
    const std::vector<uint64_t> clusters = volume.Clusters(path);
    expected.insert(clusters.begin(), clusters.end());
  }
  EXPECT_EQ(changed(), expected);

  // 15 bytes are less than one digest, so the stored digests no longer fit the bits in `hashed`.
  // The pass must then treat everything as changed instead of trusting them.
  bitmaps.hashes.resize(15);
  EXPECT_EQ(changed(), atFirst);
}

TEST_P(FatBackup, ASnapshotReadTouchesEveryUsedCluster) {
  GetUsedBlocks(&volume.disk, record, used, false);
  // The bitmap was taken from the disk itself; only from here on do reads go through the snapshot,
  // which remembers them.
  record.drive = &snapshot;
  Operation{.steps = Operation::kDetect | Operation::kReadFully | Operation::kSnapshot,
            .source = &record}
      .Execute();

  const uint64_t start = GetFATDataStart(record);
  for (uint64_t sector = 0; sector < record.fsSectors; ++sector) {
    ASSERT_EQ(snapshot.WasRead(sector),
              sector < start || used.blocks.Test((sector - start) / record.sectorsPerBlock))
        << sector;
  }
}

// FAT16 with one sector per cluster. Clusters: A 2-4, "Long name" 5, SUB 6, SUB/B 7-8.
struct SmallVolume : FatPartition {
  // The order of the files and their sizes fix the cluster numbers that the damage cases rely on:
  // 1500 bytes take three clusters of 512, one byte takes one, the directory one and 600 bytes
  // two. Changing any of them moves the targets of Link and EditSub.
  SmallVolume() : FatPartition(kFat16) {
    Fill({{"A", TreeEntry::File(RandomBytes(1500))}});
    Fill({{"Long name", TreeEntry::File(RandomBytes(1))}});
    Fill({{"SUB", TreeEntry::Directory()}, {"SUB/B", TreeEntry::File(RandomBytes(600))}});
    good = Checked();
  }

  // Overwrites one 16-bit FAT entry in the first `copies` FATs. Entry 100 is at byte 200 of its
  // FAT. With `copies` at 1 only the first FAT changes, which makes the two differ.
  void Link(uint32_t number, uint16_t next, uint32_t copies = 2) {
    for (uint32_t copy = 0; copy < copies; ++copy) {
      disk.Poke((good.reservedSectors + copy * good.sectorsPerFat) * 512 + number * 2,
                AsBytes(next));
    }
  }
  // Slots 0 to 3 of the root are A, the long name, its short entry and SUB.
  void EditRoot(uint32_t slot, void (*change)(fat::DirectoryEntry&)) {
    // The fixed root directory ends where the data area starts, so its first sector is found by
    // counting back from there.
    Patch<fat::DirectoryEntry>(
        (GetFATDataStart(good) - good.rootDirectorySectors) * 512 + slot * 32, change);
  }
  void EditSub(uint32_t slot, void (*change)(fat::DirectoryEntry&)) {
    // SUB is cluster 6 and numbering starts at 2, so with one sector per cluster it lies 4 sectors
    // into the data area. Slots 0 and 1 are its "." and ".." entries.
    Patch<fat::DirectoryEntry>((GetFATDataStart(good) + 4) * 512 + slot * 32, change);
  }

  PartitionInformation good;
};

TEST(FatDamage, GivesItsErrorOrConditionAndNothingIsWritten) {
  using namespace fat_condition;
  using V = SmallVolume&;
  using E = fat::DirectoryEntry&;
  using Code = ResizerError;
  // An empty error means that the check must succeed and only set the given conditions. A chain
  // too short for its file is an error: ending A at cluster 3 leaves 1024 bytes for a size of
  // 1500. A chain too long is only a condition: a size of 10 needs one of its three clusters.
  // "Wrong parent" points the ".." of SUB at SUB itself, where a child of the root must have 0.
  const struct {
    const char* name;
    void (*damage)(V);
    Code error;
    // Stays 0 for the cases with an error, so these also check that a failed read leaves no
    // condition behind.
    uint32_t conditions = 0;
  } cases[] = {
      {"cross-link", [](V v) { v.Link(7, 4); }, Code::CorruptFAT},
      {"file loop", [](V v) { v.Link(3, 2); }, Code::CorruptFAT},
      {"directory loop", [](V v) { v.Link(6, 6); }, Code::CorruptFAT},
      {"chain into a free cluster", [](V v) { v.Link(3, 100); }, Code::CorruptFAT},
      {"free first cluster", [](V v) { v.Link(5, 0); }, Code::CorruptFAT},
      {"short chain", [](V v) { v.Link(3, 0xFFFF); }, Code::InvalidFileSize},
      {"wrong parent", [](V v) { v.EditSub(1, [](E e) { e.firstClusterLow = 6; }); },
       Code::CorruptDirectory},
      {"sized directory", [](V v) { v.EditRoot(3, [](E e) { e.size = 1; }); },
       Code::CorruptDirectory},
      {"beyond the end", [](V v) { v.EditRoot(0, [](E e) { e.firstClusterLow = 60000; }); },
       Code::CorruptDirectory},
      {"long chain", [](V v) { v.EditRoot(0, [](E e) { e.size = 10; }); }, {}, kNeedsRepair},
      {"lost cluster", [](V v) { v.Link(100, 0xFFFF); }, {}, kNeedsRepair},
      {"dirty FAT", [](V v) { v.Link(1, 0x7FFF); }, {}, kNeedsRepair},
      {"growing swap file",
       [](V v) {
         // The size of 99,999 is far more than three clusters hold, which is InvalidFileSize for
         // other files. Under the swap file's name it is only a condition.
         v.EditRoot(0, [](E e) {
           CopyBytes(e.name, ToBytes("WIN386  SWP"));
           e.size = 99999;
         });
       },
       {},
       kNeedsRepair},
      {"checksum", [](V v) { v.EditRoot(2, [](E e) { ++e.name[0]; }); }, {}, kOrphanLongNames},
      {"different FATs", [](V v) { v.Link(100, 0xFFF7, 1); }, {}, kDifferentFatCopies},
  };
  SmallVolume volume;
  // Must reach past the furthest sector that a case edits, the cluster of SUB, because writing it
  // back is what undoes the previous case.
  const Bytes intact = volume.disk.Peek(0, 64 * kKiB);
  for (const auto& [name, damage, error, conditions] : cases) {
    SCOPED_TRACE(name);
    volume.disk.Poke(0, intact);
    damage(volume);
    // A fresh record for each case keeps the conditions of the previous one out of the comparison.
    PartitionInformation record = volume.Record();
    const Operation check{
        .steps = Operation::kDetect | Operation::kReadFully | Operation::kStoreSource,
        .source = &record,
        .destination = &record};
    EXPECT_THROWS_CODE(check.Execute(), error);
    EXPECT_EQ(record.conditionFlags, conditions);
    // Fixing and copying must refuse the damaged volume with the same error as the check, and
    // before their first write. The pokes of this test do not count as write requests.
    if (error != Code{}) {
      EXPECT_THROWS_CODE(FixPartition(record, {}, Bitmap(100, true)), error);
      EXPECT_THROWS_CODE(CopyPartition(record, volume.Record(), {.fsType = FSType::FAT16}), error);
    }
    EXPECT_EQ(volume.disk.CountRequests(IoOperation::Write), 0u);
  }
}

TEST(FatDamage, AShallowReadKeepsAClusterWhoseEntryIsInvalidButNoBadOne) {
  SmallVolume volume;
  // Cluster 8 is the last one of SUB/B. Its entry now holds 1, which is neither a link nor an end
  // mark, yet the cluster must stay in the backup. Cluster 9 gets FAT16's mark for a bad cluster.
  volume.Link(8, 1);
  volume.Link(9, 0xFFF7);
  PartitionInformation record = volume.Record();
  UsedBlocks used;
  GetUsedBlocks(&volume.disk, record, used, false);
  // Bits are cluster numbers less 2, so clusters 2 to 8 are bits 0 to 6. The bad cluster 9 would
  // be bit 7 and shows up only in badBlocks.
  EXPECT_EQ(SetBits(used.blocks), (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(record.conditionFlags, fat_condition::kNeedsRepair);
  EXPECT_EQ(record.badBlocks, 1u);
}

TEST(FatBootSector, IsRefusedWhenItCannotBeTrusted) {
  using Boot = fat::BootSector32&;
  using Code = ResizerError;
  // Each case spoils one field of an otherwise valid boot sector. 100 root entries of 32 bytes do
  // not fill whole sectors, 3 sectors per cluster is not a power of two, and cluster numbers start
  // at 2, so the root cannot be at 1. The empty error marks the one change that must be tolerated.
  const struct {
    bool fat32;
    void (*change)(Boot);
    Code error = Code::InvalidFileSystem;
  } cases[] = {
      {false, [](Boot b) { b.signature = 0; }},
      {false, [](Boot b) { b.bios.bytesPerSector = 1024; }},
      {false, [](Boot b) { b.bios.bytesPerSector = 0; }, {}},
      {false, [](Boot b) { b.bios.sectorsPerCluster = 3; }},
      {false, [](Boot b) { b.bios.rootEntries = 100; }},
      {false, [](Boot b) { b.bios.fatSectors16 = 15; }},        // Would turn it into FAT12.
      {true, [](Boot b) { b.fat32.fatSectors = 0x80000010; }},  // Two of these wrap 32 bits.
      {true, [](Boot b) { b.fat32.rootCluster = 1; }},
      {true, [](Boot b) { b.fat32.extendedFlags = 2; }},
      {true, [](Boot b) { b.fat32.version = 1; }, Code::UnsupportedFileSystemVersion},
      {true, [](Boot b) { b.bios.totalSectors32 += 1; }, Code::InvalidPartitionSize},
  };
  FatPartition volumes[] = {FatPartition(kFat16), FatPartition({"", "-a -F 32 -s 1", 34000})};
  for (const auto& test : cases) {
    SCOPED_TRACE(&test - cases);
    // The flag serves as the index: false picks the FAT16 volume and true the FAT32 one.
    FatPartition& volume = volumes[test.fat32];
    const Bytes intact = volume.disk.Peek(0, 512);
    volume.Patch<fat::BootSector32>(0, test.change);
    EXPECT_THROWS_CODE(volume.Checked(), test.error);
    volume.disk.Poke(0, intact);
  }
}

// The width of the entries follows from the count of clusters alone, and a FAT too short for the
// data area shortens the volume, unless that would change the width.
TEST(FatBootSector, TheClusterCountDecidesTheTypeAndAShortFatTheSize) {
  constexpr uint32_t kMetadata = 1 + 32;  // The boot sector and a root of 512 entries.
  // A FAT of n sectors describes n * 256 - 2 clusters with 16-bit entries, as the first two
  // entries belong to no cluster. 20 sectors give 5118, still FAT16, so the volume is cut to that.
  // 12 sectors give 3070, which would mean FAT12, so the volume is refused. 4085 clusters are the
  // most for FAT12 and 65,525 the most for FAT16.
  const struct {
    uint32_t dataSectors;
    uint16_t fatSectors;
    uint32_t clusters;  // 0: refused.
    bool fat12;
    bool truncated;
  } cases[] = {
      {4085, 12, 4085, true, false},
      {4086, 16, 4086, false, false},
      {65'525, 256, 65'525, false, false},
      {65'526, 256, 0},
      {10'000, 20, 20 * 256 - 2, false, true},
      {5000, 12, 0},
      {4000, 3, 3 * 512 * 8 / 12 - 2, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.dataSectors);
    Bytes sector(512);
    auto& boot = MutableByteView(sector).At<fat::BootSector16>();
    boot.bios.jump = {fat::kShortJump, 0x3C, 0x90};
    boot.bios.bytesPerSector = 512;
    boot.bios.sectorsPerCluster = 1;
    boot.bios.reservedSectors = 1;
    boot.bios.fatCount = 2;
    boot.bios.rootEntries = 512;
    boot.bios.fatSectors16 = test.fatSectors;
    // With one sector per cluster, the data sectors are also the number of clusters the volume
    // claims to have.
    boot.bios.totalSectors32 = kMetadata + 2 * test.fatSectors + test.dataSectors;
    boot.signature = fat::kBootSignature;
    if (test.clusters == 0) {
      EXPECT_THROWS_CODE(ParseBootSector(sector, false), ResizerError::InvalidFileSystem);
      continue;
    }
    const FatBootInfo info = ParseBootSector(sector, false);
    EXPECT_EQ(info.layout.clusterCount, test.clusters);
    EXPECT_EQ(info.layout.IsFat12(), test.fat12);
    EXPECT_EQ(info.truncatedFat, test.truncated);
    // The size follows the clusters that were kept: the row with 10,000 data sectors ends up with
    // 33 + 40 + 5118 = 5191 sectors instead of 10,073.
    EXPECT_EQ(info.layout.TotalSectors(), kMetadata + 2 * test.fatSectors + test.clusters);
  }
}

TEST(FatBootSector, TheFixUpFollowsTheActiveFatAndTheNamedBackup) {
  FatPartition volume({"", "-F 32 -s 1 -b 9 -n LAB", 35000});
  const Tree tree = volume.FillWithSample();
  // Bit 7 turns FAT mirroring off and the low bits name FAT 1 as the active one. This comes after
  // filling, while both copies still agree.
  volume.Patch<fat::BootSector32>(0, [](auto& boot) { boot.fat32.extendedFlags = 0x81; });
  PartitionInformation record = volume.Record();
  UsedBlocks used;
  GetUsedBlocks(&volume.disk, record, used, false);
  // Four bounds mean two stored regions with a gap between them, the first FAT, which the next
  // call therefore overwrites.
  ASSERT_EQ(used.regionBoundaries.Size(), 4u);
  SpoilTheRest(volume.disk, record, used);

  // Sector 6 is the usual place of the FAT32 backup boot sector. This volume names sector 9
  // instead, so the fix-up must leave 6 alone.
  const Bytes sector6 = volume.disk.Peek(6 * 512, 512);
  volume.disk.SetGeometry({.sectorsPerTrack = 32, .highestHead = 15});
  // The volume starts at sector 0, and 0 less this base wraps in 32 bits to the 63 hidden sectors
  // expected below.
  FixPartition(record, {.hiddenSectorsBase = static_cast<uint32_t>(-63)});
  // Read from the backup at sector 9, so the values also prove that the fix-up reached it. A
  // highest head of 15 makes 16 heads.
  const auto bios = volume.Peek<fat::BiosParameters>(9 * 512);
  EXPECT_EQ((std::array<uint32_t, 3>{bios.sectorsPerTrack, bios.heads, bios.hiddenSectors}),
            (std::array<uint32_t, 3>{32, 16, 63}));
  EXPECT_EQ(volume.disk.Peek(6 * 512, 512), sector6);
  EXPECT_EQ(volume.Faults(tree), "");

  FixPartition(record, {.keepGeometry = true, .markDirty = true});
  EXPECT_NE(volume.Faults(tree).find("Dirty bit is set"), std::string::npos);
}

}  // namespace
}  // namespace resizer
