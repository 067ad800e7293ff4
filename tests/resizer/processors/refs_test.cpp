// No tool here makes or checks a ReFS volume: these run on volumes of RefsVolumeBuilder.
#include <algorithm>
#include <tuple>

#include "formats/refs/checksums.h"
#include "formats/refs/volume.h"
#include "resizer/generic/operations.h"
#include "resizer/library/errors.h"
#include "resizer/refs/refs_processor.h"
#include "support/disk/partition_on.h"
#include "support/expect.h"
#include "support/refs/sample_blocks.h"
#include "support/refs/volume_builder.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;
using Change = std::function<void(RefsVolumeBuilder&)>;

const FSParameters kToRefs{.fsType = FSType::ReFS};

PartitionInformation Whole(TestDisk& disk) {
  RegisterReFSProcessor();
  return PartitionOn(disk, 0, disk.GetSectorCount(), FSType::ReFS);
}

Common::Error Examine(TestDisk& disk) {
  PartitionInformation record = Whole(disk);
  UsedBlocks used;
  return ErrorThrownBy([&] { GetUsedBlocks(&disk, record, used, false); });
}

TEST(RefsChecksums, GiveThePublishedCheckValues) {
  EXPECT_EQ(TableChecksum64(ToBytes("123456789")), 0xAE8B14860A799888);
  EXPECT_EQ(TableChecksum64({}), 0U);
  // Long enough for the eight-byte steps and a tail; the value is from a bit-at-a-time model.
  Bytes pattern(1003);
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<uint8_t>(i * 7);
  }
  EXPECT_EQ(TableChecksum64(pattern), 0xAA7719E105CD6835);
  EXPECT_EQ(RotateAddChecksum16(0, ToBytes("ab")), 0x8092);
}

// Structures laid out as volumes of other writers hold them: a boot sector of each version, and
// a superblock and checkpoint of the older form of version 3.
TEST(RefsLayout, AcceptsStructuresLaidOutAsOtherWritersStoreThemAndNoAlteredCopy) {
  namespace samples = refs_samples;
  const Bytes boot = samples::BootSector({3, 14, 0x77E0000, 8});
  const std::optional<refs::Geometry> geometry = refs::ParseBootSector(boot);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->majorVersion, 3);
  EXPECT_EQ(geometry->clusterSize, 4096U);
  EXPECT_EQ(geometry->sectorCount, 0x77E0000U);
  const std::optional<refs::Geometry> older =
      refs::ParseBootSector(samples::BootSector({1, 2, 1966080, 128}));
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->majorVersion, 1);

  // The superblock sits in cluster 30 and lists the checkpoint first. Its roots lie in slots of
  // 0x68 bytes from 0x138 on, the container table's in the first band; the checksum covers the
  // rest of each slot, 0x178 in the first.
  const Bytes superblock = samples::Superblock(30, 0x68, {0x13F8, 0xEE34});
  std::vector<refs::PageReference> roots;
  for (uint64_t root = 0; root < refs::Checkpoint::kRootCount; ++root) {
    const uint64_t first = root == refs::Checkpoint::kContainerTableRoot ? 84 : 75888 + 4 * root;
    roots.push_back(samples::Refer(first, Bytes(16, static_cast<uint8_t>(root))));
  }
  const Bytes checkpoint = samples::Checkpoint(0x13F8, 33, roots);
  EXPECT_TRUE(refs::IsValidSuperblock(superblock, 30));
  EXPECT_FALSE(refs::IsValidSuperblock(superblock, 31));
  EXPECT_TRUE(refs::IsValidCheckpoint(checkpoint, 0x13F8));
  EXPECT_FALSE(refs::IsValidSuperblock(checkpoint, 0x13F8));
  for (uint32_t index = 0; index < refs::Checkpoint::kRootCount; ++index) {
    EXPECT_EQ(refs::GetRootReference(checkpoint, index).clusters, roots[index].clusters) << index;
  }
  for (const size_t offset : {size_t{0x30}, size_t{0xC0}, superblock.size() - 1}) {
    Bytes altered = superblock;
    altered[offset] ^= 1;
    EXPECT_FALSE(refs::IsValidSuperblock(altered, 30)) << offset;
  }
  for (const size_t offset : {size_t{0x58}, size_t{0x140}, size_t{0x178}, checkpoint.size() - 1}) {
    Bytes altered = checkpoint;
    altered[offset] ^= 0x80;
    EXPECT_FALSE(refs::IsValidCheckpoint(altered, 0x13F8)) << offset;
  }
  Bytes altered = boot;
  altered[0x20] ^= 1;
  EXPECT_FALSE(refs::ParseBootSector(altered).has_value());
}

