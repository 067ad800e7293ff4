// The volume as a whole: geometries, allocation, damage and failing disks.

#include "fat_volume.h"

#include <set>

#include "file/filesys/fat/sequential_sector_set.h"
#include "formats/fat/boot_sector.h"
#include "support/filesys/random_changes.h"

namespace {

using Fdisk::IoOperation;

// Offsets in the tests of kFat16 and kFat32 count in this size. FatGeometries also runs on sectors
// of 4096 bytes and takes the size from its parameter where it matters.
constexpr uint64_t kSector = 512;
constexpr uint64_t kFsInfo = kSector;

// Tests call this again to get the expected tree, so two calls must give the same bytes. The
// 300'001 bytes of big.bin end inside a sector: 585 full sectors of 512 bytes and 481 bytes more.
Tree SampleTree() {
  Tree tree = {{"EMPTY", TreeEntry::File({})},
               {"big.bin", TreeEntry::File(RandomBytes(300'001))},
               {"Some Folder", TreeEntry::Directory()},
               {"Some Folder/nested", TreeEntry::Directory()},
               {"Some Folder/nested/Grüße aus Ж.text", TreeEntry::File(RandomBytes(4096, 2))}};
  // Sizes run from 0 to 39 * 97 = 3783 bytes, so the first file is empty. Each long name takes at
  // least two directory entries of 32 bytes, so the folder itself needs 2560 bytes or more and
  // spans several clusters where these are small.
  for (int i = 0; i < 40; ++i) {
    tree["Some Folder/file number " + std::to_string(i)] = TreeEntry::File(RandomBytes(i * 97, i));
  }
  return tree;
}

// A volume that the driver turns down gives an empty pointer here, which the tests of damaged boot
// sectors rely on.
std::unique_ptr<rio_dir> TryMount(TestDisk& disk) {
  return MountFileSystem({CreateFATDriver}, disk, 0, disk.GetSectorCount());
}

// Googletest builds the fixture anew for each test and format, so no test sees what another one
// wrote.
struct FatGeometries : testing::TestWithParam<FatFormat> {
  FatVolume volume{GetParam()};
};

// The format's name becomes part of the test's name, so it must be unique and hold no blanks or
// punctuation. OneFat has no second copy of the table, and LargeSectors has sectors that are not
// 512 bytes long.
INSTANTIATE_TEST_SUITE_P(, FatGeometries,
                         testing::Values(kFat12, FatFormat{"Fat16", "-F 16 -s 1", 16384},
                                         FatFormat{"OneFat", "-F 16 -s 4 -f 1", 16384}, kFat32,
                                         FatFormat{"LargeSectors", "-F 16 -S 4096 -s 1", 32768,
                                                   4096}),
                         [](const auto& info) { return info.param.name; });

TEST_P(FatGeometries, ReadsWhatMtoolsWroteAndWritesNothing) {
  // The volume starts inside a larger disk, so a driver that forgot to add the start would read
  // the wrong sectors.
  constexpr uint64_t kStart = 63;
  const uint32_t sectorSize = GetParam().sectorSize;
  volume.Fill(SampleTree());
  volume.Tool("mlabel", "::HOLIDAY");
  TestDisk disk(kStart + volume.disk.GetSectorCount(), sectorSize);
  disk.Poke(kStart * sectorSize, volume.disk.Content());
  {
    const auto root = MountVolume(CreateFATDriver, disk, kStart);
    EXPECT_EQ(Differences(ReadTree(*root), SampleTree()), "");
    EXPECT_EQ(root->GetVolumeLabel(), u"HOLIDAY");
    // The file was stored as big.bin; finding it by this spelling needs a lookup that ignores
    // case.
    EXPECT_EQ(root->GetIterator(u"BIG.BIN")->ModificationTime(), 1'700'000'000'000u);
    std::string free = volume.Tool("mdir", "::/ | grep 'bytes free'");
    // mdir groups the digits and adds words; only the digits are left to compare with the driver's
    // number.
    std::erase_if(free, [](char c) { return c < '0' || c > '9'; });
    EXPECT_EQ(std::to_string(root->GetDriveSize().free), free);

    const auto file = root->OpenI(root->GetIterator(u"big.bin")->GetIdentifier().get(), true);
    VolumeSectorRequest location;
    file->Seek(3 * sectorSize);
    file->IOCTL(location);
    // This holds the whole file. The part behind the seek starts at 3 * sectorSize, so with
    // sectors of 512 bytes the run must cover at least 586 - 3 = 583 sectors. The sector in the
    // answer counts from the start of the volume, hence the added kStart.
    const Bytes rest = SampleTree()["big.bin"].content;
    EXPECT_GE(location.sectorCount, DivideRoundingUp(rest.size(), sectorSize) - 3);
    EXPECT_TRUE(
        EqualBytes(disk.Peek((kStart + location.sector) * sectorSize, rest.size() - 3 * sectorSize),
                   ConstByteSpan(rest).subspan(3 * sectorSize)));

    // Straight into aligned memory, and one byte off it.
    for (const size_t shift : {0, 1}) {
      // The additional sector leaves room for the shift by one byte.
      AlignedBuffer memory(rest.size() + sectorSize, sectorSize);
      const ByteSpan into = memory.Span().subspan(shift, rest.size());
      file->Rewind();
      file->Read(into);
      EXPECT_OK(file->GetError());
      EXPECT_TRUE(EqualBytes(into, rest)) << shift;
    }
  }
  // Counted after the block has closed the file and the root, so that a write made while
  // unmounting would show as well.
  EXPECT_EQ(disk.CountRequests(IoOperation::Write), 0u);
}

// mlabel stores a first byte 0xE5 as 0x05 in the root's entry, and unescaped in the boot sector.
// It writes in code page 850, where that byte is a capital letter; the driver reads the code page
// 437 that both tools are then told to read.
TEST_P(FatGeometries, LabelsReadAsMlabelAndFatlabelReadThem) {
  const auto labelsOfTools = [&] {
    std::string mlabel = volume.Tool("DEFAULT_CODEPAGE=437 mlabel", "-s ::");
    // The phrase is 17 characters long with its blanks. Any other answer means that there is no
    // label.
    mlabel = mlabel.starts_with(" Volume label is ") ? mlabel.substr(17) : "";
    std::string fatlabel = RunChecked("fatlabel -c 437 " + Quote(volume.Path()));
    for (std::string* label : {&mlabel, &fatlabel}) {
      // For a text of nothing but blanks find_last_not_of gives npos, and npos + 1 is 0, so the
      // whole text goes.
      label->erase(label->find_last_not_of(" \n") + 1);
    }
    EXPECT_EQ(mlabel, fatlabel);
    return Utf8ToUtf16(mlabel);
  };
  EXPECT_EQ(volume.Mount()->GetVolumeLabel(), labelsOfTools());
  EXPECT_EQ(volume.Mount()->GetVolumeLabel(), u"");
  // mkfs.fat wrote "NO NAME" into the boot sector; a blank field there is no label either.
  const uint64_t bootLabel = offsetof(fat::VolumeIdentity, label) +
                             (std::string_view(GetParam().options).starts_with("-F 32")
                                  ? offsetof(fat::BootSector32, identity)
                                  : offsetof(fat::BootSector16, identity));
  // The field has 11 bytes, filled up with blanks. It lies at byte 71 of a FAT32 boot sector and
  // at byte 43 of the others.
  EXPECT_TRUE(volume.disk.Peek(bootLabel, 11) == ToBytes("NO NAME    "));
  volume.disk.Poke(bootLabel, Bytes(11, ' '));
  EXPECT_EQ(volume.Mount()->GetVolumeLabel(), u"");
  // U+00D5 is byte 0xE5 in code page 850. Read in code page 437 the same byte is U+03C3, which is
  // why the label comes back with another first letter.
  volume.Tool("DEFAULT_CODEPAGE=850 mlabel", "::\u00D5ABC");
  EXPECT_EQ(volume.Mount()->GetVolumeLabel(), labelsOfTools());
  EXPECT_EQ(volume.Mount()->GetVolumeLabel(), u"\u03C3ABC");
}

TEST_P(FatGeometries, RandomChangesLeaveAVolumeThatFsckAccepts) {
  // Taken before the volume is filled, as the measure of what must be free again once everything
  // is removed.
  const uint64_t freshSpace = volume.Mount()->GetDriveSize().free;
  volume.Fill(SampleTree());
  // The limits are shares of the free space, so the same test suits small and large volumes and
  // leaves room for the changes.
  RandomChanges changes({.maxFileSize = freshSpace / 30, .maxTotalBytes = freshSpace / 2},
                        SampleTree());
  for (int round = 0; round < 2; ++round) {
    // The mounted root is a temporary that goes at the end of this statement, so the volume is
    // closed before it is checked. The second round then starts from a volume that the driver
    // itself has written.
    changes.Apply(*volume.Mount(), 250);
    ASSERT_EQ(volume.Faults(changes.Expected()), "");
  }
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), changes.Expected()), "");
  changes.RemoveAll(*volume.Mount());
  EXPECT_EQ(volume.Faults({}), "");
  // A FAT32 root never shrinks.
  EXPECT_NEAR(volume.Mount()->GetDriveSize().free, freshSpace,
              GetParam().kib == kFat32.kib ? 8192 : 0);
}

TEST(FatDriver, RefusesBootSectorsThatItCannotTrust) {
  using Boot = fat::BootSector32;
  const auto refuses = [](const FatFormat& format, std::vector<void (*)(Boot&)> changes) {
    FatVolume volume(format);
    // Kept to undo each change, so that every mount below meets one altered field and not the sum
    // of them.
    const Boot good = volume.Peek<Boot>(0);
    // Without this a volume that fails to mount for some other reason would pass for a refusal.
    EXPECT_TRUE(TryMount(volume.disk));
    for (size_t i = 0; i < changes.size(); ++i) {
      volume.Patch<Boot>(0, changes[i]);
      EXPECT_FALSE(TryMount(volume.disk)) << format.name << " " << i;
      volume.disk.Poke(0, AsBytes(good));
    }
  };
  // Three sectors per cluster is no power of two. A root of 100 entries takes 3200 bytes, which is
  // not a whole number of sectors. A FAT of 15 sectors has 15 * 512 / 2 = 3840 entries, fewer than
  // the 4085 clusters from which FAT16 begins.
  refuses(
      kFat16,
      {[](Boot& b) { b.signature = 0; }, [](Boot& b) { b.bios.jump[0] = 0x90; },
       [](Boot& b) { b.bios.bytesPerSector = 4096; }, [](Boot& b) { b.bios.sectorsPerCluster = 3; },
       [](Boot& b) { b.bios.reservedSectors = 0; }, [](Boot& b) { b.bios.fatCount = 0; },
       [](Boot& b) { b.bios.rootEntries = 100; }, [](Boot& b) { b.bios.totalSectors32 = 8193; },
       // So small a FAT maps no more clusters than FAT12 has.
       [](Boot& b) { b.bios.fatSectors16 = 15; }});
  // Clusters are numbered from 2, so the root cannot start at 1. Two FATs of 0x80000001 sectors
  // add up to 2 in 32 bits, which would look harmless after an overflow. The flags name FAT 2,
  // where the copies are numbered 0 and 1.
  refuses(kFat32, {[](Boot& b) { b.fat32.version = 1; }, [](Boot& b) { b.fat32.rootCluster = 1; },
                   [](Boot& b) { b.fat32.fatSectors = 0x80000001; },
                   [](Boot& b) { b.fat32.extendedFlags = 2; }});
}

TEST(FatDriver, AFullVolumeCutsTheWriteShortAndKeepsEverythingElse) {
  for (const FatFormat& format : {kFat12, kFat16}) {
    FatVolume volume(format);
    Tree expected = {{"first", TreeEntry::File(RandomBytes(5000))}};
    volume.Fill(expected);
    {
      const auto root = volume.Mount();
      const uint64_t space = root->GetDriveSize().free;
      const auto file = root->Create(u"second", false);
      file->Truncate(space + 1);
      const Common::Error full = file->TakeError();
      EXPECT_CODE(full, FileError::DiskFull);
      EXPECT_TRUE(full.GetText().starts_with(u"Error 0x40004\n")) << Utf16ToUtf8(full.GetText());
      // The directory entry stores the size in 32 bits, so 2^32 is one byte too many for the
      // format, whatever space is free. That gives another error than a full disk.
      file->Truncate(uint64_t{1} << 32);
      EXPECT_CODE(file->TakeError(), FileError::Write);
      file->Flush();
      // The two refused truncations must have given back any clusters they took on the way.
      EXPECT_EQ(root->GetDriveSize().free, space);

      Bytes data = RandomBytes(space + 1000);
      uint64_t done = 0;
      // Called with a count, a write that fills the disk is not an error: it stores the first
      // `space` bytes, leaves out the last 1000 and reports the number in `done`.
      file->Write(data, done);
      EXPECT_OK(file->GetError());
      EXPECT_EQ(done, space);
      data.resize(done);
      expected["second"] = TreeEntry::File(data);
      // A folder needs a cluster for its own entries, and none is left.
      root->CreateDir(u"third");
      EXPECT_CODE(root->GetError(), FileError::DiskFull);
    }
    EXPECT_EQ(volume.Faults(expected), "");
  }
}

TEST(FatDriver, AlignedTransfersAreOneRequestAndReadNothingFirst) {
  FatVolume volume(kFat32);
  const auto root = volume.Mount();
  const auto file = root->Create(u"FILE", false);
  AlignedBuffer data(kMiB);
  volume.disk.ClearRequests();
  root->GetDriveSize();
  // The 2048 clusters of the file written below need 16 sectors of table entries, at 4 bytes each.
  // One sector read therefore shows that the free space does not come from going through the
  // table.
  EXPECT_EQ(volume.disk.CountSectors(IoOperation::Read), 1u);

  // This first write allocates the clusters. The requests are cleared after it, so the two that
  // are counted are one overwrite and one read, each of the whole MiB.
  file->Write(data.Span());
  file->Rewind();
  volume.disk.ClearRequests();
  file->Write(data.Span());
  file->Rewind();
  file->Read(data.Span());
  EXPECT_OK(file->GetError());
  EXPECT_EQ(volume.disk.Requests().size(), 2u);
}

TEST(FatDriver, FsInfoIsCorrectedOnlyByADriverThatChangedTheVolume) {
  using Info = fat::FsInfoSector;
  FatVolume volume(kFat32);
  const Tree tree = {{"file", TreeEntry::File(RandomBytes(3 * kSector))}};
  const uint32_t free = volume.Peek<Info>(kFsInfo).freeClusters;
  // 0xFFFFFFFF means that the number is unknown, so the driver has to count the free clusters in
  // the FAT.
  volume.Patch<Info>(kFsInfo, [](Info& info) { info.freeClusters = 0xFFFFFFFF; });
  EXPECT_EQ(volume.Mount()->GetDriveSize().free, free * kSector);
  EXPECT_EQ(volume.disk.CountRequests(IoOperation::Write), 0u);
  WriteTree(*volume.Mount(), tree);
  // The file of 3 * 512 bytes takes three clusters of one sector each.
  EXPECT_EQ(volume.Peek<Info>(kFsInfo).freeClusters, free - 3);

  // With a wrong signature the sector is neither believed nor updated: its count stays at free - 3
  // after the file is removed, while the driver reports the real number.
  volume.Patch<Info>(kFsInfo, [](Info& info) { info.structureSignature = 0; });
  volume.Mount()->Remove(u"file");
  EXPECT_EQ(volume.Peek<Info>(kFsInfo).freeClusters, free - 3);
  EXPECT_EQ(volume.Mount()->GetDriveSize().free, free * kSector);
}

TEST(FatDriver, WithoutMirroringOnlyTheActiveFatIsUsed) {
  using Boot = fat::BootSector32;
  FatVolume volume(kFat32);
  // Bit 7 turns mirroring off, and the low bits choose FAT 1, the second copy.
  volume.Patch<Boot>(0, [](Boot& boot) { boot.fat32.extendedFlags = 0x81; });
  const Boot boot = volume.Peek<Boot>(0);
  const Bytes junk(boot.fat32.fatSectors * kSector, 0xAB);
  // The first FAT follows the reserved sectors. Filled with junk, it would spoil any chain read
  // from it, and a write to it would show in the last comparison.
  volume.disk.Poke(boot.bios.reservedSectors * kSector, junk);
  WriteTree(*volume.Mount(), SampleTree());
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), SampleTree()), "");
  EXPECT_TRUE(volume.disk.Peek(boot.bios.reservedSectors * kSector, junk.size()) == junk);
}

