// Real FAT volumes go into an image with only their used sectors; fsck.fat and mtools judge what
// the reader makes of it.
#include "resizer/fat/fs_fat.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/operations.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/fat/fat_image.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

constexpr FatFormat kFormats[] = {{"Fat12", "-F 12 -s 1", 1440}, {"Fat16", "-F 16 -s 1", 8192}};

// One bit for each sector, from `offset` sectors before the volume: what the file system uses,
// without the second FAT and free clusters.
Bitmap UsedSectors(const UsedBlocks& used, const PartitionInformation& record, uint64_t offset) {
  Bitmap sectors(offset + record.fsSectors, false);
  const NumberArray& bounds = used.regionBoundaries;
  for (uint64_t i = 0; i + 1 < bounds.Size(); i += 2) {
    sectors.SetRange(offset + bounds.Get(i), offset + bounds.Get(i + 1), true);
  }
  const uint64_t clusters = offset + bounds.Get(bounds.Size() - 1);
  for (uint64_t block = used.blocks.FindSet(); block != kNoBit;
       block = used.blocks.FindSet(block + 1)) {
    const uint64_t first = clusters + block * record.sectorsPerBlock;
    sectors.SetRange(first, first + record.sectorsPerBlock, true);
  }
  return sectors;
}

class StoredFat : public testing::TestWithParam<FatFormat> {
 protected:
  StoredFat() {
    RegisterNoFSProcessor();
    RegisterFAT16Processor();
    RegisterFAT32Processor();
    volume_.Fill(tree_);
    TestPartition partition(volume_.disk);
    partition.information.fsType = FSType::FAT16;
    UsedBlocks used;
    GetUsedBlocks(&volume_.disk, partition.information, used, /*excludePagefiles=*/false);
    partition.information.drive = nullptr;
    partition.geometry.sectorsPerBlock = 1;
    partition.geometry.blocksPerChunk = 64;
    // As a writer places them, the chunks begin at whole chunks from the first data sector.
    const uint64_t dataStart = GetFATDataStart(partition.information);
    partition.geometry.firstSectorOffset = static_cast<uint32_t>((64 - dataStart % 64) % 64);
    partition.usedBlocks =
        UsedSectors(used, partition.information, partition.geometry.firstSectorOffset);
    index_ = writer_.AddPartition(partition);
    writer_.SaveImageList();
    reader_ = OpenImage(archive_.Reopen());
  }

  // A volume of `bytes` that holds `content` in front.
  static std::unique_ptr<FatImage> Volume(ConstByteSpan content) {
    auto volume = std::make_unique<FatImage>(
        FatFormat{"check", nullptr, static_cast<uint32_t>(content.size() / kKiB)});
    volume->disk.Poke(0, content);
    return volume;
  }