TEST(RefsProcessor, FindsTheLabelAndTheUsedClusters) {
  const RefsOptions variants[] = {
      {},
      {.checksum = refs::ChecksumKind::Crc32c, .maxRowsPerNode = 2, .scatterPages = true},
      {.sectorSize = 4096,
       .clusterSize = 65536,
       .volumeBytes = 3 * kGiB,
       .label = std::u16string(300, u'\x0416')},
      {.maxRowsPerNode = 2, .windows11 = true},
  };
  for (const RefsOptions& options : variants) {
    RefsVolumeBuilder builder(options);
    for (uint64_t run = 1; run < 70; ++run) {
      builder.Allocate(run);
      builder.Skip(run % 11);
    }
    builder.AddObject(refs::kUpcaseTableId, builder.WriteTree(refs::kUpcaseTableId, {}));
    const auto disk = builder.Finish();
    PartitionInformation record = Whole(*disk);
    UsedBlocks used;
    GetUsedBlocks(disk.get(), record, used, false);

    const std::vector<bool>& expected = builder.UsedClusters();
    ASSERT_EQ(used.blocks.Size(), expected.size());
    for (size_t cluster = 0; cluster < expected.size(); ++cluster) {
      ASSERT_TRUE(used.blocks.Test(cluster) == expected[cluster]) << cluster;
    }
    EXPECT_EQ(record.freeBlocks, expected.size() - used.blocks.Count());
    EXPECT_EQ(record.sectorsPerBlock * record.sectorSize, options.clusterSize);
    EXPECT_EQ(record.volumeLabel, options.label.substr(0, 255));
    EXPECT_EQ(ToHex(record.volumeId), "88776655443322110000000000000000");
  }
}

// An odd band is used only by volumes of the Windows 11 form, which their superblocks name and
// whose container table lies in the second band.
TEST(RefsProcessor, TakesTheContainerTableFromTheSecondBandOnlyOnTheFormThatKeepsItThere) {
  const uint64_t secondBand = refs::kBandBytes / 4096;
  const std::tuple<bool, uint32_t, uint64_t, Common::ErrorCode> cases[] = {
      {false, refs::kPaddedReferenceSize, 64, 0},
      {false, refs::kPaddedReferenceSize, secondBand + 3, ResizerError::CorruptNode},
      {false, refs::kBareReferenceSize, secondBand + 3, ResizerError::CorruptNode},
      {true, refs::kBareReferenceSize, secondBand + 3, 0},
      {true, refs::kPaddedReferenceSize, secondBand + 3, 0},
      {true, refs::kBareReferenceSize, 64, 0},
  };
  for (const auto& [windows11, checkpointSlot, cluster, code] : cases) {
    RefsVolumeBuilder builder({.windows11 = windows11,
                               .containerTableCluster = cluster,
                               .checkpointSlot = checkpointSlot});
    EXPECT_CODE(Examine(*builder.Finish()), code)
        << windows11 << " " << checkpointSlot << " " << cluster;
  }
}

TEST(RefsProcessor, RecognisesOnlyVersion3BootSectorsThatFit) {
  using Edit = void (*)(refs::BootSector&);
  const std::pair<Edit, ResizerError> cases[] = {
      {[](auto& boot) { boot.name[4] = 'x'; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.majorVersion = 1; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.checksummedLength = 513; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.bytesPerSector = 4096; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.sectorsPerCluster = 16; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.sectorCount -= 64 * 2048; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.sectorCount += 2048; }, ResizerError::InvalidFileSystem},
      {[](auto& boot) { boot.sectorCount += 64 * 2048; }, ResizerError::InvalidPartitionSize},
  };
  for (const auto& [edit, code] : cases) {
    RefsVolumeBuilder builder;
    builder.editBootSector = edit;
    EXPECT_CODE(Examine(*builder.Finish()), code);
  }
}

