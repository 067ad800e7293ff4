// Mounting ReFS volumes of version 3 that the test builder made, sound and damaged.

#include <cstddef>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "file/filesys/probe/probe.h"
#include "file/filesys/refs/refs_objects.h"
#include "support/expect.h"
#include "support/refs/driver_tree.h"
#include "support/refs/sample_blocks.h"

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

// A handler of another type makes the reference cast throw std::bad_cast, which fails the test at
// once. The handler must not be null, so callers assert it first, and the result is borrowed from
// it.
ReFSDriver& AsDriver(const Ref<FileSystemMountHandler>& handler) {
  return dynamic_cast<ReFSDriver&>(*handler);
}

// Keeps the driver's exact result, not just its sign, so that a test can also pin the difference
// it returns.
int Compare(ReFSDriver& driver, std::u16string_view a, std::u16string_view b) {
  return driver.CompareNames(the_identifier(a), the_identifier(b));
}

struct Layout {
  // Becomes the suffix of the test's name. GoogleTest takes only letters, digits and underscores
  // there, and the names must differ within the suite.
  const char* name;
  RefsOptions options;
  size_t upcasePiece;
};

class Layouts : public testing::TestWithParam<Layout> {};

TEST_P(Layouts, MountsAndReadsLabelSizeAndUpcaseTable) {
  RefsVolume volume = MakeVolume(GetParam().options, {}, GetParam().upcasePiece);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  ReFSDriver& driver = AsDriver(handler);
  EXPECT_EQ(driver.GetVolumeLabel(), GetParam().options.label);
  EXPECT_EQ(driver.FSType(), "ReFS");
  EXPECT_EQ(driver.GetDriveSize().totalBytes, GetParam().options.volumeBytes);
  // The driver is expected to report no free space whatever the layout, so a driver that starts
  // counting it has to change this line too.
  EXPECT_EQ(driver.GetDriveSize().freeBytes, 0u);

  const std::vector<char16_t> table = UpcaseTable();
  // The counter is wider than the character type, since a char16_t counter would wrap to 0 before
  // it could reach a size of 65536. ASSERT stops at the first wrong unit instead of reporting
  // thousands.
  for (size_t unit = 0; unit < table.size(); ++unit) {
    ASSERT_EQ(driver.Upcase(static_cast<char16_t>(unit)), table[unit]) << unit;
  }
  EXPECT_EQ(Compare(driver, u"readme.TXT", u"README.txt"), 0);
  EXPECT_EQ(Compare(driver, u"caf\u00e9", u"CAF\u00c9"), 0);
  // Names compare unit by unit after upcasing. "abc" is a prefix of "ABCD" and so sorts before it,
  // while "abd" sorts after it because D against C decides at the third unit, before length
  // counts.
  EXPECT_LT(Compare(driver, u"abc", u"ABCD"), 0);
  EXPECT_GT(Compare(driver, u"abd", u"ABCD"), 0);
  // Pins the value itself: the difference of the first upcased units that differ, here -1.
  EXPECT_EQ(Compare(driver, u"a", u"b"), 'A' - 'B');
  // Counted after the mount and all the reads above, so it covers both: neither may write to the
  // volume.
  EXPECT_EQ(volume.disk->CountRequests(Fdisk::IoOperation::Write), 0u);
}