TEST(FatDriver, DamagedChainsAreReportedAsCorruption) {
  FatVolume volume(kFat16);
  volume.Tool("mmd", "::/loop ::/nodots");
  volume.Fill({{"cut", TreeEntry::File(RandomBytes(10 * kSector))}});
  // The table entries changed below are addressed by number, so the clusters must be the expected
  // ones: 2 for the folder and 4 to 13 for the file.
  ASSERT_EQ(volume.Chain("loop") + volume.Chain("cut"), "<2><4-13>");
  const uint64_t table = volume.Peek<fat::BiosParameters>(0).reservedSectors * kSector;
  // Entry 2 now points to itself, which makes an endless chain. Entry 6 becomes the end of a
  // chain, so the file keeps clusters 4, 5 and 6 of its ten.
  volume.disk.Poke(table + 2 * sizeof(le16), AsBytes(le16(2)));
  volume.disk.Poke(table + 6 * sizeof(le16), AsBytes(le16(0xFFFF)));

  const auto root = volume.Mount();
  const auto loop = root->GetIterator(u"loop");
  loop->SizeOnDisk();
  EXPECT_CODE(loop->GetError(), FileError::Corrupted);
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "loop/file"), FileError::Corrupted);

  PhysicalLocationRequest location;
  const auto nodots = root->GetIterator(u"nodots");
  location.entry = nodots.get();
  root->IOCTL(location);
  // Overwrites the first letter of the "." entry with which a folder must begin.
  volume.disk.Poke(location.sector * kSector, ToBytes("X"));
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "nodots/file"), FileError::Corrupted);

  const auto file = root->OpenIO(u"cut", false);
  Bytes data(4 * kSector);
  uint64_t done = 0;
  // Three clusters can still be read, so the data up to there is delivered together with the
  // error. The position then stands at the gap, where the write has to fail too.
  file->Read(data, done);
  EXPECT_EQ(done, 3 * kSector);
  EXPECT_CODE(file->TakeError(), FileError::Corrupted);
  file->Write(data);
  EXPECT_CODE(file->TakeError(), FileError::Corrupted);
}