TEST(RefsProcessor, SurvivesTheLossOfOneCopyButNoOtherBadChecksum) {
  RefsVolumeBuilder builder;
  const auto intact = builder.Finish();
  const uint64_t end = builder.Geometry().ClusterCount();
  const auto& checkpoints = builder.CheckpointClusters();
  const std::pair<std::vector<uint64_t>, Common::ErrorCode> cases[] = {
      {{end - 3, checkpoints[1]}, 0},
      {{end - 2, checkpoints[0]}, 0},
      {{end - 3, end - 2}, ResizerError::CorruptNode},
      {checkpoints, ResizerError::CorruptNode},
      {{builder.Geometry().ClustersPerBand() + 3}, ResizerError::CorruptNode},  // A tree page.
      {{0}, ResizerError::InvalidFileSystem},
  };
  for (const auto& [clusters, code] : cases) {
    const auto disk = intact->Clone();
    for (const uint64_t cluster : clusters) {
      disk->Poke(cluster * 4096 + 500, Bytes{0x5A});
    }
    EXPECT_CODE(Examine(*disk), code) << clusters[0];
  }
}

// Changes every superblock or checkpoint.
template <class Block>
Change InBlocks(std::function<void(Block&, MutableByteView)> edit) {
  return [=](RefsVolumeBuilder& builder) {
    builder.editPage = [=](MutableByteView page) {
      if (page.Read<refs::PageHeader>().signature == Block::kSignature) {
        edit(page.At<Block>(), page);
      }
    };
  };
}

Change InRoot(uint32_t index, void (*edit)(refs::PageReference&)) {
  return InBlocks<refs::Checkpoint>([=](auto& block, MutableByteView page) {
    edit(page.At<refs::PageReference>(page.Read<le32>(sizeof(block) + 4 * index)));
  });
}

Change InRows(refs::ObjectId wanted, void (*edit)(RefsRows&)) {
  return [=](RefsVolumeBuilder& builder) {
    builder.editRows = [=](refs::ObjectId tree, RefsRows& rows) {
      if (tree == wanted) {
        edit(rows);
      }
    };
  };
}

// Changes the page of the object table.
Change InNode(void (*edit)(refs::PageHeader&, refs::IndexHeader&, refs::RowHeader&)) {
  return [=](RefsVolumeBuilder& builder) {
    builder.editPage = [=](MutableByteView page) {
      auto& header = page.At<refs::PageHeader>();
      if (header.tree == refs::kObjectTableId) {
        const MutableByteView node = page.From(sizeof(header) + page.Read<le32>(sizeof(header)));
        auto& index = node.At<refs::IndexHeader>();
        edit(header, index, node.At<refs::RowHeader>(index.dataStart));
      }
    };
  };
}

// Makes the volume information an empty leaf below `depth` branches of `fanOut` equal rows.
Change Chain(int depth, size_t fanOut) {
  return [=](RefsVolumeBuilder& builder) {
    refs::PageReference root = builder.WriteTree(refs::kVolumeInformationId, {});
    for (int level = 0; level < depth; ++level) {
      root = builder.WritePage(refs::kVolumeInformationId,
                               builder.MakeBranch(RefsRows(fanOut, {Bytes(8), StoredBytes(root)})));
    }
    builder.AddObject(refs::kVolumeInformationId, root);
  };
}

Common::Error ExamineChanged(const Change& change) {
  RefsVolumeBuilder builder;
  change(builder);
  return Examine(*builder.Finish());
}

TEST(RefsProcessor, UsesTheNewestCheckpointAndTheLaterOfEquals) {
  for (const uint64_t laterSequence : {4, 5, 6}) {
    // Only the later checkpoint is unusable.
    const Change change = InBlocks<refs::Checkpoint>([=](auto& block, MutableByteView) {
      const bool isLater = block.sequence == 2;
      block.sequence = isLater ? laterSequence : 5;
      block.rootCount += isLater ? 1 : 0;
    });
    EXPECT_EQ(static_cast<bool>(ExamineChanged(change)), laterSequence >= 5);
  }
}