// The designated initializers have to follow the order in which RefsOptions declares its fields,
// and what is left out keeps its default. The large layout has 1024 MiB in clusters of 64 KiB,
// which makes 16384 clusters.
INSTANTIATE_TEST_SUITE_P(
    Refs, Layouts,
    testing::Values(Layout{"Crc64Clusters4k", {.label = u"Backup \u00e9t\u00e9"}, 4096},
                    Layout{"Crc32cDeepScattered",
                           {.checksum = refs::ChecksumKind::Crc32c,
                            .maxRowsPerNode = 2,
                            .scatterPages = true,
                            .label = u""},
                           1000},
                    Layout{"Clusters64kLarge",
                           {.sectorSize = 4096,
                            .clusterSize = 64 * kKiB,
                            .volumeBytes = 1024 * kMiB,
                            .maxRowsPerNode = 3},
                           30000},
                    Layout{"Windows11Form", {.maxRowsPerNode = 3, .windows11 = true}, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// Toggles one bit, so the byte surely changes whatever it held, and a second call at the same
// offset would restore it. The change stays on the disk for every later mount.
void FlipByte(TestDisk& disk, uint64_t offset) {
  Bytes byte = disk.Peek(offset, 1);
  byte[0] ^= 0x40;
  disk.Poke(offset, byte);
}

TEST(RefsMount, SurvivesADamagedFirstSuperblockAndOneBadCheckpoint) {
  for (const bool windows11 : {false, true}) {
    SCOPED_TRACE(windows11);
    RefsVolume volume = MakeVolume({.windows11 = windows11});
    const uint64_t clusterSize = volume.geometry.clusterSize;
    // The superblock tried here lies three clusters before the end. The damage adds up through
    // this loop body: each mount below also sees what was flipped before it.
    FlipByte(*volume.disk, (volume.geometry.ClusterCount() - 3) * clusterSize + 0x08);
    EXPECT_TRUE(Mount(*volume.disk));
    FlipByte(*volume.disk, volume.checkpoints.back() * clusterSize + 0x60);
    EXPECT_TRUE(Mount(*volume.disk));
    // With the last and now the first checkpoint damaged, no sound one is left, so the mount has
    // to fail although a good superblock remains.
    FlipByte(*volume.disk, volume.checkpoints.front() * clusterSize + 0x60);
    EXPECT_FALSE(Mount(*volume.disk));
  }
}

// A self reference covers its block with its own slot zeroed: all 104 bytes of a padded slot, only
// the 48 of a bare reference. A slot of any other size is no form at all.
TEST(RefsMount, ChecksSuperblocksAndCheckpointsOverTheSlotOfTheirForm) {
  // One edit serves both kinds of block and both forms, so it gets the offset of the self
  // reference instead of assuming one. The two flags are the verdicts expected for a volume of
  // each form.
  struct Case {
    const char* name;
    std::function<void(MutableByteView block, uint32_t slot)> edit;
    bool validPadded;
    bool validBare;
  };
  const std::vector<Case> cases = {
      {"intact", [](MutableByteView, uint32_t) {}, true, true},
      {"byte after a bare reference",
       [](MutableByteView block, uint32_t slot) {
         // This byte is 48 past the start of the slot. In a padded slot of 104 bytes it is among
         // those zeroed before the checksum is taken, so the change goes unnoticed. In the bare
         // form it is ordinary covered data.
         block.data()[slot + refs::kBareReferenceSize] ^= 1;
       },
       true, false},
      {"byte after a padded slot",
       [](MutableByteView block, uint32_t slot) {
         // At 104 bytes past the start this lies outside the slot in either form, so both
         // checksums must catch it.
         block.data()[slot + refs::kPaddedReferenceSize] ^= 1;
       },
       false, false},
      {"checksum",
       [](MutableByteView block, uint32_t slot) {
         // The stored checksum is zeroed out of its own computation, so this change does not alter
         // the computed value. It fails because the stored value no longer equals it.
         block.data()[slot + offsetof(refs::PageReference, checksum)] ^= 1;
       },
       false, false},
      {"slot of 64 bytes, resealed",
       [](MutableByteView block, uint32_t slot) {
         // Superblocks and checkpoints keep the slot's length at different offsets, and the
         // signature tells which structure this block is.
         const bool isSuperblock =
             block.Read<refs::PageHeader>().signature == refs::Superblock::kSignature;
         block.Write<le32>(isSuperblock ? offsetof(refs::Superblock, selfReferenceLength)
                                        : offsetof(refs::Checkpoint, selfReferenceLength),
                           64);
         auto self = block.Read<refs::PageReference>(slot);
         // Copied after the new length was written, so that the checksum covers that length.
         // Zeroing happens in the copy alone, and the block keeps its bytes. The result is right
         // for a slot of 64 bytes, which leaves the length as the only ground for refusal.
         Bytes covered(block.begin(), block.end());
         FillBytes(ByteSpan(covered).subspan(slot, 64), 0);
         self.checksum = refs::ComputeChecksum(*refs::ChecksumKindOf(self), covered);
         block.Write(slot, self);
       },
       false, false},
  };
  for (const bool windows11 : {false, true}) {
    const RefsVolume volume = MakeVolume({.windows11 = windows11});
    const uint64_t clusterSize = volume.geometry.clusterSize;
    // The number is passed to the validity check along with the bytes, because a block is valid
    // only at the cluster it names.
    const uint64_t superblock = volume.geometry.ClusterCount() - 3;
    const uint64_t checkpoint = volume.checkpoints.front();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (windows11 ? ", bare" : ", padded"));
      // A fresh copy for each case keeps the edits from adding up. The disk itself is never
      // changed, so one volume serves all the cases.
      Bytes block = volume.disk->Peek(superblock * clusterSize, clusterSize);
      c.edit(MutableByteView(block), ByteView(block).Read<refs::Superblock>().selfReferenceOffset);
      EXPECT_EQ(refs::IsValidSuperblock(block, superblock),
                windows11 ? c.validBare : c.validPadded);
      block = volume.disk->Peek(checkpoint * clusterSize, clusterSize);
      c.edit(MutableByteView(block), ByteView(block).Read<refs::Checkpoint>().selfReferenceOffset);
      EXPECT_EQ(refs::IsValidCheckpoint(block, checkpoint),
                windows11 ? c.validBare : c.validPadded);
    }
  }
}

// A root may end where its checkpoint does, as long as a slot of the checkpoint's form fits there.
TEST(RefsMount, TakesRootsUpToTheEndOfTheCheckpointInSlotsOfItsForm) {
  for (const bool windows11 : {false, true}) {
    SCOPED_TRACE(windows11);
    const RefsVolume volume = MakeVolume({.windows11 = windows11}, [](RefsVolumeBuilder& b) {
      b.editPage = [](MutableByteView block) {
        // The hook is called for other pages too, and those must pass through unchanged.
        if (block.Read<refs::PageHeader>().signature != refs::Checkpoint::kSignature) {
          return;
        }
        // A list of 32-bit offsets follows the checkpoint's fixed part, one for each root. This is
        // the position of the object table's entry in that list, not of its reference.
        const size_t entry =
            sizeof(refs::Checkpoint) + refs::Checkpoint::kObjectTableRoot * sizeof(le32);
        // The last place where a bare reference of 48 bytes fits. In a block of 4096 bytes it is
        // 4048: 4048 + 48 ends exactly at 4096, while a padded slot of 104 would run to 4152.
        const auto last = static_cast<uint32_t>(block.size() - sizeof(refs::PageReference));
        // The reference is found through the old offset, so it has to be moved before the next
        // statement replaces that offset.
        block.Write(last, block.Read<refs::PageReference>(block.Read<le32>(entry)));
        block.Write<le32>(entry, last);
      };
    });
    // The same move is harmless to the bare form and puts the root out of bounds for the padded
    // one, hence the flag itself is the expected result.
    EXPECT_EQ(static_cast<bool>(Mount(*volume.disk)), windows11);
  }
}

// Container 0 translates to itself. Older volumes keep the container table in its first band and
// use no odd band; the second band holds the table only on volumes of the Windows 11 form, which
// their superblocks name, whatever slots their checkpoints use.
TEST(RefsMount, TakesTheContainerTableFromTheSecondBandOnlyOnTheFormThatKeepsItThere) {
  struct Case {
    const char* name;
    bool windows11;
    uint32_t clusterSize;
    // The table's place is given as whole bands and a remainder, since the cluster number where a
    // band starts depends on the cluster size.
    uint64_t bandsBefore;
    uint64_t clustersIntoBand;
    bool mounts;
    // Sets the slot size of the checkpoints apart from the form of the superblocks. When empty,
    // the builder's own choice stands. The two rows that set it show that the form is not taken
    // from the checkpoint.
    std::optional<uint32_t> checkpointSlot = std::nullopt;
  };
  const Case cases[] = {
      {"older form, first band", false, 4096, 0, 64, true},
      {"older form, second band", false, 4096, 1, 3, false},
      {"older form, 64 KiB clusters, second band", false, 64 * kKiB, 1, 3, false},
      {"older form, bare checkpoints, second band", false, 4096, 1, 3, false,
       refs::kBareReferenceSize},
      {"Windows 11 form, second band", true, 4096, 1, 3, true},
      {"Windows 11 form, first band", true, 4096, 0, 64, true},
      {"Windows 11 form, 64 KiB clusters, second band", true, 64 * kKiB, 1, 3, true},
      {"Windows 11 form, padded checkpoints, second band", true, 4096, 1, 3, true,
       refs::kPaddedReferenceSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A band has a fixed size in bytes, so with 64 KiB clusters it holds a sixteenth of the
    // clusters it holds at 4 KiB.
    const uint64_t perBand = refs::kBandBytes / c.clusterSize;
    RefsVolume volume =
        MakeVolume({.clusterSize = c.clusterSize,
                    .windows11 = c.windows11,
                    .containerTableCluster = c.bandsBefore * perBand + c.clustersIntoBand,
                    .checkpointSlot = c.checkpointSlot});
    EXPECT_EQ(static_cast<bool>(Mount(*volume.disk)), c.mounts);
  }
}

// Blocks laid out as Windows 11 formats a volume of 959 bands: the superblock, a leaf of the
// container table, the object table and the root directory's page.
TEST(RefsLayout, AcceptsBlocksLaidOutAsWindows11FormatsThem) {
  namespace samples = refs_samples;
  const std::optional<refs::Geometry> geometry =
      refs::ParseBootSector(samples::BootSector({3, 14, 0x77E0000, 8}));
  ASSERT_TRUE(geometry.has_value());

  // The self reference is bare: its slot spans 0xD0 to 0x100, not the 0x68 bytes of a padded one.
  const Bytes superblock = samples::Superblock(30, 0x30, {0x265E4, 0x1CC53C});
  EXPECT_TRUE(refs::IsValidSuperblock(superblock, 30));
  // The bytes are sound, but they name cluster 30. A copy read from another cluster must not pass.
  EXPECT_FALSE(refs::IsValidSuperblock(superblock, 31));
  // Its checksum at 0xF8; 0x100 is the first byte past the reference, 0x137 the last of a padded
  // slot.
  for (const size_t offset : {size_t{0x30}, size_t{0xC0}, size_t{0xF8}, size_t{0x100},
                              size_t{0x137}, superblock.size() - 1}) {
    // Altering a new copy each time means that one changed bit alone accounts for each refusal.
    Bytes altered = superblock;
    altered[offset] ^= 1;
    EXPECT_FALSE(refs::IsValidSuperblock(altered, 30)) << offset;
  }

  // The container table addresses its own pages physically, in the second band, which only this
  // form uses; each row keeps its key {index, 1 << 32} at the start of a value of 160 bytes. The
  // data ends with a row's worth of free space, and the index lies apart at the node's end.
  samples::NodeFields containerNode{.freeInData = 0xB0, .freeBeforeIndex = 0xF0};
  // Indexes 2 to 89 make the 88 rows that are counted below.
  for (uint64_t index = 2; index < 90; ++index) {
    Bytes value = StoredBytes(le64(index));
    Append(value, AsBytes(le64(uint64_t{1} << 32)));
    // The 16 bytes of the key are padded with filler to 144, and the two fields of 8 bytes that
    // follow bring the value to 160.
    value.resize(144, 0x01);
    // 37 and 959 share no factor, so each index gets a band of its own, scattered over the volume.
    // Index 2 goes to band 74 and index 26 to band 3, since 26 * 37 = 962.
    Append(value, AsBytes(le64((index * 37 % 959) * 0x4000)));
    Append(value, AsBytes(le64(0x4000)));
    containerNode.rows.push_back(samples::Row(0, 16, ConstByteSpan(value).first(16), 16, value));
  }
  const Bytes containerPage =
      samples::TreePage(0x4000, refs::kContainerTableId, samples::Node(containerNode));
  const refs::PageReference containerReference = samples::Refer(0x4000, containerPage);
  EXPECT_TRUE(refs::IsTreePage(containerPage, containerReference, refs::kContainerTableId));
  refs::ContainerTable containers(*geometry, refs::VolumeForm::Bare);
  // Asked before any row is added, so the answer cannot come from the table's contents: the four
  // clusters must come back untranslated.
  EXPECT_EQ(containers.Locate(containerReference),
            (std::vector<uint64_t>{0x4000, 0x4001, 0x4002, 0x4003}));
  // The same reference on the padded form lies in a band which that form does not use, and an
  // empty list is how Locate refuses it.
  EXPECT_TRUE(
      refs::ContainerTable(*geometry, refs::VolumeForm::Padded).Locate(containerReference).empty());
  // The node starts right after the page header, and offsets within it count from there.
  const refs::TreeNode containerLeaf(ByteView(containerPage).From(sizeof(refs::PageHeader)));
  ASSERT_FALSE(containerLeaf.IsBranch());
  ASSERT_EQ(containerLeaf.RowCount(), 88u);
  for (uint32_t index = 0; index < containerLeaf.RowCount(); ++index) {
    const refs::TreeNode::Row row = containerLeaf.GetRow(index);
    EXPECT_TRUE(containers.AddRow(row.key.Span(), row.value.Span())) << index;
  }

  // The root directory's page holds only the self row, whose value is the root of the directory's
  // own attributes: a node of two rows, the first with its value inside its key.
  Bytes attributeKey(34);
  for (size_t i = 0; i < attributeKey.size(); ++i) {
    attributeKey[i] = static_cast<uint8_t>(0x11 * i + 3);
  }
  const Bytes attributes = samples::Node(
      {.headerOffset = 0xA8,
       .rows = {samples::Row(0, 16, attributeKey, 24, ConstByteSpan(attributeKey).subspan(8)),
                samples::Row(0, 16, Bytes(24, 0x03), 40, Bytes(140, 0x04))}});
  const Bytes directoryPage = samples::TreePage(
      0x13A00, refs::kRootDirectoryId,
      samples::Node({.headerOffset = 0x68,
                     .rows = {samples::Row(1, 16, StoredBytes(le32(0x10)), 24, attributes)},
                     .freeBeforeIndex = 0x3D3C}));
  // The reference carries the checksum of the finished page, so pages are built from the bottom
  // up: the directory first, then the object table that names it.
  const refs::PageReference directoryReference = samples::Refer(0x13A00, directoryPage);

  // Values of the object table are of 80 or 88 bytes, the root's reference at 32 in both. The rows
  // are not stored in key order, and a long root information comes before the index header.
  const uint64_t ids[] = {0x7, 0x8, 0x9, 0xA, 0xD, 0x500, 0x501, 0x520, 0x530, 0x540, 0x541, 0x600};
  // Entry p is the index in ids of the row stored at position p. Position 7 holds index 8, which
  // is 0x530, and 0x520 comes last.
  const size_t storedOrder[] = {0, 1, 2, 3, 4, 5, 6, 8, 11, 9, 10, 7};
  samples::NodeFields objectNode{.headerOffset = 0x228, .freeBeforeIndex = 0x37E0};
  objectNode.keyOrder.resize(std::size(ids));
  for (const size_t index : storedOrder) {
    const uint64_t id = ids[index];
    // Only the root directory's page exists here. The other references are sealed over 16 dummy
    // bytes, since the test checks their form and never follows them.
    const refs::PageReference root =
        id == 0x600 ? directoryReference : samples::Refer(0x10000 + 4 * id, Bytes(16));
    // The inverse of storedOrder: the position of the row with this rank among the keys. It has to
    // be taken before the push, while rows.size() is still the position the row will get. For
    // 0x520, keyOrder[7] becomes 11.
    objectNode.keyOrder[index] = static_cast<uint16_t>(objectNode.rows.size());
    objectNode.rows.push_back(
        samples::Row(0, 16, StoredBytes(refs::ObjectId{0, id}), 32,
                     samples::ObjectTableValue(root, id == 0x520 || id == 0x600 ? 88 : 80)));
  }
  const Bytes objectPage =
      samples::TreePage(0x10804, refs::kObjectTableId, samples::Node(objectNode));
  EXPECT_TRUE(
      refs::IsTreePage(objectPage, samples::Refer(0x10804, objectPage), refs::kObjectTableId));
  const refs::TreeNode objects(ByteView(objectPage).From(sizeof(refs::PageHeader)));
  ASSERT_EQ(objects.RowCount(), 12u);
  std::optional<refs::PageReference> directory;
  for (uint32_t index = 0; index < objects.RowCount(); ++index) {
    const refs::TreeNode::Row row = objects.GetRow(index);
    ASSERT_EQ(row.key.size(), sizeof(refs::ObjectId));
    // GetRow counts in key order, not in storage order, so the sorted ids must come back although
    // the rows were stored shuffled.
    EXPECT_EQ(row.key.Read<refs::ObjectId>(), (refs::ObjectId{0, ids[index]})) << index;
    const refs::PageReference root = row.value.Read<refs::ObjectTableValue>().root;
    EXPECT_EQ(refs::ChecksumKindOf(root), refs::ChecksumKind::Crc64) << index;
    if (row.key.Read<refs::ObjectId>() == refs::kRootDirectoryId) {
      directory = root;
    }
  }
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->clusters, directoryReference.clusters);
  EXPECT_TRUE(refs::IsTreePage(directoryPage, *directory, refs::kRootDirectoryId));
  // Closes the chain: the checksum that was carried through the object table still matches the
  // page it names.
  EXPECT_EQ(refs::ComputeChecksum(*refs::ChecksumKindOf(*directory), directoryPage),
            directory->checksum);
  const refs::TreeNode table(ByteView(directoryPage).From(sizeof(refs::PageHeader)));
  ASSERT_EQ(table.RowCount(), 1u);
  // The key was stored as a little-endian 32-bit number, so its first two bytes alone already read
  // as 0x10.
  EXPECT_EQ(table.GetRow(0).key.Read<le16>(), 0x10);
  // The row's value is itself a node and is parsed in place, without a page header to skip.
  const refs::TreeNode own(table.GetRow(0).value);
  ASSERT_EQ(own.RowCount(), 2u);
  // The key has 34 bytes and the value begins 8 bytes into it, which leaves 26. The value overlaps
  // the key and is not stored a second time.
  EXPECT_EQ(own.GetRow(0).value.Span().size(), 26u);
  EXPECT_EQ(own.GetRow(1).key.Span().size(), 24u);
}

// Each case goes wrong in one of two ways: prepare changes what the builder writes while the
// volume is made, and damage changes bytes on the finished disk.
TEST(RefsMount, RefusesDamage) {
  struct Case {
    const char* name;
    std::function<void(RefsVolumeBuilder&)> prepare;
    std::function<void(RefsVolume&)> damage;
  };
  const auto noEdit = [](RefsVolumeBuilder&) {};
  const std::vector<Case> cases = {
      {"boot checksum", noEdit, [](RefsVolume& v) { FlipByte(*v.disk, 0x30); }},
      {"both superblocks", noEdit,
       [](RefsVolume& v) {
         for (const uint64_t distance : {3, 2}) {
           FlipByte(*v.disk,
                    (v.geometry.ClusterCount() - distance) * v.geometry.clusterSize + 0x08);
         }
       }},
      {"other version",
       [](RefsVolumeBuilder& b) {
         b.editBootSector = [](refs::BootSector& boot) { boot.majorVersion = 1; };
       },
       {}},
      {"container missing",
       [](RefsVolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kContainerTableId) {
             // Drops the last container, so the table describes fewer than the volume has.
             rows.pop_back();
           }
         };
       },
       {}},
      {"container extra",
       [](RefsVolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kContainerTableId) {
             RefsRow extra = rows.back();
             // If the rows start at container 2, as in the sample leaf above, n rows end at n + 1
             // and the next free index is n + 2. After 88 rows that is 90.
             extra.key = StoredBytes(refs::ContainerKey{rows.size() + 2, 0});
             rows.push_back(extra);
           }
         };
       },
       {}},
      {"upcase table short",
       [](RefsVolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kUpcaseTableId) {
             rows.pop_back();
           }
         };
       },
       {}},
      {"upcase row out of order",
       [](RefsVolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kUpcaseTableId) {
             // Leaves a gap in the middle while the remaining keys still ascend. It needs at least
             // six rows, so the table must be cut into pieces small enough for that.
             rows.erase(rows.begin() + 5);
           }
         };
       },
       {}},
      {"tree page of another tree",
       [](RefsVolumeBuilder& b) {
         b.editPage = [](MutableByteView page) {
           // At gives a reference into the page, so the assignment below changes the page itself.
           // A header obtained with Read would be a copy.
           auto& header = page.At<refs::PageHeader>();
           if (header.signature == refs::kTreePageSignature &&
               header.tree == refs::kUpcaseTableId) {
             header.tree = refs::kVolumeInformationId;
           }
         };
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefsOptions options;
    options.maxRowsPerNode = 8;
    RefsVolume volume = MakeVolume(options, c.prepare);
    ASSERT_TRUE(c.damage || c.prepare);
    // Cases that only prepare leave this function empty, and calling an empty std::function
    // throws.
    if (c.damage) {
      c.damage(volume);
    }
    EXPECT_FALSE(Mount(*volume.disk));
  }
}

