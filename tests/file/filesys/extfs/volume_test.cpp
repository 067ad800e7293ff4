// Kinds of volume, and what is common to all their files.

#include <functional>

#include "file/filesys/extfs/ext_volume.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "support/filesys/random_changes.h"

namespace {

// Formats ext volumes with the options that each test names, then reads and changes them through
// the driver. One small tree serves both as content and as expected result, and debugfs and a
// checker judge separately what the driver wrote. An empty text from Differences or Complaints
// means that nothing was found. Tests that count disk writes end the mount first, so that writes
// made at that moment count too.
Tree SampleTree() {
  Bytes sparse(400'000);
  CopyBytes(ByteSpan(sparse).subspan(200'000), RandomBytes(3000));
  // The two links straddle a limit of the format: a target below 60 bytes fits in the inode
  // itself, so 59 stays there and 60 takes a block.
  return {{"dir", TreeEntry::Directory()},
          {"dir/large", TreeEntry::File(RandomBytes(300'001))},
          {"dir/\u4E2D", TreeEntry::File({})},
          {"file", TreeEntry::File(RandomBytes(5000, 2))},
          {"sparse", TreeEntry::File(sparse)},
          {"short", TreeEntry::SymLink(std::string(59, 's'))},
          {"long", TreeEntry::SymLink(std::string(60, 'l'))}};
}

struct Variant {
  const char* name;
  std::string options;
  std::u16string type;
  uint64_t size = 8 * kMiB;
};

class ExtVariants : public testing::TestWithParam<Variant> {};

TEST_P(ExtVariants, ReadsWithoutWritingAndSurvivesRandomChanges) {
  ExtVolume volume(GetParam().options, SampleTree(), GetParam().size);
  EXPECT_EQ(Differences(volume.ReadWithDriver(), SampleTree()), "");
  FileSystemNameRequest type;
  volume.Root().IOCTL(type);
  EXPECT_EQ(type.name, GetParam().type);
  EXPECT_EQ(volume.Root().GetVolumeLabel(), u"label");
  EXPECT_EQ(volume.Root().GetDriveSize().total, GetParam().size);
  volume.Unmount();
  EXPECT_EQ(volume.Disk().CountRequests(Fdisk::IoOperation::Write), 0u);

  // The seed is the length of the options, so a variant repeats the same changes in every run.
  RandomChanges changes({.seed = GetParam().options.size(),
                         .maxTotalBytes = 3 * kMiB,
                         .hardLinks = true,
                         .symLinks = true},
                        SampleTree());
  for (int mount = 0; mount < 2; ++mount) {
    changes.Apply(volume.Root(), 300);
    ASSERT_EQ(volume.Complaints(), "");
  }
  // debugfs reads without the driver, so an error that the driver makes alike in writing and in
  // reading still shows.
  EXPECT_EQ(Differences(volume.ReadWithDebugfs(), changes.Expected()), "");
  EXPECT_EQ(Differences(volume.ReadWithDriver(), changes.Expected()), "");
  changes.RemoveAll(volume.Root());
  EXPECT_EQ(volume.Complaints(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , ExtVariants,
    testing::Values(
        Variant{"ext4", kExt4 + " -g 1024 -N 256", u"Ext4"},
        Variant{"narrow", kExt4 + ",^64bit,^flex_bg -g 1024 -N 256", u"Ext4"},
        Variant{"metaGroups", kExt4 + ",meta_bg,^resize_inode,^flex_bg -g 256 -N 256", u"Ext4"},
        Variant{"blocks4K", kExt4 + " -b 4096", u"Ext4", 16 * kMiB},
        Variant{"blocks64K", kExt4 + ",^has_journal -b 65536 -N 256", u"Ext4", 24 * kMiB},
        Variant{"ext3", "-t ext3 -g 2048", u"Ext3"}, Variant{"revision0", "-r 0", u"Ext2"},
        Variant{"untyped", kExt2 + " -I 128 -O ^filetype", u"Ext2"}),
    [](const auto& variant) { return variant.param.name; });

// The volume must hold SampleTree, which is compared at the end to show that refused changes left
// no trace. The mount is over on return.
void ExpectEveryChangeRefused(ExtVolume& volume) {
  rio_dir& root = volume.Root();
  const auto onFile = [&](auto change) {
    const auto file = volume.Open(u"file");
    change(*file);
    return file->GetError();
  };
  SetFileTimesRequest times;
  EXPECT_CODE(onFile([](rio_file& file) { file.Write(Bytes(10)); }), FileError::ReadOnly);
  EXPECT_CODE(onFile([](rio_file& file) { file.Truncate(9000); }), FileError::ReadOnly);
  EXPECT_CODE(onFile([&](rio_file& file) { file.IOCTL(times); }), FileError::ReadOnly);
  // The tree already has "short", yet ReadOnly is expected for it too, so that answer must win
  // over one about existing names.
  const std::function<void()> changes[] = {
      [&] { root.Create(u"new", false); },
      [&] { root.CreateDir(u"new"); },
      [&] { root.Remove(u"file"); },
      [&] { root.Rename(u"file", u"new"); },
      [&] { root.CreateHardLink(u"new", u"file"); },
      [&] { root.CreateSymLink(u"short", u"x"); },
      [&] { root.SetUnixOwner(u"file", 1, 2); },
      [&] { root.SetUnixPermissions(u"file", 0); },
  };
  for (const auto& change : changes) {
    change();
    EXPECT_CODE(root.GetError(), FileError::ReadOnly);
  }
  EXPECT_EQ(Differences(volume.ReadWithDriver(), SampleTree()), "");
  FlushVolume(root);
  volume.Unmount();
}

TEST(ExtVolumes, FeaturesThatChangesWouldBreakMakeItReadOnly) {
  for (const char* feature : {"metadata_csum,^uninit_bg", "quota", "verity", "sparse_super2"}) {
    SCOPED_TRACE(feature);
    ExtVolume volume(kExt4 + "," + feature, SampleTree());
    ExpectEveryChangeRefused(volume);
    EXPECT_EQ(volume.Disk().CountRequests(Fdisk::IoOperation::Write), 0u);
  }
}

TEST(ExtVolumes, AReadOnlyDiskRefusesBeforeAnythingChanges) {
  ExtVolume volume(kExt4, SampleTree());
  volume.Disk().readOnly = true;
  ExpectEveryChangeRefused(volume);
}

TEST(ExtVolumes, APendingJournalIsLeftForTheChecker) {
  ExtVolume volume(kExt4, SampleTree());
  const std::string found = volume.Debugfs("bmap /file 0");
  // The output repeats the 12 characters of the command before the answer, so the number is read
  // from just behind their last occurrence.
  const uint64_t block = std::stoull(found.substr(found.rfind("bmap /file 0") + 12));
  volume.PutHostFile("block", Bytes(kKiB, 'J'));
  // Logs new content for the file's first block in the journal without applying it. Until Repair
  // the driver must show the old content, as the helper's comparison demands.
  volume.Debugfs("jo\njw -b " + std::to_string(block) + " block\njc");
  ExpectEveryChangeRefused(volume);
  volume.Repair();
  EXPECT_EQ(ReadAt(*volume.Open(u"file"), 0, kKiB), Bytes(kKiB, 'J'));
}

TEST(ExtVolumes, UnknownFeaturesAndBadNumbersAreRefused) {
  for (const char* feature : {"metadata_csum,metadata_csum_seed", "inline_data", "bigalloc",
                              "ea_inode", "large_dir", "casefold", "encrypt", "mmp"}) {
    EXPECT_THROW(ExtVolume(kExt4 + "," + feature, {}, 4 * kMiB).Root(), Common::Error) << feature;
  }
  // With 1 KiB blocks the 4 MiB volume has 4096, so 4097 is one too many. The next count, 2^63 +
  // 4096, times 1024 wraps in 64 bits to exactly 4 MiB, so a test of the product alone would
  // accept it.
  for (const char* damage :
       {"ssv blocks_count 4097", "ssv blocks_count 0x8000000000001000", "ssv inodes_count 11",
        "ssv inode_size 200", "ssv creator_os 3", "ssv desc_size 32", "set_bg 0 checksum 1"}) {
    ExtVolume volume(kExt4, {}, 4 * kMiB);
    volume.Debugfs(damage);
    EXPECT_THROW(volume.Root(), Common::Error) << damage;
  }
}

TEST(ExtVolumes, AFilterHidesInodesAndForbidsChanges) {
  ExtVolume volume(kExt4, SampleTree());
  const uint64_t hidden = volume.Entry(u"file")->InodeId();
  Bytes bitmap(8, 0xFF);
  // One bit per inode, lowest first: inode 13 would clear bit 5 of byte 1. The number must be
  // below 64, the bitmap's size in bits.
  bitmap[hidden / 8] &= ~(1 << hidden % 8);
  const auto root = extfs::CreateExtfsDriver({.volume = &volume.Disk(),
                                              .sectorCount = volume.Disk().GetSectorCount(),
                                              .filter = {bitmap.data(), 64}})
                        ->OpenRoot();
  EXPECT_EQ(Differences(ReadTree(*root), SampleTree()),
            "file is missing\nlost+found is not expected\n");
  root->CreateDir(u"new");
  EXPECT_CODE(root->GetError(), FileError::ReadOnly);
}

TEST(ExtVolumes, AFullVolumeStaysSoundAndGivesAllItsSpaceBack) {
  for (const std::string& options : {kExt4 + " -g 1024", kExt2}) {
    const Tree expected = SampleTree();
    ExtVolume volume(options, expected, 4 * kMiB);
    const uint64_t freeBefore = volume.Root().GetDriveSize().free;
    WriteVolumeFile(volume.Root(), "spare", Bytes(2 * kKiB));
    WriteVolumeFile(volume.Root(), "scattered", {});
    // Writes blocks 0, 2, 4 and 6 and leaves holes between them. These four pieces use up the four
    // extents that an ext4 inode can hold itself.
    for (uint64_t block = 0; block < 8; block += 2) {
      WriteAt(*volume.Open(u"scattered"), block * kKiB, Bytes(kKiB));
    }
    EXPECT_THROWS_CODE(WriteVolumeFile(volume.Root(), "filler", Bytes(4 * kMiB, 1)),
                       FileError::DiskFull);
    const std::string longTarget(100, 'x');
    // Each addition needs a new block, as 100 bytes do not fit in an inode. "short" exists
    // already, and the last comparison requires that its old target outlives the failure.
    for (const Tree& addition : {Tree{{"directory", TreeEntry::Directory()}},
                                 Tree{{"link", TreeEntry::SymLink(longTarget)}},
                                 Tree{{"short", TreeEntry::SymLink(longTarget)}}}) {
      EXPECT_THROWS_CODE(WriteTree(volume.Root(), addition), FileError::DiskFull);
    }
    // The two blocks suffice for the data and for a part of the tree above it.
    volume.Root().Remove(u"spare");
    // On ext2, block 1024 lies beyond the 12 direct and 256 singly indirect ones, so it takes two
    // indirect blocks besides the data, while only two blocks are free.
    EXPECT_THROWS_CODE(WriteAt(*volume.Open(u"scattered"), kMiB, Bytes(1)), FileError::DiskFull);
    EXPECT_EQ(volume.Complaints(), "");

    volume.Root().Remove(u"filler");
    volume.Root().Remove(u"scattered");
    FlushVolume(volume.Root());
    EXPECT_EQ(volume.Root().GetDriveSize().free, freeBefore);
    EXPECT_EQ(volume.Complaints(), "");
    EXPECT_EQ(Differences(volume.ReadWithDebugfs(), expected), "");
  }
}

TEST(ExtVolumes, DamageIsReportedAsCorruption) {
  const Tree tree = {{"dir", TreeEntry::Directory()}, {"file", TreeEntry::File(Bytes(2000, 1))}};
  // In the last case the group's checksum is computed again, so the wrong table position itself
  // has to be noticed, not a checksum mismatch.
  for (const char* damage : {"sif /file block[0] 0", "sif /file block[5] 99999", "sif /file mode 0",
                             "sif /dir size 2048", "zap_block -f /dir -o 4 -l 2 -p 0x7c 0",
                             "freeb 1 4000", "set_bg 2 inode_table 5\nset_bg 2 checksum calc"}) {
    SCOPED_TRACE(damage);
    ExtVolume volume(kExt4 + ",^flex_bg,^has_journal -g 1024", tree, 4 * kMiB);
    volume.Debugfs(damage);
    // Used blocks that are marked free do not disturb reading. They matter only to a write that
    // needs space, hence the 3 MiB.
    const auto use = [&] {
      volume.ReadWithDriver();
      WriteVolumeFile(volume.Root(), "file", Bytes(3 * kMiB));
    };
    EXPECT_THROWS_CODE(use(), FileError::Corrupted);
  }
}

TEST(ExtVolumes, AFlushReportsAFailedWriteAndTheNextOneMakesUpForIt) {
  ExtVolume volume(kExt4);
  WriteTree(volume.Root(), SampleTree());
  // The first write succeeds and all later ones fail, so the disk holds only part of the changes.
  // The driver must keep the rest for the flush after Disarm.
  volume.Disk().FailNth(2, Fdisk::IoOperation::Write, /*forever=*/true);
  EXPECT_THROWS_CODE(FlushVolume(volume.Root()), FileError::Write);
  volume.Disk().Disarm();
  FlushVolume(volume.Root());
  // From here on nothing can reach the disk, so the checks see only what the second flush wrote.
  volume.Disk().readOnly = true;
  EXPECT_EQ(volume.Complaints(), "");
  EXPECT_EQ(Differences(volume.ReadWithDebugfs(), SampleTree()), "");
}

}  // namespace