TEST(RefsProcessor, DamageBehindGoodChecksumsIsACorruptNode) {
  using namespace refs;
  static constexpr auto range = [](RefsRow & row) -> auto& {
    return MutableByteView(row.value).At<AllocatorRange>();
  };
  const std::pair<const char*, Change> cases[] = {
      {"superblock's self reference past its end",
       InBlocks<Superblock>([](auto& block, auto) { block.selfReferenceOffset = 4000; })},
      {"checkpoint's self reference past its end",
       InBlocks<Checkpoint>([](auto& block, auto) { block.selfReferenceOffset = UINT32_MAX; })},
      {"too many checkpoints",
       InBlocks<Superblock>([](auto& block, auto) { block.checkpointCount = 1 << 29; })},
      {"checkpoint in cluster 0",
       InBlocks<Superblock>([](auto& block, auto) { block.checkpointCount = 3; })},
      {"root in container 1", InRoot(12, [](auto& root) { root.clusters[1] = 2 * 16384; })},
      {"root in an odd band", InRoot(12, [](auto& root) { root.clusters[3] += 16384; })},
      {"root in no container", InRoot(12, [](auto& root) { root.clusters[0] = 20 * 16384; })},
      {"hole in a reference", InRoot(12, [](auto& root) { root.clusters[1] = 0; })},
      {"checksum length", InRoot(12, [](auto& root) { root.checksumLength = 4; })},
      {"container skipped", InRows(kContainerTableId, [](auto& rows) { rows[2].key[0] = 5; })},
      {"container missing", InRows(kContainerTableId, [](auto& rows) { rows.pop_back(); })},
      {"container off a band",
       InRows(kContainerTableId, [](auto& rows) { rows[2].value[32] = 1; })},
      {"no volume information", InRows(kObjectTableId, [](auto& rows) { rows[0].key[9] = 6; })},
      {"short object row", InRows(kObjectTableId, [](auto& rows) { rows[0].value.pop_back(); })},
      {"ranges overlap",
       InRows(kMediumAllocatorId, [](auto& rows) { range(rows[3]).firstCluster -= 1; })},
      {"range past the end",
       InRows(kMediumAllocatorId, [](auto& rows) { range(rows[7]).firstCluster += 1; })},
      {"more free than there is",
       InRows(kMediumAllocatorId, [](auto& rows) { range(rows[0]).freeCount = 16385; })},
      {"short bitmap", InRows(kMediumAllocatorId, [](auto& rows) { rows[0].value.pop_back(); })},
      {"page of another tree", InNode([](auto& page, auto&, auto&) { page.tree.first = 1; })},
      {"page from elsewhere", InNode([](auto& page, auto&, auto&) { page.clusters[0] += 1; })},
      {"node ends before its index",
       InNode([](auto&, auto& node, auto&) { node.nodeEnd = node.indexOffset - 1; })},
      {"node ends past the page", InNode([](auto&, auto& node, auto&) { node.nodeEnd = 16384; })},
      {"row past the data", InNode([](auto&, auto&, auto& row) { row.size += 1; })},
      {"value past the row", InNode([](auto&, auto&, auto& row) { row.valueLength += 1; })},
      {"branch without references", InNode([](auto&, auto&, auto& row) { row.flags = 2; })},
      {"too deep", Chain(100, 1)},
      {"pages reached again and again", Chain(20, 100)},
  };
  EXPECT_OK(ExamineChanged(Chain(5, 1)));
  for (const auto& [name, change] : cases) {
    EXPECT_CODE(ExamineChanged(change), ResizerError::CorruptNode) << name;
  }
}

// A volume with more data than the copy buffer holds.
class RefsCopy : public testing::Test {
 protected:
  static constexpr uint64_t kCluster = 4096;

  RefsCopy() {
    for (uint64_t run = 0; run < 24; ++run) {
      builder_.WriteData(RandomBytes((170 + run) * kCluster, run));
      builder_.Skip(1 + run % 3);
    }
    source_ = builder_.Finish();
    const std::vector<bool>& used = builder_.UsedClusters();
    for (uint64_t cluster = 0; cluster < used.size(); ++cluster) {
      if (used[cluster]) {
        used_.push_back(cluster);
      }
    }
  }