TEST(FatDriver, AReadOnlyDiskRefusesEveryChangeAtOnce) {
  FatVolume volume(kFat12);
  volume.Fill(SampleTree());
  const Bytes image = volume.disk.Content();
  volume.disk.readOnly = true;
  auto root = volume.Mount();
  const auto refused = [&] { return HasCode(root->GetError(), FileError::ReadOnly); };
  // The comma makes the change run first and then looks at the error it left in the root.
  EXPECT_TRUE((root->Create(u"new", false), refused()));
  EXPECT_TRUE((root->Create(u"big.bin", false), refused()));
  EXPECT_TRUE((root->CreateDir(u"new"), refused()));
  EXPECT_TRUE((root->Remove(u"big.bin"), refused()));
  EXPECT_TRUE((root->Rename(u"big.bin", u"new"), refused()));
  auto file = root->OpenIO(u"big.bin", true);
  file->Write(AlignedBuffer(4 * kKiB).Span());
  EXPECT_CODE(file->GetError(), FileError::ReadOnly);
  FlushVolume(*root);
  EXPECT_EQ(Differences(ReadTree(*root), SampleTree()), "");
  // The file and the root are closed before the image is compared, so that anything written on
  // closing would be noticed.
  file.reset();
  root.reset();
  EXPECT_TRUE(volume.disk.Content() == image);
}

