/*
 * Tests sector-by-sector copies and moves of partitions, the layout calculation and plain
 * formatting, on test disks that log their requests and can fail on demand. The tests describe
 * partitions as records, run CopyPartition or an Operation on them, and compare the raw disk
 * content, the logged requests or the thrown error with what they expect. The last tests format
 * real FAT and exFAT images with host tools, copy them onto a test disk and let host tools check
 * the result. The base fixture registers the processor in its constructor, so it is in place
 * before a test body runs.
 */
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/operation.h"
#include "support/disk/partition_on.h"
#include "support/expect.h"
#include "support/host.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;

// More than the copy buffer holds, and not a whole number of large sectors.
constexpr uint64_t kSectors = 17 * kMiB / 512 + 1;

class SectorCopy : public testing::Test {
 protected:
  SectorCopy() { RegisterNoFSProcessor(); }
};

TEST_F(SectorCopy, MovesAPartitionOntoItself) {
  const Bytes content = RandomBytes(kSectors * 512);
  // The source occupies sectors 100 to 99 + kSectors. The starts make the destination overlap it
  // from below, match it exactly, overlap it one sector higher, and share just its last sector. A
  // copy running in the wrong direction would overwrite sectors that it has yet to read.
  for (const uint64_t start : {uint64_t{0}, uint64_t{100}, uint64_t{101}, 99 + kSectors}) {
    TestDisk disk(3 * kSectors);
    disk.Poke(100 * 512, content);
    PartitionInformation destination = PartitionOn(disk, start, kSectors + 50);
    CopyPartition(destination, PartitionOn(disk, 100, kSectors), {});
    EXPECT_TRUE(EqualBytes(disk.Peek(start * 512, content.size()), content)) << start;
    // A move to the same start must not write at all. The others write each sector once, so the 50
    // spare sectors of the destination stay untouched.
    EXPECT_EQ(disk.CountSectors(IoOperation::Write), start == 100 ? 0 : kSectors);
  }
}

TEST_F(SectorCopy, CopiesToAnotherDriveOfAnySectorSizeAndReportsProgress) {
  struct LastReport : ProgressSink {
    void OnProgress(uint32_t tick, uint32_t, uint64_t bytes, uint64_t) override {
      last = {tick, bytes};
    }
    std::pair<uint32_t, uint64_t> last;
  };
  for (const auto& [from, to] : {std::pair(512, 512), {512, 4096}, {4096, 512}}) {
    Bytes content = RandomBytes(AlignUp(kSectors * 512, from));
    TestDisk source(content, from);
    TestDisk target(Bytes(18 * kMiB, 0xEE), to);
    PartitionInformation original = PartitionOn(source, 0, source.GetSectorCount());
    // Counted in sectors of the source, so it has to be rescaled: sector 64 of 512 bytes becomes 8
    // at 4096 bytes, and 64 of 4096 becomes 512 at 512.
    original.trackedSector = 64;
    PartitionInformation copy = PartitionOn(target, 3, target.GetSectorCount() - 3);
    LastReport sink;
    CopyPartition(copy, original, {.progressSink = &sink}, {}, 100, 900);

    // The new bytes are zeros, so the rest of a partly filled last sector must be zero on the
    // target. From 512 to 4096, 17 MiB + 512 bytes grow to 17 MiB + 4096.
    content.resize(AlignUp(content.size(), to));
    EXPECT_EQ(copy.fsSectors * to, content.size());
    EXPECT_EQ(copy.trackedSector * to, 64U * from);
    EXPECT_EQ(sink.last, std::pair(900U, uint64_t{content.size()}));
    // One byte more than was copied: it must still have the target's original filler, which shows
    // that the copy did not run on.
    content.push_back(0xEE);
    EXPECT_TRUE(EqualBytes(target.Peek(3 * to, content.size()), content)) << from << " to " << to;
  }
}