  void ExpectCopyAt(const TestDisk& disk, uint64_t offset) const {
    for (const uint64_t cluster : std::span(used_).first(used_.size() - 1)) {
      ASSERT_TRUE(EqualBytes(disk.Peek(offset + cluster * kCluster, kCluster),
                             source_->Peek(cluster * kCluster, kCluster)))
          << cluster;
    }
    const uint32_t sector = disk.GetBlockSize();
    EXPECT_EQ(disk.Peek(offset + source_->SizeInBytes() - sector, sector),
              source_->Peek(0, sector));
  }

  RefsVolumeBuilder builder_;
  std::unique_ptr<TestDisk> source_;
  std::vector<uint64_t> used_;
};

TEST_F(RefsCopy, WritesOnlyUsedClustersInLongRuns) {
  for (const uint32_t sectorSize : {512, 4096}) {
    TestDisk target(kGiB / sectorSize, sectorSize);
    PartitionInformation copy = PartitionOn(target, 5, target.GetSectorCount() - 5);
    CopyPartition(copy, Whole(*source_), kToRefs);
    ExpectCopyAt(target, 5 * sectorSize);
    EXPECT_EQ(target.CountSectors(IoOperation::Write), used_.size() * kCluster / sectorSize + 1);
    EXPECT_LT(target.CountRequests(IoOperation::Write), 40U);
    EXPECT_EQ(copy.fsSectors * sectorSize, source_->SizeInBytes());
    EXPECT_EQ(copy.volumeLabel, u"Volume");
  }
  for (const TestDisk::Request& read : source_->Requests()) {
    for (uint64_t sector = read.firstSector; sector < read.firstSector + read.count; sector += 8) {
      ASSERT_TRUE(builder_.UsedClusters()[sector / 8]) << sector;
    }
  }
}

TEST_F(RefsCopy, MovesAVolumeOntoItself) {
  const uint64_t sectors = source_->GetSectorCount();
  for (const uint64_t start : {3, 100, 164}) {
    TestDisk disk(sectors + 200);
    for (const uint64_t cluster : used_) {
      disk.Poke(100 * 512 + cluster * kCluster, source_->Peek(cluster * kCluster, kCluster));
    }
    PartitionInformation original = Whole(*source_);
    original.drive = &disk;
    original.startSector = 100;
    PartitionInformation moved = PartitionOn(disk, start, sectors);
    CopyPartition(moved, original, kToRefs);
    ExpectCopyAt(disk, start * 512);
  }
}

TEST_F(RefsCopy, FailsWhenTheVolumeWouldChangeOrAWriteFails) {
  const uint64_t sectors = source_->GetSectorCount();
  TestDisk target(sectors);
  CancelFlag canceled = false;
  const auto copy = [&](uint64_t room, const FSParameters& parameters) {
    PartitionInformation original = Whole(*source_);
    original.cancelFlag = &canceled;
    PartitionInformation destination = PartitionOn(target, 0, room);
    return ErrorThrownBy([&] { CopyPartition(destination, original, parameters); });
  };
  EXPECT_CODE(copy(sectors - 1, kToRefs), ResizerError::ResizeImpossible);
  EXPECT_CODE(copy(sectors, {.fsType = FSType::ReFS, .sectorsPerBlock = 128}),
              ResizerError::ResizeImpossible);
  EXPECT_TRUE(target.Requests().empty());
  target.FailNth(10);
  EXPECT_CODE(copy(sectors, kToRefs), ResizerError::WriteError);
  // A cancel seen by the writer ends the copy before any further write.
  target.ClearRequests();
  target.onRequest = [&](const TestDisk::Request&) {
    canceled = true;
    return Common::Error();
  };
  EXPECT_CODE(copy(sectors, kToRefs), ResizerError::Canceled);
  EXPECT_EQ(target.CountRequests(IoOperation::Write), 1U);
}

}  // namespace
}  // namespace resizer
