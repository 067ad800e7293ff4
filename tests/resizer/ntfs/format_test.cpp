/*
 * Formats volumes through the processor and compares the layout it announces with what the checks
 * find on the disk. The layout tests run the calculation alone, the parameterised ones write a
 * volume and fill it, and the last one enlarges the clusters of a formatted volume to see what
 * becomes of its boot area.
 */
#include "resizer/ntfs/checks.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {
namespace {

PartitionInformation Format(Fdisk::SimpleDisk* disk, uint32_t sectorSize, uint64_t sectors,
                            const FSParameters& parameters) {
  NTFSProcessor processor;
  processor.SetPlacement({.drive = disk, .sectorSize = sectorSize, .sectors = sectors});
  processor.CalculateParameters(parameters, nullptr);
  // Without a disk only the layout is calculated, which lets the tests ask about 1000 GiB volumes
  // at no cost.
  if (disk != nullptr)
    processor.Format();
  PartitionInformation record;
  processor.StoreInformation(record);
  return record;
}

TEST(NtfsLayout, ClusterAndLogSizesFollowTheVolume) {
  const auto layout = [](uint64_t bytes, const FSParameters& parameters = {}) {
    return Format(nullptr, 512, bytes / 512, parameters);
  };
  EXPECT_EQ(layout(300 * kMiB).sectorsPerBlock, 1U);
  EXPECT_EQ(layout(kGiB).sectorsPerBlock, 4U);
  EXPECT_EQ(layout(2 * kGiB).sectorsPerBlock, 8U);
  EXPECT_EQ(layout(300 * kMiB, {.layoutHint = 16}).sectorsPerBlock, 16U);
  // 1 GiB holds 262144 clusters of 4096 bytes; the volume counts one fewer.
  EXPECT_EQ(layout(kGiB, {.sectorsPerBlock = 8}).blockCount, 262143U);
  EXPECT_EQ(layout(kGiB, {.sectorsPerBlock = 8}).logFileClusters, 1824U);
  EXPECT_EQ(layout(1000 * kGiB).logFileClusters * 4096, 64 * kMiB);
  EXPECT_EQ(layout(kGiB, {.smallestLayout = true}).freeBlocks, 0U);
  EXPECT_THROWS_CODE(layout(2 * kMiB), ResizerError::FormatImpossible);
  EXPECT_THROWS_CODE(layout(kGiB, {.sectorsPerBlock = 3}), ResizerError::FormatImpossible);
}

class NtfsFormat : public testing::TestWithParam<NtfsGeometry> {};

TEST_P(NtfsFormat, TheToolsAcceptAndFillTheNewVolume) {
  const uint32_t sectorSize = GetParam().sectorSize;
  // Random content shows up any structure that the formatter wrongly takes to be zero already.
  TestDisk disk(RandomBytes(GetParam().bytes), sectorSize);
  // The cluster size is passed in sectors: 65536 bytes at 512 per sector give 128.
  const PartitionInformation promised =
      Format(&disk, sectorSize, disk.GetSectorCount(),
             {.sectorsPerBlock = GetParam().clusterSize / sectorSize,
              .initialMftRecords = 30,
              .label = u"Fresh"});
  NtfsImage image(disk.Content());
  const PartitionInformation found = ExpectSound(image, sectorSize);
  EXPECT_EQ(found.volumeLabel, u"Fresh");
  EXPECT_EQ(found.ntfs.requiredClusters, promised.ntfs.requiredClusters);
  EXPECT_EQ(image.FreeClusters(), promised.freeBlocks);

  NtfsTree tree;
  tree.AddFile("/Folder/\xC3\xA4.bin", RandomBytes(100000));
  image.Apply(tree);
  // The comparison relies on RandomBytes giving the same bytes for the same length.
  EXPECT_EQ(image.CatWithSleuthKit("/Folder/\xC3\xA4.bin"), RandomBytes(100000));
  EXPECT_EQ(ExpectSound(image, sectorSize).fileCount, 1U);
}

INSTANTIATE_TEST_SUITE_P(, NtfsFormat,
                         testing::Values(NtfsGeometry{512, 512, 6 * kMiB},
                                         NtfsGeometry{512, 4096, 6 * kMiB},
                                         NtfsGeometry{512, 65536, 8 * kMiB},
                                         NtfsGeometry{4096, 4096, 6 * kMiB}));

TEST(NtfsBootCode, OnlyOurOwnIsLaidOutAgainForALargerCluster) {
  for (const bool ours : {true, false}) {
    TestDisk disk(16384);
    Format(&disk, 512, 16384, {.sectorsPerBlock = 8});
    // Byte 5000 lies within the first 8192 bytes, so these bytes tell whether the area was written
    // again.
    disk.Poke(5000, ToBytes("stray"));
    if (!ours)
      disk.Poke(512, ToBytes("foreign"));
    // The fields before byte 84 describe the volume, cluster size included, and have to change
    // with it.
    const Bytes before = disk.Peek(84, 8192 - 84);

    PartitionInformation record = NtfsPartition(disk);
    CopyPartition(record, NtfsPartition(disk), {.fsType = FSType::NTFS, .sectorsPerBlock = 32});
    EXPECT_EQ(IsAllZero(disk.Peek(5000, 5)), ours);
    // Where the area was laid out again, this restores the one expected difference; elsewhere it
    // changes nothing. Everything else must then match in both cases.
    disk.Poke(5000, ToBytes("stray"));
    EXPECT_EQ(disk.Peek(84, 8192 - 84), before);
    ExpectSound(*ImageOf(disk, record));
  }
}

}  // namespace
}  // namespace resizer