// Every tree page is checksummed: a flipped byte anywhere in one refuses the mount.
void ExpectEveryDamagedTreePageRefused(const RefsVolume& volume) {
  const uint64_t clusterSize = volume.geometry.clusterSize;
  size_t pages = 0;
  for (uint64_t cluster = 0; cluster < volume.geometry.ClusterCount(); ++cluster) {
    // Jumps over stretches without data instead of reading every cluster. An offset at or past the
    // disk's end means that no data is left.
    const uint64_t next = volume.disk->NextData(cluster * clusterSize);
    if (next >= volume.disk->SizeInBytes()) {
      break;
    }
    cluster = next / clusterSize;
    const Bytes head = volume.disk->Peek(cluster * clusterSize, sizeof(refs::PageHeader));
    const auto header = ByteView(head).Read<refs::PageHeader>();
    // The allocator is the processor's concern, not the driver's.
    if (header.signature != refs::kTreePageSignature || header.tree == refs::kMediumAllocatorId) {
      continue;
    }
    ++pages;
    // Damage goes to a clone, so each mount meets exactly one bad page and the volume stays sound
    // for the next.
    std::unique_ptr<TestDisk> damaged = volume.disk->Clone();
    FlipByte(*damaged, cluster * clusterSize + 0x200);
    EXPECT_FALSE(Mount(*damaged)) << cluster;
  }
  // Without a lower bound the test would also pass if the scan recognised no tree page at all.
  EXPECT_GE(pages, 5u);
}