TEST(FatDriver, NoFailedWriteGoesUnreportedAndAFlushCanBeRepeated) {
  const FatVolume volume(kFat16);
  const Tree tree = {{"dir", TreeEntry::Directory()}, {"dir/file", TreeEntry::File(Bytes(700, 1))}};
  const auto boot = volume.Peek<fat::BiosParameters>(0);
  const uint64_t fatBytes = boot.fatSectors16 * kSector;
  const uint64_t fatStart = boot.reservedSectors * kSector;
  for (uint64_t n = 1;; ++n) {
    const auto disk = volume.disk.Clone();
    const auto root = MountVolume(CreateFATDriver, *disk);
    WriteTree(*root, tree);
    // Armed after the tree is written, so the write that fails belongs to the flush.
    disk->FailNth(n, IoOperation::Write);
    const Common::Error error = ErrorThrownBy([&] { FlushVolume(*root); });
    // The flush needed fewer than n writes, so every one of them has had its turn. The lower bound
    // keeps the loop from ending before it has tested anything much.
    if (!disk->Tripped()) {
      EXPECT_GT(n, 4u);
      break;
    }
    EXPECT_CODE(error, FileError::Write);
    FlushVolume(*root);
    // A second mount reads what is on the disk, not what the first root holds in memory.
    EXPECT_EQ(Differences(ReadTree(*MountVolume(CreateFATDriver, *disk)), tree), "") << n;
    EXPECT_TRUE(disk->Peek(fatStart, fatBytes) == disk->Peek(fatStart + fatBytes, fatBytes)) << n;
  }
}