TEST_F(SectorCopy, AFailureOnEitherSideOrACancelReachesTheCaller) {
  TestDisk source(4 * kSectors);
  TestDisk target(4 * kSectors);
  CancelFlag canceled = false;
  const auto copy = [&] {
    PartitionInformation original = PartitionOn(source, 0, 4 * kSectors);
    // The record points at the flag, so the callback set further down can cancel a copy that is
    // already running.
    original.cancelFlag = &canceled;
    PartitionInformation destination = PartitionOn(target, 0, 4 * kSectors);
    return ErrorThrownBy([&] { CopyPartition(destination, original, {}); });
  };
  // 4 * kSectors are 68 MiB and 2048 bytes, which pieces of 4 MiB cover in 17 whole writes and a
  // short 18th. Another piece size would move the last write.
  for (const uint64_t write : {1, 18}) {  // The first and the last.
    target.FailNth(write);
    const Common::Error error = copy();
    EXPECT_CODE(error, ResizerError::WriteError);
    EXPECT_CODE(error.GetSubError(), FileError::Write);
  }
  source.FailNth(6);
  EXPECT_CODE(copy(), ResizerError::ReadError);
  // The request that raises the flag still succeeds, so the error has to come from the copy
  // noticing the flag afterwards.
  target.onRequest = [&](const TestDisk::Request&) {
    canceled = true;
    return Common::Error();
  };
  EXPECT_CODE(copy(), ResizerError::Canceled);
}

TEST_F(SectorCopy, AMoveWithADamageFlagIgnoresCancelAndOwnsUpToAHalfWrittenVolume) {
  TestDisk disk(2 * kSectors);
  const CancelFlag canceled = true;
  PartitionInformation source = PartitionOn(disk, 0, kSectors);
  source.cancelFlag = &canceled;
  const auto move = [&](bool* damaged) {
    const FSParameters target;
    PartitionInformation destination = PartitionOn(disk, 8, kSectors);
    const Operation operation{.steps = Operation::kDetect | Operation::kLayOut | Operation::kCopy,
                              .target = &target,
                              .source = &source,
                              .destination = &destination,
                              .damaged = damaged};
    return ErrorThrownBy([&] { operation.Execute(); });
  };
  bool damaged = false;
  // Without a damage flag the raised cancel flag stops the move. With one, the same move runs to
  // its end.
  EXPECT_CODE(move(nullptr), ResizerError::Canceled);
  EXPECT_OK(move(&damaged));
  for (const uint64_t write : {1, 2}) {
    // Reads and writes go to the same disk here, so the countdown has to be limited to writes.
    disk.FailNth(write, IoOperation::Write);
    EXPECT_CODE(move(&damaged), ResizerError::WriteError);
    // If the first write fails, nothing has changed yet. Before the second fails, the first has
    // already overwritten part of the source, as the two ranges lie only 8 sectors apart.
    EXPECT_EQ(damaged, write == 2);
  }
}

TEST_F(SectorCopy, LayoutsAreCalculatedFromTheRecordAlone) {
  // The source holds 1001 * 512 = 512512 bytes, which is 125.125 sectors of 4096, so 126 are
  // enough and 125 are not. Blocks of 8 * 512 bytes fill one new sector exactly, while blocks of 2
  // * 512 are smaller than one. With 520 bytes the 2000 sectors would have room, but the sizes do
  // not divide.
  const struct {
    FSType type;
    uint32_t sectorsPerBlock;
    uint32_t newSectorSize;
    uint64_t newSectors;
    Common::ErrorCode error;
  } cases[] = {
      {FSType::Ext4, 8, 4096, 126, 0},
      {FSType::Ext4, 8, 4096, 125, ResizerError::ResizeImpossible},
      {FSType::Ext4, 2, 4096, 126, ResizerError::SectorSizeMismatch},
      {FSType::NTFS, 8, 4096, 126, ResizerError::SectorSizeMismatch},
      {FSType::None, 1, 520, 2000, ResizerError::ResizeImpossible},
      {FSType::None, 1, 0, 2000, ResizerError::Internal},
  };
  for (const auto& [type, sectorsPerBlock, newSectorSize, newSectors, error] : cases) {
    const PartitionInformation source{.sectorSize = 512,
                                      .fsType = type,
                                      .fsSectors = 1001,
                                      .sectorsPerBlock = sectorsPerBlock,
                                      .volumeLabel = u"kept"};
    PartitionInformation layout{.sectorSize = newSectorSize, .partitionSectors = newSectors};
    EXPECT_CODE(CalculatePartitionParameters(layout, source, {}), error);
    if (error.value == 0) {
      EXPECT_EQ(std::tie(layout.fsType, layout.volumeLabel), std::tie(type, source.volumeLabel));
      EXPECT_EQ(layout.sectorsPerBlock, 1U);
      EXPECT_FALSE(layout.informationComplete);
    }
  }
}