TEST(RefsMount, RefusesEveryDamagedTreePage) {
  for (const bool windows11 : {false, true}) {
    SCOPED_TRACE(windows11);
    ExpectEveryDamagedTreePageRefused(MakeVolume({.maxRowsPerNode = 16, .windows11 = windows11}));
  }
}

}  // namespace

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

TEST(RefsMount, ProbeFindsTheDriverOnlyForReading) {
  RefsVolume volume = MakeVolume();
  const MountParameters parameters{.volume = volume.disk.get(),
                                   .sectorCount = volume.disk->GetSectorCount()};
  const Ref<FileSystemMountHandler> handler = ProbeAnyFileSystem(parameters);
  ASSERT_TRUE(handler);
  // The pointer form of the cast gives null for another driver, so a wrong match shows as a failed
  // expectation and not as an exception.
  EXPECT_NE(dynamic_cast<ReFSDriver*>(handler.get()), nullptr);
  EXPECT_FALSE(ProbeWritableFileSystem(parameters));
}

}  // namespace

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

// The four bytes at `at` set so that the CRC-32C of `page` is `target`. A CRC over bytes of a fixed
// length is affine in any 32 of their bits: learn what each bit does, then solve for the rest.
void ForgeCrc32c(ByteSpan page, size_t at, uint32_t target) {
  // The base has to be taken with all 32 free bits clear, so that each later difference from it
  // shows the effect of a single bit.
  FillBytes(page.subspan(at, 4), 0);
  const uint32_t base = Crc32c(page);
  std::array<std::pair<uint32_t, uint32_t>, 32> pivots{};  // By top bit: change, and bits used.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    // Bit 10, for example, is value 4 in the second byte. The byte is cleared again afterwards, so
    // that only one bit is ever set.
    page[at + bit / 8] = static_cast<uint8_t>(1 << bit % 8);
    std::pair<uint32_t, uint32_t> row = {Crc32c(page) ^ base, uint32_t{1} << bit};
    page[at + bit / 8] = 0;
    // Gaussian elimination over XOR: the row's highest set bit is cancelled with the pivot that
    // owns it, until the row finds a free place. Both halves are combined alike, so second always
    // names the free bits that together cause the change in first.
    for (int top = 31; top >= 0 && row.first != 0; --top) {
      if ((row.first >> top & 1) == 0) {
        continue;
      }
      if (pivots[top].first == 0) {
        pivots[top] = row;
        break;
      }
      row = {row.first ^ pivots[top].first, row.second ^ pivots[top].second};
    }
  }
  uint32_t wanted = base ^ target;
  uint32_t bits = 0;
  // Working down from the top is enough, because a pivot has no set bit above its own and so
  // cannot disturb those already settled. What is collected in bits is the combination that turns
  // base into target.
  for (int top = 31; top >= 0; --top) {
    if ((wanted >> top & 1) != 0) {
      wanted ^= pivots[top].first;
      bits ^= pivots[top].second;
    }
  }
  // Little-endian order puts bit b into byte b / 8, matching the numbering used while learning.
  MutableByteView(page).Write(at, le32(bits));
  // A failed ASSERT only returns from this function; the caller goes on with the page as it is.
  ASSERT_EQ(Crc32c(page), target);
}