struct FragmentedFiles : testing::Test {
  // Two files whose clusters alternate.
  FragmentedFiles() {
    // Ten rounds of two clusters for each file: the first gets 2-3, 6-7 and so on up to 38-39, the
    // second the pairs between.
    for (uint64_t offset = 0; offset < 20 * kSector; offset += 2 * kSector) {
      first->Write(ConstByteSpan(expected["first"].content).subspan(offset, 2 * kSector));
      second->Write(ConstByteSpan(expected["second"].content).subspan(offset, 2 * kSector));
    }
  }
  Common::Error Defragment(int64_t length) {
    DefragmentRequest request;
    request.length = length;
    first->IOCTL(request);
    return first->TakeError();
  }
  std::string CloseAndCheck() {
    // The files go before the root they were opened from, and the root before the image is
    // checked.
    first.reset();
    second.reset();
    root.reset();
    return volume.Faults(expected);
  }

  // Members are built in this order and destroyed in reverse: the root needs the volume, and the
  // files need the root.
  FatVolume volume{kFat16};
  Tree expected = {{"first", TreeEntry::File(RandomBytes(20 * kSector, 1))},
                   {"second", TreeEntry::File(RandomBytes(20 * kSector, 2))}};
  std::unique_ptr<rio_dir> root = volume.Mount();
  std::unique_ptr<rio_file> first = root->Create(u"first", true);
  std::unique_ptr<rio_file> second = root->Create(u"second", true);
};

