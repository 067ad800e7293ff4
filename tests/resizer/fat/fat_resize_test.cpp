// The processor as a writer: labels, layouts, formats and copies.
#include "fat_partition.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;
using enum FSType;

// Works without a source. The layout is stored in the record, so callers can read the cluster
// counts from it afterwards.
void Format(PartitionInformation& record, const FSParameters& target) {
  Operation{
      .steps = Operation::kLayOut | Operation::kFormat, .target = &target, .destination = &record}
      .Execute();
}

void SetLabel(FatPartition& volume, std::u16string_view label) {
  PartitionInformation record = volume.Record();
  const FSParameters target{.label = std::u16string(label)};
  // The record comes unchecked from the volume, so detection has to run before the label can be
  // set. An empty label removes the present one.
  Operation{.steps = Operation::kDetect | Operation::kSetLabel,
            .target = &target,
            .source = &record,
            .destination = &record}
      .Execute();
}

void CopySectors(const TestDisk& from, uint64_t fromSector, TestDisk& to, uint64_t toSector,
                 uint64_t count) {
  const uint64_t size = from.GetBlockSize();
  const uint64_t end = (fromSector + count) * size;
  Bytes part;
  // NextData skips stretches that hold no data, and these are not cleared on the target, so the
  // target has to be blank there. Both disks need the same sector size.
  for (uint64_t at = fromSector * size; (at = from.NextData(at)) < end; at += part.size()) {
    part = from.Peek(at, std::min(64 * kKiB, end - at));
    // The difference may wrap below zero, but the unsigned sum comes out right: from sector
    // 100,000 to sector 0, byte 51,200,000 lands at byte 0.
    to.Poke(at + (toSector - fromSector) * size, part);
  }
}

// The partition as an image of its own, which the tools can read.
std::unique_ptr<FatPartition> Extract(const TestDisk& disk, const PartitionInformation& record) {
  // The image is sized in whole KiB, so an odd count of 512-byte sectors is rounded up: 5001
  // sectors become 2501 KiB. The record must already hold the layout, because fsSectors is the
  // size of the file system and not of the partition.
  const auto kib =
      static_cast<uint32_t>(DivideRoundingUp(record.fsSectors * record.sectorSize, kKiB));
  auto image = std::make_unique<FatPartition>(FatFormat{"", nullptr, kib, record.sectorSize});
  CopySectors(disk, record.startSector, image->disk, 0, record.fsSectors);
  return image;
}

// A volume in the middle of a larger drive.
struct Drive {
  static constexpr uint64_t kStart = 100'000;

  // The drive has 400,000 sectors and the volume starts at 100,000, which leaves room to move it
  // either way. The source record stays unchecked; CopyPartition gets it as it is.
  explicit Drive(const TestDisk& volume) : disk(4 * kStart, volume.GetBlockSize()) {
    CopySectors(volume, 0, disk, kStart, volume.GetSectorCount());
    source = FatRecordOn(disk, kStart, volume.GetSectorCount());
  }

  // The target may overlap the source on the same disk, and then the copy overwrites what it came
  // from. That is why the tests build a new Drive for each resize.
  PartitionInformation Resize(int64_t shift, uint64_t sectors, const FSParameters& target) {
    PartitionInformation result = FatRecordOn(disk, kStart + shift, sectors);
    CopyPartition(result, source, target);
    return result;
  }

  TestDisk disk;
  PartitionInformation source;
};