// The root directory's one node, a branch whose only row names that node itself, sealed with a
// forged CRC so that only the walk's own check can stop it.
RefsVolume MakeLoopingDirectory() {
  return MakeVolume({.checksum = refs::ChecksumKind::Crc32c}, [](RefsVolumeBuilder& builder) {
    const ObjectId table{0, kRootTable};
    // Marks where the reference will go, since the row's position within the page is not known
    // beforehand. It is static because the hook uses it without capturing it.
    static const Bytes placeholder(sizeof(refs::PageReference), 0xA5);
    builder.editPage = [table](MutableByteView page) {
      const auto header = page.Read<refs::PageHeader>();
      const std::span<uint8_t> bytes = page.Span();
      const auto found = std::ranges::search(bytes, placeholder);
      if (header.signature != refs::kTreePageSignature || !(header.tree == table) ||
          found.empty()) {
        return;
      }
      // The page must hold its own checksum, and writing that in would change it. So the value is
      // chosen first and the page is then adjusted until its CRC equals it.
      constexpr uint32_t kForged = 0x5EA1ED00;
      refs::PageReference self{.clusters = header.clusters,
                               .checksumKind = static_cast<uint32_t>(refs::ChecksumKind::Crc32c),
                               .checksumLength = 4,
                               .checksum = kForged};
      page.Write(static_cast<size_t>(found.begin() - bytes.begin()), self);
      // Has to be the last change to the page, as it must cover the reference just written. The
      // page's final four bytes are given up for it.
      ForgeCrc32c(page.Span(), page.size() - 4, kForged);
    };
    // The hook is already set when WritePage runs, so this page passes through it.
    builder.AddObject(table,
                      builder.WritePage(table, RefsVolumeBuilder::MakeBranch(
                                                   {{EntryKey(0x30, 2, u"loop"), placeholder}})));
  });
}