TEST_F(FragmentedFiles, DefragmentMovesTheStartOfAFileIntoOneRun) {
  // One byte less than 15 sectors still counts as 15 clusters. They move to 42-56, the first free
  // run behind both files. The last five stay where they were: 31, 34-35 and 38-39.
  EXPECT_OK(Defragment(15 * kSector - 1));
  // These ten clusters already lie in one run, so nothing moves again, as the chain at the end
  // shows.
  EXPECT_OK(Defragment(10 * kSector));
  EXPECT_EQ(ReadVolumeFile(*root, "first"), expected["first"].content);
  EXPECT_EQ(CloseAndCheck(), "");
  EXPECT_EQ(volume.Chain("first"), "<42-56> <31> <34-35> <38-39>");
}

TEST_F(FragmentedFiles, AFailedDefragmentLeavesTheFileAsItWas) {
  // The new root is mounted before the assignment below destroys the old one, so the data must
  // have reached the disk by then.
  first->Flush();
  first.reset();
  second.reset();
  root = volume.Mount();
  first = root->OpenIO(u"first", true);
  volume.disk.FailNth(6, IoOperation::Read);
  EXPECT_CODE(Defragment(kMiB), FileError::Read);

  // Enough clusters are free, but no run of them is long enough.
  expected["rest"] = TreeEntry::File(Bytes(root->GetDriveSize().free - 4 * kSector));
  WriteVolumeFile(*root, "rest", expected["rest"].content);
  // This leaves 4 + 20 = 24 clusters free, more than the 20 that the file needs, but those of the
  // removed file lie in pairs between its clusters.
  root->Remove(u"second");
  expected.erase("second");
  EXPECT_CODE(Defragment(kMiB), FileError::DiskFull);
  EXPECT_EQ(CloseAndCheck(), "");
}

TEST(SequentialSectorSet, AgreesWithAStandardSet) {
  constexpr uint32_t kKeys = 5000;
  SequentialSectorSet set;
  std::set<uint32_t> model;
  TestRandom random(1);
  // Even rounds insert and odd rounds remove. In rounds 0 and 4 step / 2 runs from 0 to 4999,
  // giving each key twice in order. Round 2 ends with an empty set, so round 3 removes keys that
  // are not there.
  for (uint32_t round = 0; round < 8; ++round) {
    for (uint32_t step = 0; step < 2 * kKeys; ++step) {
      // Keys in order would overflow the fixed stacks of a tree that lost its balance.
      const auto key = static_cast<uint32_t>(round % 4 == 0 ? step / 2 : random.Below(kKeys));
      if (round % 2 == 1) {
        set.Remove(key);
        model.erase(key);
      } else if (model.insert(key).second) {
        // Reached only for a key that the model did not hold, so Insert is not given duplicates,
        // whereas Remove also gets absent keys.
        set.Insert(key);
      }
    }
    if (round == 2) {
      set.Clear();
      model.clear();
    }
    for (uint32_t key = 0; key < kKeys; ++key) {
      ASSERT_EQ(set.Contains(key), model.contains(key));
    }
  }
}

}  // namespace