  FatImage volume_{GetParam()};
  const Tree tree_ = {{"a folder", TreeEntry::Directory()},
                      {"a folder/long name of a file.text", TreeEntry::File(RandomBytes(5000, 1))},
                      {"SHORT.BIN", TreeEntry::File(RandomBytes(70'001, 2))},
                      {"EMPTY", TreeEntry::File({})}};
  MemoryFile archive_;
  TestImageWriter writer_{archive_};
  std::unique_ptr<BackupImageReader> reader_;
  uint32_t index_ = 0;
};

INSTANTIATE_TEST_SUITE_P(, StoredFat, testing::ValuesIn(kFormats),
                         [](const auto& info) { return info.param.name; });

TEST_P(StoredFat, TheFixUpMakesAVolumeOfTheVirtualPartition) {
  const Bytes stored = ReadPartition(*reader_, index_);
  ASSERT_EQ(stored.size(), volume_.disk.SizeInBytes());
  const auto mounted = Volume(stored);
  EXPECT_NE(mounted->Faults(tree_).find("FATs differ"), std::string::npos);
  ASSERT_OK(reader_->FixPartitionAfterRestore(index_, PlacementOn(mounted->disk),
                                              {.keepGeometry = true}));
  EXPECT_EQ(mounted->Faults(tree_), "");
  // Free clusters were zeros, so nothing but what the fix-up wrote can differ.
  EXPECT_TRUE(mounted->disk.Content() == volume_.disk.Content());
}

TEST_P(StoredFat, RestoresOntoAnySizeInEveryMode) {
  const uint64_t size = volume_.disk.SizeInBytes();
  const std::tuple<FSType, RestoreMode, uint64_t> cases[] = {
      {FSType::None, RestoreMode::Plain, size},
      {FSType::FAT16, RestoreMode::Plain, size + 256 * kKiB},
      {FSType::FAT16, RestoreMode::ResizeInPlace, size + 512 * kKiB},
      {FSType::FAT16, RestoreMode::ResizeInPlace, size - 256 * kKiB},
      {FSType::FAT16, RestoreMode::ResizeInOnePass, size - 256 * kKiB}};
  for (const auto& [type, mode, bytes] : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", size " << bytes);
    constexpr uint64_t kMargin = 3 * 512;
    TestDisk disk(Bytes(bytes + 2 * kMargin, 0xAA));
    PartitionInformation target = PlacementOn(disk);
    target.startSector = kMargin / 512;
    target.partitionSectors = bytes / 512;
    ASSERT_OK(reader_->RestorePartition(index_, target, {.fsType = type}, mode, nullptr));
    EXPECT_EQ(disk.Peek(0, kMargin), Bytes(kMargin, 0xAA));
    EXPECT_EQ(disk.Peek(kMargin + bytes, kMargin), Bytes(kMargin, 0xAA));
    EXPECT_EQ(Volume(disk.Peek(kMargin, bytes))->Faults(tree_), "");
  }
}

// The check completes a record from the boot sector that it finds, and every later opening checks
// the map against the completed record: a map that the volume found contradicts is refused by the
// check itself, which must not call sound what the mount then refuses.
TEST(StoredFatRecord, TheCheckRefusesAMapThatTheVolumeItFindsContradicts) {
  RegisterNoFSProcessor();
  RegisterFAT16Processor();
  FatImage volume(kFormats[1]);
  volume.Fill({{"A.BIN", TreeEntry::File(RandomBytes(9000, 3))}});
  PartitionInformation described = PlacementOn(volume.disk);
  described.fsType = FSType::FAT16;
  UsedBlocks used;
  GetUsedBlocks(&volume.disk, described, used, /*excludePagefiles=*/false);
  described.drive = nullptr;
  described.informationComplete = false;
  const uint64_t dataStart = GetFATDataStart(described);
  ASSERT_NE(dataStart % 64, 0U);
  // A record that leaves the layout to the check, over a map laid out from the partition's start;
  // and the record and layout of the builder.
  const std::tuple<bool, uint32_t, bool> cases[] = {
      {false, 0, false}, {true, static_cast<uint32_t>(64 - dataStart % 64), true}};
  for (const auto& [full, offset, sound] : cases) {
    SCOPED_TRACE(offset);
    TestPartition partition(volume.disk);
    partition.information.fsType = FSType::FAT16;
    if (full) {
      partition.information = described;
    }
    partition.geometry.sectorsPerBlock = 1;
    partition.geometry.blocksPerChunk = 64;
    partition.geometry.firstSectorOffset = offset;
    partition.usedBlocks = Bitmap(offset + partition.information.fsSectors, true);
    MemoryFile archive;
    TestImageWriter writer(archive);
    const uint32_t index = writer.AddPartition(partition);
    writer.SaveImageList();
    const auto reader = OpenImage(archive.Reopen());
    PartitionInformation checked;
    const Common::Error error = reader->CheckPartition(index, checked);
    std::unique_ptr<VirtualPartitionImage> opened;
    const Common::Error mounted = reader->GetVirtualPartition(index, opened, /*preload=*/false);
    if (sound) {
      EXPECT_OK(error);
      EXPECT_TRUE(checked.informationComplete);
      EXPECT_OK(mounted);
      EXPECT_EQ(ReadPartition(*reader, index), volume.disk.Content());
    } else {
      EXPECT_CODE(error, ResizerError::CorruptImage);
      // Asked again, the check gives the same answer.
      EXPECT_CODE(reader->CheckPartition(index, checked), ResizerError::CorruptImage);
    }
  }
}

}  // namespace
}  // namespace resizer