TEST(RefsTrees, RefusesABranchThatNamesANodeOnItsOwnPath) {
  RefsVolume volume = MakeLoopingDirectory();
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  // The mount is expected to succeed: the loop shows only when the directory is walked, both for a
  // listing and for a lookup by name.
  ASSERT_TRUE(handler);
  auto& root = dynamic_cast<ReFSDriver&>(*handler).GetDirectory(0);
  EXPECT_THROWS_CODE(root.GetIterator(), FileError::Corrupted);
  EXPECT_THROWS_CODE(root.GetIterator(u"loop"), FileError::Corrupted);
}

// Two references to one first cluster, the second shorter and sealed with the checksum of the
// longer run that the cache holds from the first: the cached run has another length, which is
// damage, not the node.
TEST(RefsTrees, RefusesANodeWhoseCachedRunHasAnotherLength) {
  RefsVolume volume = MakeVolume({}, [](RefsVolumeBuilder& builder) {
    const ObjectId table{0, kRootTable};
    const refs::PageReference whole = builder.WritePage(
        table, RefsVolumeBuilder::MakeLeaf({{EntryKey(0x30, 2, u"a"), Bytes(72, 0)}}));
    refs::PageReference head = whole;
    // Keeps the checksum of the whole run but names just its first cluster, with zeros for the
    // rest.
    head.clusters = {whole.clusters[0], 0, 0, 0};
    builder.AddObject(
        table, builder.WritePage(table, RefsVolumeBuilder::MakeBranch(
                                            {{EntryKey(0x30, 2, u"a"), StoredBytes(whole)},
                                             {EntryKey(0x30, 2, u"b"), StoredBytes(head)}})));
  });
  // The test needs a page that spans several clusters. If one cluster were enough, head would name
  // the same run as whole and there would be nothing to refuse.
  ASSERT_EQ(volume.geometry.clusterSize, 4096u);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  auto& root = dynamic_cast<ReFSDriver&>(*handler).GetDirectory(0);
  const auto entry = root.GetIterator();
  ASSERT_TRUE(entry);
  // Reading the first row has to come first, since it brings the longer run into the cache. Only
  // the step to the second row then meets the mismatch.
  EXPECT_EQ(entry->FileName(), u"a");
  EXPECT_THROWS_CODE(entry->Next(), FileError::Corrupted);
}

}  // namespace