TEST_F(SectorCopy, FormatClearsTheHeadAndTheTail) {
  using Writes = std::vector<TestDisk::Request>;
  // The head is 1 MiB + 4 KiB and the tail 128 KiB, whatever the sector size: 2056 and 256 sectors
  // of 512, or 257 and 32 of 4096. The tail ends with the partition, as in 2745 + 256 = 1 + 3000.
  // A partition of 1000 sectors is shorter than the head and gets a single write.
  const std::tuple<uint32_t, uint64_t, Writes> cases[] = {
      {512, 1000, {{IoOperation::Write, 1, 1000}}},
      {512, 3000, {{IoOperation::Write, 1, 2056}, {IoOperation::Write, 2745, 256}}},
      {4096, 300, {{IoOperation::Write, 1, 257}, {IoOperation::Write, 269, 32}}},
  };
  for (const auto& [sectorSize, sectors, writes] : cases) {
    TestDisk disk(Bytes((sectors + 1) * sectorSize, 0xEE), sectorSize);
    const FSParameters target;
    PartitionInformation partition = PartitionOn(disk, 1, sectors);
    Operation{.steps = Operation::kLayOut | Operation::kFormat,
              .target = &target,
              .destination = &partition}
        .Execute();
    EXPECT_EQ(disk.Requests(), writes);
    EXPECT_TRUE(IsAllZero(disk.Peek(sectorSize, writes[0].count * sectorSize)));
    EXPECT_EQ(partition.freeBlocks, sectors);
  }
}

class SectorCopyOfVolume : public SectorCopy {
 protected:
  static constexpr uint64_t kStart = 2048;

  std::string Run(const std::string& command) {
    return RunChecked("cd " + Quote(dir_.Path()) + " && " + command);
  }

  // Formats the file "source" and leaves its copy, taken from kStart of a disk, in "copy".
  void FormatAndCopy(const std::string& format, FSType type, const FSParameters& parameters) {
    // truncate leaves a file that already has this size as it is, so a later call can pass a
    // command that keeps or edits the volume of the call before.
    Run("truncate -s 9M source && " + format);
    TestDisk source(dir_ / "source");
    const uint64_t sectors = source.GetSectorCount();
    TestDisk target(kStart + sectors);
    target.SetGeometry({.sectorsPerTrack = 17, .highestHead = 254});
    PartitionInformation copy = PartitionOn(target, kStart, sectors);
    CopyPartition(copy, PartitionOn(source, 0, sectors, type), parameters);
    EXPECT_EQ(copy.fsType, type);
    WriteHostFile(dir_ / "copy", target.Peek(kStart * 512, sectors * 512));
  }

  TempDir dir_;
};

TEST_F(SectorCopyOfVolume, FatGetsTheGeometryOfItsNewPlaceUnlessToldOtherwise) {
  FormatAndCopy("mkfs.fat -F 16 -s 1 source", FSType::FAT16, {.hiddenSectorsBase = 48});
  const std::string boot = Run("fsck.fat -n copy && minfo -i copy ::");
  // The partition starts at 2048, less the base of 48. The highest head is 254, counted from 0,
  // which makes 255 heads.
  for (const char* line : {"hidden sectors: 2000\n", "sectors per track: 17\n", "heads: 255\n"}) {
    EXPECT_NE(boot.find(line), boot.npos) << boot;
  }
  FormatAndCopy("true", FSType::FAT16, {.keepGeometry = true});
  Run("cmp source copy");
  // Overwrites just the first byte of the boot sector. The copy must then leave the sector alone,
  // even though nothing asks to keep the geometry.
  FormatAndCopy("printf x | dd of=source conv=notrunc", FSType::FAT16, {});
  Run("cmp source copy");
}

TEST_F(SectorCopyOfVolume, ExFatIsNeverPatched) {
  FormatAndCopy("mkfs.exfat source", FSType::ExFAT, {});
  Run("fsck.exfat -n copy && cmp source copy");
}

}  // namespace
}  // namespace resizer