// The type follows from the cluster count, not from the wish alone: 8192 KiB in sectors of 4096
// bytes are 2048 sectors, below the 4085 clusters where FAT16 begins, so a FAT16 target yields
// FAT12.
TEST(FatFormatting, MakesVolumesThatTheToolsAcceptAndFill) {
  const struct {
    uint32_t kib;
    uint32_t sectorSize;
    FSParameters target;
    std::string_view type;
  } cases[] = {
      {1440, 512, {.fsType = FAT16}, "FAT12"},
      {8192, 4096, {.fsType = FAT16, .fatCount = 1}, "FAT12"},
      {40'000, 512, {.fsType = FAT16, .reservedSectors = 5, .rootDirectorySectors = 7}, "FAT16"},
      {40'000, 512, {.fsType = FAT32}, "FAT32"},
      {300'000, 4096, {.fsType = FAT32}, "FAT32"},
  };
  for (auto [kib, sectorSize, target, type] : cases) {
    SCOPED_TRACE(kib);
    FatPartition volume({"", nullptr, kib, sectorSize});
    // Old bytes in the first MiB would show up as false FAT or directory entries if the format
    // left any of its own sectors unwritten.
    volume.disk.Poke(0, Bytes(kMiB, 0xA7));
    volume.disk.SetGeometry({.sectorsPerTrack = 63, .highestHead = 254});
    PartitionInformation record = volume.Record();
    target.label = u"ELEVEN CHRS";
    Format(record, target);
    EXPECT_EQ(UsageOf(record), volume.UsageByFsck());
    EXPECT_NE(volume.Tool("minfo", "::").find(type), std::string::npos);
    EXPECT_NE(volume.Tool("mlabel", "-s ::").find("is ELEVEN CHRS"), std::string::npos);
    EXPECT_EQ(volume.Faults(volume.FillWithSample()), "");
  }
}

// A sector number of 0 in the boot sector stands for none. With 6 reserved sectors, 0 to 5 exist,
// so the backup at sector 6 has to be left out; with 9 it fits. The drive has far too few clusters
// for a regular FAT32, hence allowSmallFat32.
TEST(FatFormatting, NamesOnlyReservedSectorsThatExist) {
  for (const uint32_t reserved : {1, 6, 9}) {
    TestDisk disk(2000);
    PartitionInformation record = FatRecordOn(disk, 0, 2000);
    Format(record, {.fsType = FAT32,
                    .sectorsPerBlock = 1,
                    .reservedSectors = reserved,
                    .allowSmallFat32 = true});
    const auto boot = ByteView(disk.Peek(0, 512)).Read<fat::BootSector32>();
    EXPECT_EQ(boot.fat32.fsInfoSector, reserved > 1 ? 1 : 0);
    EXPECT_EQ(boot.fat32.backupBootSector, reserved == 9 ? 6 : 0);
    CheckFileSystem(record);
    EXPECT_EQ(record.conditionFlags, 0u);
  }
}

TEST(FatLayouts, FollowTheSizeAndTheWishes) {
  FatPartition volume(kLabelled16);
  volume.FillWithSample();
  const PartitionInformation source = volume.Checked();
  PartitionInformation result;
  const auto layOut = [&](uint64_t bytes, const FSParameters& target, uint32_t sectorSize = 512) {
    // The result starts afresh in each call, with just the sector size and the partition size set.
    // The source stays the same and sets how much data has to fit.
    result = {.sectorSize = sectorSize, .partitionSectors = bytes / sectorSize};
    return CalculatePartitionParameters(result, source, target);
  };
  EXPECT_OK(layOut(8 * kGiB, {.fsType = FAT32}));
  EXPECT_EQ(result.sectorsPerBlock, 8u);
  EXPECT_EQ(GetFATDataStart(result) % 8, 0u);
  EXPECT_OK(layOut(16 * kGiB, {.fsType = FAT32}));
  EXPECT_EQ(result.sectorsPerBlock, 16u);
  EXPECT_OK(layOut(8 * kGiB, {.fsType = FAT32, .layoutHint = 32}));
  EXPECT_EQ(result.sectorsPerBlock, 32u);
  // 1 GiB has 2,097,152 sectors, which would make 524,288 clusters of 4 sectors. FAT16 cannot
  // number that many, so the count is capped and the volume fills only part of the partition.
  EXPECT_OK(layOut(kGiB, {.fsType = FAT16, .sectorsPerBlock = 4}));
  EXPECT_EQ(result.blockCount, 65'518u);
  EXPECT_OK(layOut(kGiB, {.fsType = FAT16, .smallestLayout = true}));
  EXPECT_EQ(result.freeBlocks, 0u);

  // The argument is computed before the lambda resets the result, so it still sees the smallest
  // layout from above. One sector less than that must fail.
  EXPECT_CODE(layOut(result.fsSectors * 512 - 512, {.fsType = FAT16}),
              ResizerError::ResizeImpossible);
  // 16 MiB are 32,768 sectors, too few for the 65,525 clusters of FAT32 even at one sector each.
  EXPECT_CODE(layOut(16 * kMiB, {.fsType = FAT32}), ResizerError::ResizeImpossible);
  EXPECT_CODE(layOut(kGiB, {.fsType = FAT32}, 4096), ResizerError::SectorSizeMismatch);
  // Unusable wishes have a code of their own, FormatImpossible, while a lack of room gives
  // ResizeImpossible.
  for (const FSParameters& target :
       {FSParameters{FAT16, 3}, {FAT16, 128}, {FAT32, 0, 65'536}, {FAT16, 0, 0, 128}}) {
    EXPECT_CODE(layOut(kGiB, target), ResizerError::FormatImpossible);
  }
}

TEST(FatLabel, IsReplacedInTheRootAndTheBootSector) {
  // FAT12 has a root directory of fixed size and FAT32 one in a cluster chain, so the label entry
  // is found and changed in both kinds.
  for (const FatFormat& format : {kLabelled12, kLabelled32}) {
    FatPartition volume(format);
    const Tree tree = volume.FillWithSample();
    SetLabel(volume, u"NEW NAME");
    EXPECT_EQ(volume.Faults(tree), "");
    EXPECT_NE(volume.Tool("mlabel", "-s ::").find("is NEW NAME"), std::string::npos);
    SetLabel(volume, u"");
    EXPECT_EQ(volume.Checked().volumeLabel, u"");
  }
}

// A volume without a label holds "NO NAME" in its boot sector, as the formatting tools write it:
// fsck.fat refuses a blank field there. The processor reads it as no label.
TEST(FatLabel, NoneIsNoNameInTheBootSector) {
  // Looks from three sides: the tools' check of the whole volume, the raw boot sector field padded
  // to 11 characters, and the processor's own reading.
  const auto expectNone = [](FatPartition& volume, const Tree& tree) {
    EXPECT_EQ(volume.Faults(tree), "");
    EXPECT_NE(volume.Tool("minfo", "::").find("disk label=\"NO NAME    \""), std::string::npos);
    EXPECT_EQ(volume.Checked().volumeLabel, u"");
  };
  for (const FSType type : {FAT16, FAT32}) {
    SCOPED_TRACE("a format as " + std::string(FSTypeName(type)));
    // 40,000 KiB are 80,000 sectors, enough for either type, so one size serves both formats.
    FatPartition volume({"", nullptr, 40'000, 512});
    PartitionInformation record = volume.Record();
    Format(record, {.fsType = type});
    expectNone(volume, {});
  }
  for (const FatFormat& format : {kLabelled12, kLabelled16, kLabelled32}) {
    SCOPED_TRACE(std::string("a cleared label on ") + format.name);
    FatPartition volume(format);
    const Tree tree = volume.FillWithSample();
    SetLabel(volume, u"");
    expectNone(volume, tree);
  }
  SCOPED_TRACE("a copy of an unlabelled FAT16 volume as FAT32");
  FatPartition volume({"Fat16", "-F 16 -s 2", 40'000});
  const Tree tree = volume.FillWithSample();
  Drive drive(volume.disk);
  const FSParameters target{.fsType = FAT32};
  expectNone(*Extract(drive.disk, drive.Resize(0, volume.disk.GetSectorCount(), target)), tree);
}

// A label is what fsck.fat keeps as one: up to 11 characters of printable ASCII, none that short
// names forbid, no leading blank. Anything else is refused before a byte is written.
TEST(FatLabel, TakesWhatFsckKeepsAndRefusesTheRestWritingNothing) {
  for (const char16_t* label : {u"ELEVEN CHRS", u"a~b!#$%&'()", u"A B", u"-_@^`{}"}) {
    SCOPED_TRACE(Utf16ToUtf8(label));
    FatPartition volume(kLabelled12);
    const Tree tree = volume.FillWithSample();
    SetLabel(volume, label);
    EXPECT_EQ(volume.Faults(tree), "");
    EXPECT_EQ(volume.Checked().volumeLabel, label);
  }
  // With the invalid-parameter system code.
  const auto refused = [](const Common::Error& error) {
    return HasCode(error, ResizerError::UnableToSetVolumeLabel) &&
           error.GetText().find(u"code: 0x80070057") != std::u16string::npos;
  };
  FatPartition volume(kLabelled16);
  const Bytes before = volume.disk.Content();
  // In turn: too long, three characters that short names forbid, two letters outside ASCII, a
  // leading blank and a control character. Setting a label and formatting with one must both
  // refuse them.
  for (const char16_t* label :
       {u"TWELVE CHARS", u"A*B", u"A.B", u"A+B", u"A\u00C4B", u"\u03C3BC", u" AB", u"A\tB"}) {
    SCOPED_TRACE(Utf16ToUtf8(label));
    EXPECT_TRUE(refused(ErrorThrownBy([&] { SetLabel(volume, label); })));
    PartitionInformation record = volume.Record();
    EXPECT_TRUE(refused(ErrorThrownBy([&] { Format(record, {.fsType = FAT16, .label = label}); })));
  }
  // Compared inside EXPECT_TRUE, so that a failure does not print two whole disk images.
  EXPECT_TRUE(volume.disk.Content() == before);
}

// A label already stored, with a first byte 0xE5 that the label entry keeps as 0x05, goes with a
// copy as it is. minfo shows the boot sector's bytes; mlabel and fatlabel read the entry, in code
// page 437. mlabel writes code page 850, where byte 0xE5 is a capital letter.
TEST(FatLabel, StoredWithAFirstByte0xE5GoesWithACopy) {
  std::u16string deletedMark;
  // The expected texts below hold only where the OEM code page maps 0xE5 to the Greek sigma, as
  // 437 does. The test stops here under any other.
  ASSERT_TRUE(OemToUnicode(deletedMark, "\xE5"));
  ASSERT_EQ(deletedMark, u"\u03C3");
  FatPartition volume(kLabelled32);
  volume.Tool("DEFAULT_CODEPAGE=850 mlabel", "::\u00D5DE");
  EXPECT_EQ(volume.Checked().volumeLabel, deletedMark + u"DE");
  Drive drive(volume.disk);
  const FSParameters target{.fsType = FAT16};
  const auto copy = Extract(drive.disk, drive.Resize(0, volume.disk.GetSectorCount(), target));
  std::string mlabel = copy->Tool("DEFAULT_CODEPAGE=437 mlabel", "-s ::");
  std::string fatlabel = RunChecked("fatlabel -c 437 " + Quote(copy->Path()));
  for (std::string* text : {&mlabel, &fatlabel}) {
    // Cuts trailing blanks and line ends. For text of nothing else, npos + 1 is 0 and the string
    // becomes empty.
    text->erase(text->find_last_not_of(" \n") + 1);
  }
  EXPECT_EQ(mlabel, " Volume label is " + Utf16ToUtf8(u"\u03C3") + "DE");
  EXPECT_EQ(fatlabel, Utf16ToUtf8(u"\u03C3") + "DE");
  const std::string info = copy->Tool("minfo", "::");
  // The literal is split because a \x escape takes as many hex digits as follow, and D and E are
  // hex digits.
  EXPECT_NE(info.find("disk label=\"\xE5"
                      "DE"),
            std::string::npos)
      << info;
}

TEST(FatLabel, AFullRootTakesNoneButCanBeCopied) {
  FatPartition volume({"", "-F 12 -a -r 16", 1000});
  Tree tree;
  // The root has 16 entries, and the files A to P fill it. Names of one capital letter need no
  // long-name entries, so each file takes exactly one.
  for (char name = 'A'; tree.size() < 16; ++name) {
    tree[{name}] = TreeEntry::File(RandomBytes(10, name));
  }
  volume.Fill(tree);
  EXPECT_THROWS_CODE(SetLabel(volume, u"X"), ResizerError::ResizeImpossible);
  EXPECT_EQ(volume.disk.CountRequests(IoOperation::Write), 0u);

  PartitionInformation result = volume.Record();
  // A single root sector has 16 entries of 32 bytes, while the files and a label would ask for 17.
  // The layout is still accepted, and the copy must keep all 16 files.
  FSParameters target{.fsType = FAT16, .rootDirectorySectors = 1, .label = u"X"};
  EXPECT_OK(CalculatePartitionParameters(result, volume.Checked(), target));
  Drive drive(volume.disk);
  EXPECT_EQ(Extract(drive.disk, drive.Resize(0, 2000, target))->Faults(tree), "");
}

struct FatResize : testing::TestWithParam<FatFormat> {};

INSTANTIATE_TEST_SUITE_P(, FatResize,
                         testing::Values(kLabelled12,
                                         FatFormat{"LargeClusters", "-F 16 -s 8 -n LAB", 20480},
                                         kLabelled32, kLargeSectors),
                         [](const auto& info) { return info.param.name; });

TEST_P(FatResize, RandomTargetsKeepEveryFile) {
  FatPartition volume(GetParam());
  const Tree tree = volume.FillWithSample();
  const auto original = volume.disk.Clone();
  const PartitionInformation before = volume.Checked();
  // A fixed seed per format makes a failing round repeatable.
  TestRandom random(GetParam().kib);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    FSParameters target{.fsType = round % 5 == 0 ? FAT32 : FAT16,
                        .sectorsPerBlock = 1U << random.Below(round % 5 == 0 ? 2 : 5),
                        .fatCount = static_cast<uint8_t>(random.Below(3)),
                        .strict = random.Below(3) == 0,
                        .smallestLayout = round % 3 == 2};
    // At up to 2 sectors per cluster, 140,000 sectors still give FAT32 more than 65,525 clusters,
    // which the tools need to read it as FAT32.
    const uint64_t sectors = target.fsType == FAT32 ? 140'000 : random.Between(3000, 30'000);
    Drive drive(*original);
    TestDisk other(sectors, GetParam().sectorSize);
    TestDisk& disk = round % 4 == 3 ? other : drive.disk;
    // Rounds 3 and 7 copy to another disk, rounds 0, 4 and 8 stay at the old start, and the others
    // move by -300 to 299 sectors. A negative move wraps and is undone by the addition: 100 - 300
    // added to 100,000 gives 99,800.
    const uint64_t start =
        &disk == &other ? 0 : Drive::kStart + (round % 4 == 0 ? 0 : random.Below(600) - 300);
    PartitionInformation result = FatRecordOn(disk, start, sectors);
    CopyPartition(result, drive.source, target);

    const auto copy = Extract(disk, result);
    EXPECT_EQ(copy->Faults(tree), "");
    EXPECT_EQ(UsageOf(result), copy->UsageByFsck());
    EXPECT_EQ(result.volumeId, before.volumeId);
  }
}

// More data than the copy holds in memory, so a wrong order would overwrite what is still unread.
TEST(FatResizeInPlace, MovesAFullVolumeOverItself) {
  FatPartition volume({"", "-F 16 -s 4 -n LAB", 45'000});
  Tree tree = volume.FillWithSample();
  Tree bulk = {{"first", TreeEntry::File(RandomBytes(20 * kMiB + 1, 7))},
               {"second", TreeEntry::File(RandomBytes(21 * kMiB, 8))}};
  volume.Fill(bulk);
  tree.merge(bulk);
  const struct {
    int64_t shift;
    FSType type;
    uint32_t sectorsPerBlock;
  } cases[] = {
      {1, FAT16, 4}, {-3, FAT16, 16}, {40'001, FAT16, 8}, {-40'001, FAT16, 2}, {70, FAT32, 1}};
  for (const auto [shift, type, sectorsPerBlock] : cases) {
    SCOPED_TRACE(shift);
    Drive drive(volume.disk);
    const auto result =
        drive.Resize(shift, 100'000,
                     {.fsType = type, .sectorsPerBlock = sectorsPerBlock, .smallestLayout = true});
    EXPECT_EQ(Extract(drive.disk, result)->Faults(tree), "");
  }
}

// A fragmented volume with little room left, moved and resized over itself in random ways. Each
// copy either checks out or is refused before anything is written.
TEST(FatResizeInPlace, NearlyFullVolumesMoveInRandomWays) {
  FatPartition volume({"", "-F 16 -s 2 -n LAB", 40'000});
  TestRandom random(7);
  Tree tree;
  for (int i = 0; i < 300; ++i) {
    tree["F" + std::to_string(100 + i)] =
        TreeEntry::File(RandomBytes(random.Between(1, 120'000), i));
  }
  volume.Fill(tree);
  volume.Tool("mdel", "'::/F??[05]'");
  std::erase_if(tree, [](const auto& entry) {
    return std::string_view("05").find(entry.first.back()) != std::string_view::npos;
  });
  const PartitionInformation before = volume.Checked();
  // Clusters have 1024 bytes, so the file takes nine tenths of the free space: 20,000 free
  // clusters give 18,432,000 bytes in 18,000 clusters. The files deleted before it leave holes
  // between the others for it to fill.
  Tree late = {{"late", TreeEntry::File(RandomBytes(before.freeBlocks * 1024 * 9 / 10, 9))}};
  volume.Fill(late);
  tree.merge(late);

  int copied = 0;
  for (int round = 0; round < 12; ++round) {
    // The tools read FAT32 only from 65,525 clusters on.
    const bool toFat32 = round % 3 == 2;
    const FSParameters target{.fsType = toFat32 ? FAT32 : FAT16,
                              .sectorsPerBlock = toFat32 ? 1 : 1U << random.Below(4),
                              .smallestLayout = !toFat32 && random.Below(2) == 0};
    const int64_t shift = static_cast<int64_t>(random.Below(8001)) - 4000;
    const uint64_t sectors = random.Between(toFat32 ? 72'000 : 75'000, 90'000);
    SCOPED_TRACE(testing::Message() << round << ": " << shift << ", " << sectors);
    Drive drive(volume.disk);
    PartitionInformation result;
    const Common::Error error = CatchErrors([&] { result = drive.Resize(shift, sectors, target); });
    if (error) {
      // Lack of room is the one acceptable refusal, and it has to come before the first write,
      // since a volume half moved over itself would be lost.
      EXPECT_TRUE(error.Is(ResizerError::ResizeImpossible)) << Describe(error);
      EXPECT_EQ(drive.disk.CountRequests(IoOperation::Write), 0u);
      continue;
    }
    ++copied;
    EXPECT_EQ(Extract(drive.disk, result)->Faults(tree), "");
  }
  // Without a lower limit the test would pass even if every round were refused.
  EXPECT_GE(copied, 6);
}

TEST(FatResizeInPlace, LeavesFileDataWhereItIsAndTracksASector) {
  FatPartition volume({"", "-F 16 -s 8 -n LAB", 20480});
  const Tree tree = volume.FillWithSample();
  const uint64_t dataStart = GetFATDataStart(volume.Checked());
  for (const uint32_t sectorsPerBlock : {2, 8}) {
    Drive drive(volume.disk);
    // The first sector of big.bin, counted from the start of the volume; the source has 8 sectors
    // per cluster.
    drive.source.trackedSector = dataStart + volume.Clusters("big.bin").front() * 8;
    // The volume grows at its start, so that the new FATs cover no file. Its size leaves enough
    // spare sectors to shift the data area onto the old cluster boundaries.
    const auto result =
        drive.Resize(-1001, 50'002 + sectorsPerBlock - 1,
                     {.fsType = FAT16, .sectorsPerBlock = sectorsPerBlock, .reservedSectors = 6});
    EXPECT_EQ(Extract(drive.disk, result)->Faults(tree), "");
    // The volume now starts 1001 sectors earlier, so a number higher by 1001 means the same place
    // on the drive: the data has not moved.
    EXPECT_EQ(result.trackedSector, drive.source.trackedSector + 1001);
    // Beyond the area before the data, five old clusters may be written. The four folders take
    // that many: "Some Folder" needs two of 4096 bytes, as its 60 file names at three entries of
    // 32 bytes fill 5760 bytes, and the others need one each.
    EXPECT_LE(drive.disk.CountSectors(IoOperation::Write), GetFATDataStart(result) + 5 * 8);
  }
}

TEST(FatResizeInPlace, AvoidsBadClusters) {
  const TempDir folder;
  // mkfs.fat reads these as numbers of 1 KiB blocks, so the bad sectors are 200 to 203, 666 and
  // 667.
  WriteHostFile(folder / "bad", ToBytes("100\n101\n333\n"));
  const std::string options = "-F 16 -s 2 -n LAB -l " + Quote(folder / "bad");
  FatPartition volume({"", options.c_str(), 8192});
  const Tree tree = volume.FillWithSample();
  Drive drive(volume.disk);
  // A shift of 190 puts the bad sector 200 at sector 10 of the new volume, ahead of its data area,
  // where no cluster can be marked bad to avoid it.
  EXPECT_THROWS_CODE(drive.Resize(190, 9000, {.fsType = FAT16}), ResizerError::BadBlocks);
  EXPECT_THROWS_CODE(drive.Resize(0, 9000, {.fsType = FAT16, .smallestLayout = true}),
                     ResizerError::BadBlocks);
  EXPECT_EQ(drive.disk.CountRequests(IoOperation::Write), 0u);

  const auto result =
      drive.Resize(3, 9000, {.fsType = FAT16, .sectorsPerBlock = 4, .strict = true});
  for (const auto& [operation, first, count] : drive.disk.Requests()) {
    for (const uint64_t sector : {200, 203, 666, 667}) {
      // One comparison covers both sides. A sector before the request wraps to a huge number, and
      // one behind it gives at least the count: 100,200 - 100,198 = 2 passes for a request of 2
      // sectors. Reads are checked as well as writes.
      EXPECT_GE(Drive::kStart + sector - first, count);
    }
  }
  const auto copy = Extract(drive.disk, result);
  EXPECT_EQ(copy->Faults(tree), "");
  // The two bad stretches lie more than 400 sectors apart, so they cannot share a cluster of 4
  // sectors.
  EXPECT_GE(result.badBlocks, 2u);
  EXPECT_EQ(copy->Checked().badBlocks, result.badBlocks);
}

TEST(FatCopy, AppliesTheFilterAndKeepsTheKindOfBootCode) {
  FatPartition volume(kLabelled16);
  Tree tree = volume.FillWithSample();
  volume.disk.Poke(400, ToBytes("BOOTMGR    "));
  Bitmap filter(10'000, true);
  // The filter counts clusters from 0, as Clusters does. Clearing the first cluster of the folder
  // is enough to drop the folder with all that is below it, so the expected tree loses both.
  filter.Clear(volume.Clusters("Some Folder").front());
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("Some Folder"); });

  FatPartition same({"", nullptr, 5000});
  FatPartition converted({"", nullptr, 40'000});
  for (FatPartition* copy : {&same, &converted}) {
    PartitionInformation result = copy->Record();
    CopyPartition(result, volume.Record(), {.fsType = copy == &same ? FAT16 : FAT32}, filter);
    EXPECT_EQ(copy->Faults(tree), "");
  }
  // From byte 62, where the FAT16 fields end, the boot code must be carried over byte for byte.
  // The fields of FAT32 reach further, so after a conversion only the kind of code is compared.
  EXPECT_EQ(same.disk.Peek(62, 450), volume.disk.Peek(62, 450));
  EXPECT_EQ(ParseBootSector(converted.disk.Peek(0, 512), true).codeKind, BootCodeKind::BootManager);
}

}  // namespace
}  // namespace resizer