namespace {

using namespace refs_tree;
using refs::ReFSDriver;

// The second checkpoint that the superblock lists is made to name an older tree, whose label says
// so; the sequence numbers then choose between the two.
TEST(RefsMount, TakesTheNewestSoundCheckpointAndTheLaterOfATie) {
  // Filled in by the builder callback and used after the volume is finished, when the second
  // checkpoint is pointed at it.
  refs::PageReference older{};
  RefsVolume volume = MakeVolume({}, [&older](RefsVolumeBuilder& builder) {
    static const std::u16string kOlder = u"older";
    const ConstByteSpan label = ElementBytes(kOlder);
    const refs::PageReference information = builder.WriteTree(
        refs::kVolumeInformationId,
        {{StoredBytes<le64>(refs::kVolumeLabelKey), {label.begin(), label.end()}}});
    const refs::PageReference upcase = builder.WriteTree(refs::kUpcaseTableId, UpcaseRows(4096));
    // Lists only the upcase table and the volume information. That is enough here, as the test
    // mounts and reads the label but opens no directory.
    older = builder.WriteTree(
        refs::kObjectTableId,
        {{StoredBytes(refs::kUpcaseTableId), StoredBytes(refs::ObjectTableValue{.root = upcase})},
         {StoredBytes(refs::kVolumeInformationId),
          StoredBytes(refs::ObjectTableValue{.root = information})}});
  });
  const uint64_t clusterSize = volume.geometry.clusterSize;
  const auto rewrite = [&](uint64_t cluster, uint64_t sequence,
                           const std::optional<refs::PageReference>& objects) {
    Bytes block = volume.disk->Peek(cluster * clusterSize, clusterSize);
    const MutableByteView view(block);
    auto header = view.Read<refs::Checkpoint>();
    header.sequence = sequence;
    view.Write(0, header);
    // Left out, the checkpoint keeps the object table it already names, and just its sequence and
    // checksum change.
    if (objects) {
      view.Write(view.Read<le32>(sizeof(refs::Checkpoint)), *objects);
    }
    const uint32_t slot = header.selfReferenceOffset;
    // Read before the slot is zeroed, because it holds the checksum's kind. Zeroing, computing and
    // writing back must follow in this order, and the sequence must already be in the block to be
    // covered.
    auto self = view.Read<refs::PageReference>(slot);
    FillBytes(view.Sub(slot, header.selfReferenceLength).Span(), 0);
    self.checksum = refs::ComputeChecksum(*refs::ChecksumKindOf(self), block);
    view.Write(slot, self);
    volume.disk->Poke(cluster * clusterSize, block);
  };
  const uint64_t first = volume.checkpoints[0];
  const uint64_t second = volume.checkpoints[1];
  // Done once: the later calls pass no reference, so the second checkpoint goes on naming the
  // older tree in every case.
  rewrite(second, 1, older);

  struct Case {
    uint64_t firstSequence;
    uint64_t secondSequence;
    bool firstDamaged;
    std::u16string label;
  };
  // With 2 against 1 the first checkpoint wins. At 2 against 2 the one listed later does. In the
  // last case the first has the higher number, 5, but is damaged, so the second is taken with its
  // 1.
  for (const Case& c :
       {Case{2, 1, false, u"Volume"}, Case{2, 2, false, u"older"}, Case{5, 1, true, u"older"}}) {
    rewrite(first, c.firstSequence, std::nullopt);
    rewrite(second, c.secondSequence, std::nullopt);
    if (c.firstDamaged) {
      // Must follow the rewrite, which seals whatever bytes it finds and would make the flipped
      // byte count as sound.
      FlipByte(*volume.disk, first * clusterSize + 0x300);
    }
    const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
    ASSERT_TRUE(handler);
    EXPECT_EQ(dynamic_cast<ReFSDriver&>(*handler).GetVolumeLabel(), c.label) << c.firstSequence;
  }
}

}  // namespace
