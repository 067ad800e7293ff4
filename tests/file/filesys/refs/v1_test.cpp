// Volumes of ReFS version 1 that the test builder made: mounting through the probe, directories,
// entries and files, and damage.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "file/filesys/probe/probe.h"
#include "file/filesys/refs/refs_v1_objects.h"
#include "file/filesys/refs/sample_checks.h"
#include "formats/refs/checksums.h"
#include "formats/refs/v1_volume.h"
#include "support/data.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/refs/sample_blocks.h"
#include "support/refs/v1_driver_tree.h"

namespace {

using namespace refs_v1_tree;
using refs::ReFSv1Driver;
using refs_samples::ExpectTheRootFiles;
using refs_samples::ExpectTheSampleEntries;
using refs_samples::ReadAll;
constexpr uint64_t kPage = 16 * kKiB;

struct Sample {
  Volume volume;
  std::map<std::u16string, Bytes> contents;  // As read: zeros past the valid length.
};

Sample MakeSample(const RefsV1Options& options, bool checked) {
  Sample sample;
  std::vector<FileSpec> rootFiles = {
      {.name = u"Readme.TXT", .data = RandomBytes(40'000, 1), .checked = checked},
      {.name = u"short-valid",
       .data = RandomBytes(100'000, 2),
       .checked = checked,
       .validLength = 2 * kPage},
      {.name = u"scattered",
       .data = RandomBytes(300'000, 3),
       .checked = checked,
       .pagesPerRegion = 2,
       .regionsPerNode = 3,
       .scatterRegions = true},
      {.name = u"unchecked", .data = RandomBytes(20'000, 5)},
      {.name = u"empty", .data = {}},
      {.name = u"rel-link", .data = {}, .link = Link{u"dir\\sub", true}},
      {.name = u"abs-link", .data = {}, .link = Link{u"\\??\\E:\\target", false}},
  };
  for (int i = 0; i < 30; ++i) {
    rootFiles.push_back(
        {.name = u"many-" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'0' + i / 26),
         .data = RandomBytes(100 + i, 10 + i),
         .fileId = 100 + static_cast<uint64_t>(i)});
  }
  for (const FileSpec& file : rootFiles) {
    Bytes& content = sample.contents[file.name] = file.data;
    std::fill(content.begin() + static_cast<ptrdiff_t>(std::min(file.validLength, content.size())),
              content.end(), 0);
  }
  sample.volume = MakeVolume(options, [&](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(
        kRootTable, rootFiles,
        {{u"dir", 0x701}, {u"mount", 0x703, Link{u"\\??\\Volume{1}\\", false, 0xA0000003}}});
    writer.WriteDirectory(0x701, {}, {{u"Sub", 0x702}});
    writer.WriteDirectory(0x702, {{.name = u"deep.txt", .data = RandomBytes(5000, 4)}}, {});
    writer.WriteDirectory(0x703, {}, {}, Link{u"\\??\\Volume{1}\\", false, 0xA0000003});
  });
  return sample;
}

ReFSv1Driver& AsDriver(const Ref<FileSystemMountHandler>& handler) {
  return dynamic_cast<ReFSv1Driver&>(*handler);
}

void FlipByte(TestDisk& disk, uint64_t offset) {
  Bytes byte = disk.Peek(offset, 1);
  byte[0] ^= 0x40;
  disk.Poke(offset, byte);
}

struct Variant {
  const char* name;
  RefsV1Options options;
  bool checked;
};

class V1Trees : public testing::TestWithParam<Variant> {};

TEST_P(V1Trees, ListsFindsAndReadsEveryEntryThroughTheProbe) {
  Sample sample = MakeSample(GetParam().options, GetParam().checked);
  TestDisk& disk = *sample.volume.disk;
  const Ref<FileSystemMountHandler> handler = ProbeFileSystem(
      {.volume = &disk, .startSector = 0, .sectorCount = disk.GetSectorCount()}, false);
  ASSERT_TRUE(handler);
  ReFSv1Driver& driver = AsDriver(handler);
  EXPECT_EQ(driver.GetVolumeLabel(), GetParam().options.label);
  EXPECT_EQ(driver.FSType(), "ReFS");
  EXPECT_EQ(driver.GetDriveSize().totalBytes, GetParam().options.volumeBytes);
  EXPECT_EQ(driver.CompareNames(the_identifier(u"caf\u00e9"), the_identifier(u"CAF\u00c9")), 0);
  EXPECT_LT(driver.CompareNames(the_identifier(u"abc"), the_identifier(u"ABCD")), 0);
  ExpectTheRootFiles(driver, sample.contents,
                     [](FileSystemDriver::IteratorObject& entry, const Bytes& data) {
                       EXPECT_EQ(entry.SizeOnDisk(), AlignUp(data.size(), kPage));
                     });
  ExpectTheSampleEntries(driver, RandomBytes(5000, 4));

  auto& root = driver.GetDirectory(0);
  const auto readme = root.GetIterator(u"readme.txt");
  EXPECT_EQ(readme->StatusChangeTime(), 1'600'000'000'016u);
  const uint64_t sectorsPerPage = kPage / GetParam().options.sectorSize;
  EXPECT_EQ(readme->StartSector(), sample.volume.pages[u"Readme.TXT"][0] * sectorsPerPage);
  EXPECT_THROWS_CODE(root.CreateDir(u"new"), FileError::ReadOnly);
  uint64_t done = 0;
  EXPECT_THROWS_CODE(root.Open(u"readme.txt")->Write(Bytes(1), 0, done), FileError::ReadOnly);
  EXPECT_EQ(disk.CountRequests(Fdisk::IoOperation::Write), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refs, V1Trees,
    testing::Values(
        Variant{"Sectors512Checked", {.label = u"Backup \u00e9t\u00e9"}, true},
        Variant{"Sectors4kDeepScattered",
                {.sectorSize = 4096, .maxRowsPerNode = 4, .scatterPages = true, .label = u""},
                false},
        Variant{"Large", {.volumeBytes = 1024 * kMiB, .maxRowsPerNode = 3}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefsV1Files, ReadsAtAnyOffsetAndLocatesTheSectors) {
  Sample sample = MakeSample({}, true);
  const Ref<FileSystemMountHandler> handler = Mount(*sample.volume.disk);
  auto& root = AsDriver(handler).GetDirectory(0);
  const Ref<FileSystemDriver::FileObject> file = root.Open(u"scattered");
  const Bytes& data = sample.contents[u"scattered"];
  std::mt19937_64 random(7);
  for (int i = 0; i < 200; ++i) {
    const uint64_t offset = random() % data.size();
    Bytes part(random() % 40'000 + 1, 0xEE);
    uint64_t done = 0;
    file->Read(part, offset, done);
    ASSERT_EQ(done, std::min<uint64_t>(part.size(), data.size() - offset));
    ASSERT_TRUE(
        std::ranges::equal(ByteSpan(part).first(done), ConstByteSpan(data).subspan(offset, done)))
        << offset;
  }
  uint64_t done = 0;
  Bytes none(10);
  file->Read(none, data.size(), done);
  EXPECT_EQ(done, 0u);

  for (const uint64_t offset :
       std::initializer_list<uint64_t>{0, 512, 2 * kPage - 512, 2 * kPage, 150'016, 299'008}) {
    const PhysLocation where = file->GetPhysLocation(offset);
    ASSERT_GE(where.sectorCount, 1u);
    EXPECT_LE(where.sectorCount, 2 * kPage / 512);
    EXPECT_EQ(sample.volume.disk->Peek(where.firstSector * 512, 512),
              Bytes(data.begin() + offset, data.begin() + offset + 512))
        << offset;
  }
  EXPECT_THROWS_CODE(file->GetPhysLocation(3), FileError::EndOfFile);

  const Ref<FileSystemDriver::FileObject> tail = root.Open(u"short-valid");
  const PhysLocation zeros = tail->GetPhysLocation(3 * kPage);
  EXPECT_EQ(zeros.firstSector, UINT64_MAX);
  EXPECT_EQ(zeros.sectorCount, DivideRoundingUp(100'000 - 3 * kPage, 512));
  EXPECT_EQ(tail->GetPhysLocation(kPage).sectorCount, kPage / 512);
  // What lies past the valid length costs no I/O.
  const uint64_t reads = sample.volume.disk->CountRequests(Fdisk::IoOperation::Read);
  Bytes beyond(50'000, 0xEE);
  done = 0;
  tail->Read(beyond, 2 * kPage, done);
  EXPECT_EQ(done, beyond.size());
  EXPECT_TRUE(std::ranges::all_of(beyond, [](uint8_t byte) { return byte == 0; }));
  EXPECT_EQ(sample.volume.disk->CountRequests(Fdisk::IoOperation::Read), reads);
}

// A flipped byte in the third page: the first two come through, then the read fails.
TEST(RefsV1Files, DamagedPageFailsAfterDeliveringThePagesBeforeIt) {
  Sample sample = MakeSample({}, true);
  FlipByte(*sample.volume.disk, sample.volume.pages[u"Readme.TXT"][2] * kPage + 100);
  const Ref<FileSystemMountHandler> handler = Mount(*sample.volume.disk);
  const Ref<FileSystemDriver::FileObject> file =
      AsDriver(handler).GetDirectory(0).Open(u"readme.txt");
  Bytes content(40'000);
  uint64_t done = 0;
  EXPECT_THROWS_CODE(file->Read(content, 0, done), FileError::Corrupted);
  EXPECT_EQ(done, 2 * kPage);
}

// Region rows that break their rules fail every read through them.
TEST(RefsV1Files, RefusesBrokenRegionsAndNegativeSizes) {
  struct Case {
    const char* name;
    std::function<void(MutableByteView record)> edit;
  };
  const std::vector<Case> cases = {
      {"key and record disagree", [](MutableByteView r) { r.Write(0x08, le64(3)); }},
      {"no pages", [](MutableByteView r) { r.Write(0x08, le64(0)); }},
      {"page zero", [](MutableByteView r) { r.Write(0x10, le64(0)); }},
      {"run into the superblocks",
       [](MutableByteView r) { r.Write(0x10, le64(refs::kMinVolumeBytes / kPage - 4)); }},
      {"unknown kind", [](MutableByteView r) { r.Write(0x18, le32(0x08010000)); }},
      {"unchecked with a list", [](MutableByteView r) { r.Write(0x18, le32(0x08000000)); }},
      {"list too short", [](MutableByteView r) { r.Write(0x1C, le32(8)); }},
      {"list beyond the value", [](MutableByteView r) { r.Write(0x1C, le32(0x1000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume = MakeVolume({}, [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
      builder.editRows = [&](refs::ObjectId, RefsRows& rows) {
        for (RefsRow& row : rows) {
          if (row.key.size() == 16 && row.value.size() >= 32 &&
              row.key == StoredBytes(refs::v1::RegionKey{0, 2})) {
            c.edit(MutableByteView(row.value));
          }
        }
      };
      writer.WriteDirectory(kRootTable,
                            {{.name = u"f", .data = RandomBytes(2 * kPage, 1), .checked = true},
                             {.name = u"g", .data = RandomBytes(100, 2)}},
                            {});
    });
    const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
    ASSERT_TRUE(handler);
    auto& root = AsDriver(handler).GetDirectory(0);
    Bytes content(2 * kPage);
    uint64_t done = 0;
    EXPECT_THROWS_CODE(root.Open(u"f")->Read(content, kPage, done), FileError::Corrupted);
    EXPECT_THROWS_CODE(root.Open(u"f")->Read(content, 0, done), FileError::Corrupted);
    EXPECT_EQ(ReadAll(*root.Open(u"g")), RandomBytes(100, 2));
  }

  Volume volume = MakeVolume({}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(
        kRootTable,
        {{.name = u"negative", .data = Bytes(5000, 1), .storedSize = uint64_t{1} << 63},
         {.name = u"sound", .data = Bytes(5000, 2)}},
        {});
  });
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  auto& root = AsDriver(handler).GetDirectory(0);
  EXPECT_THROWS_CODE(root.Open(u"negative"), FileError::Corrupted);
  EXPECT_EQ(ReadAll(*root.Open(u"sound")), Bytes(5000, 2));
}

TEST(RefsV1Mount, SurvivesADamagedFirstSuperblockAndOneBadCheckpoint) {
  Volume volume = MakeVolume({}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(kRootTable, {}, {});
  });
  FlipByte(*volume.disk, (volume.pageCount - 3) * kPage + 0x08);
  EXPECT_TRUE(Mount(*volume.disk));
  FlipByte(*volume.disk, volume.checkpoints.back() * kPage + 0x30);
  EXPECT_TRUE(Mount(*volume.disk));
  FlipByte(*volume.disk, volume.checkpoints.front() * kPage + 0x30);
  EXPECT_FALSE(Mount(*volume.disk));
}

// Each kind of checksummed structure, flipped or made implausible, refuses the mount.
TEST(RefsV1Mount, RefusesDamage) {
  struct Case {
    const char* name;
    std::function<void(RefsV1VolumeBuilder&)> prepare;
    std::function<void(Volume&)> damage;
  };
  const auto noEdit = [](RefsV1VolumeBuilder&) {};
  std::vector<Case> cases = {
      {"boot checksum", noEdit, [](Volume& v) { FlipByte(*v.disk, 0x30); }},
      {"both superblocks", noEdit,
       [](Volume& v) {
         FlipByte(*v.disk, (v.pageCount - 3) * kPage + 0x08);
         FlipByte(*v.disk, (v.pageCount - 2) * kPage + 0x08);
       }},
      {"clusters of 4 KiB",
       [](RefsV1VolumeBuilder& b) {
         b.editBootSector = [](refs::BootSector& boot) { boot.sectorsPerCluster = 8; };
       },
       {}},
      {"checkpoint in the last pages",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (page.Read<le64>(0) == b.PageCount() - 3) {
             page.Write(0xA8, le64(b.PageCount() - 3));
           }
         };
       },
       {}},
      {"five roots",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (page.Read<le64>(0) == b.CheckpointPages()[0] ||
               page.Read<le64>(0) == b.CheckpointPages()[1]) {
             page.Write(0x58, le32(5));
           }
         };
       },
       {}},
      {"no upper-case row",
       [](RefsV1VolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kVolumeInformationId && rows.size() == 4) {
             rows.erase(rows.begin() + 2);
           }
         };
       },
       {}},
      {"upper-case region near the end",
       [](RefsV1VolumeBuilder& b) {
         b.editUpcaseRecord = [&b](MutableByteView record) {
           record.Write(0x10, le64(b.PageCount() - 10));
         };
       },
       {}},
      {"object table page", noEdit,
       [](Volume& v) {
         const uint64_t objectTable =
             ByteView(v.disk->Peek(v.checkpoints[1] * kPage + 0x200, 8)).Read<le64>();
         FlipByte(*v.disk, objectTable * kPage + 0x100);
       }},
  };
  for (uint64_t page = 0; page < 8; ++page) {
    cases.push_back({"upper-case page", noEdit, [page](Volume& v) {
                       FlipByte(*v.disk, (v.upcasePage + page) * kPage + 0x1000);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume = MakeVolume({}, [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
      c.prepare(builder);
      writer.WriteDirectory(kRootTable, {}, {});
    });
    ASSERT_TRUE(volume.disk);
    if (c.damage) {
      c.damage(volume);
    }
    EXPECT_FALSE(Mount(*volume.disk));
  }
}

// The table's eight pages may reach up to the last three pages of the volume.
TEST(RefsV1Mount, AcceptsTheUpcaseTableInTheLastPagesItMayUse) {
  const uint64_t pages = refs::kMinVolumeBytes / kPage;
  Volume volume =
      MakeVolume({.upcasePage = pages - 11}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
        writer.WriteDirectory(kRootTable, {{.name = u"Caf\u00e9"}}, {});
      });
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  EXPECT_EQ(AsDriver(handler).GetDirectory(0).GetIterator(u"CAF\u00c9")->FileName(), u"Caf\u00e9");
}

TEST(RefsV1Mount, WithoutALabelRowTheLabelIsEmpty) {
  Volume volume = MakeVolume({}, [](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
    builder.editRows = [](refs::ObjectId tree, RefsRows& rows) {
      if (tree == refs::kVolumeInformationId && rows.size() == 4) {
        rows.erase(rows.begin() + 1);
      }
    };
    writer.WriteDirectory(kRootTable, {}, {});
  });
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  EXPECT_EQ(AsDriver(handler).GetVolumeLabel(), u"");
}

// Damaged directory pages: the mount stands, the directory is damage.
TEST(RefsV1Mount, DamagedDirectoryPageIsCorrupted) {
  Volume volume = MakeVolume({.maxRowsPerNode = 3}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(kRootTable,
                          {{.name = u"a"}, {.name = u"b"}, {.name = u"c"}, {.name = u"d"}}, {});
  });
  const Ref<FileSystemMountHandler> sound = Mount(*volume.disk);
  ASSERT_TRUE(sound);
  // The first page written is a leaf of the root directory.
  FlipByte(*volume.disk, 16 * kPage + 0x80);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  EXPECT_THROWS_CODE(
      {
        auto& root = AsDriver(handler).GetDirectory(0);
        for (auto entry = root.GetIterator(); entry && entry->Next();) {
        }
      },
      FileError::Corrupted);
}

// Structures laid out as volumes of version 1 that other writers made hold them.
TEST(RefsV1Layout, AcceptsStructuresLaidOutAsOtherWritersStoreThemAndNoAlteredCopy) {
  namespace samples = refs_samples;
  const std::optional<refs::Geometry> geometry =
      refs::ParseBootSector(samples::BootSector({1, 2, 1966080, 128}));
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->majorVersion, 1);
  EXPECT_EQ(geometry->clusterSize, 64 * kKiB);

  // The superblock sits in page 30 and lists the checkpoint first.
  Bytes superblock = samples::V1Superblock(30, {0x286, 0x287A});
  const Bytes checkpoint = samples::V1Checkpoint(0x286, 10, {0x77, 0x22, 0x2A, 0x2B, 0x7C, 0x7A});
  EXPECT_TRUE(refs::v1::IsValidSuperblock(superblock, 30));
  EXPECT_FALSE(refs::v1::IsValidSuperblock(superblock, 31));
  const auto stored = ByteView(superblock).Read<refs::v1::Superblock>();
  ASSERT_EQ(stored.checkpointCount, 2u);
  EXPECT_EQ(ByteView(superblock).Read<le64>(stored.checkpointListOffset), 0x286u);
  EXPECT_TRUE(refs::v1::IsValidCheckpoint(checkpoint, 0x286));
  EXPECT_FALSE(refs::v1::IsValidCheckpoint(checkpoint, 0x287));
  const auto header = ByteView(checkpoint).Read<refs::v1::Checkpoint>();
  EXPECT_EQ(header.rootCount, refs::v1::Checkpoint::kRootCount);
  const auto objectTable =
      ByteView(checkpoint).Read<refs::v1::PageReference>(header.objectTableOffset);
  EXPECT_EQ(objectTable.page, 0x77u);
  EXPECT_EQ(objectTable.checksumKind, refs::v1::kPageChecksumKind);
  EXPECT_EQ(objectTable.checksumLength, 8u);

  superblock[0x1000] ^= 1;
  EXPECT_FALSE(refs::v1::IsValidSuperblock(superblock, 30));
}

TEST(RefsV1Mount, TheLaterOfTwoEqualCheckpointsWins) {
  for (const uint64_t olderSequence : {2u, 3u}) {
    Volume volume = MakeVolume({}, [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
      builder.editPage = [&builder, olderSequence](MutableByteView page) {
        if (page.Read<le64>(0) == builder.CheckpointPages()[0]) {
          page.Write(0x40, le64(olderSequence));
          page.Write(0x200, le64(1));  // Its object table is nowhere.
        }
      };
      writer.WriteDirectory(kRootTable, {}, {});
    });
    EXPECT_EQ(static_cast<bool>(Mount(*volume.disk)), olderSequence == 2) << olderSequence;
  }
}

// The upper-case table stays cached as one run of eight pages. A region that names its first page
// would get that run: the cache matches on the first sector alone.
TEST(RefsV1Files, RegionOverTheStartOfALongerCachedRunIsCorrupted) {
  const auto build = [](std::optional<uint64_t> upcasePage) {
    return MakeVolume({}, [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
      builder.editRows = [upcasePage](refs::ObjectId, RefsRows& rows) {
        for (RefsRow& row : rows) {
          if (upcasePage && row.key == StoredBytes(refs::v1::RegionKey{0, 1})) {
            MutableByteView(row.value).Write(0x10, le64(*upcasePage));
          }
        }
      };
      writer.WriteDirectory(kRootTable, {{.name = u"f", .data = RandomBytes(100, 1)}}, {});
    });
  };
  const uint64_t upcasePage = build(std::nullopt).upcasePage;
  const Volume volume = build(upcasePage);
  ASSERT_EQ(volume.upcasePage, upcasePage);
  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  Bytes content(100);
  uint64_t done = 0;
  EXPECT_THROWS_CODE(AsDriver(handler).GetDirectory(0).Open(u"f")->Read(content, 0, done),
                     FileError::Corrupted);
}

// CRC-64 is affine in the bits of the page, so eight chosen bytes give it any checksum.
void ForceCrc64(Bytes& page, size_t at, uint64_t target) {
  std::fill_n(page.begin() + static_cast<ptrdiff_t>(at), 8, 0);
  const uint64_t base = resizer::TableChecksum64(page);
  std::array<std::pair<uint64_t, uint64_t>, 64> basis{};  // By top bit: effect, input bits.
  for (int bit = 0; bit < 64; ++bit) {
    page[at + bit / 8] = static_cast<uint8_t>(1 << bit % 8);
    uint64_t effect = resizer::TableChecksum64(page) ^ base;
    uint64_t inputs = uint64_t{1} << bit;
    page[at + bit / 8] = 0;
    for (int top = 63; top >= 0 && effect != 0; --top) {
      if ((effect >> top & 1) == 0) {
        continue;
      }
      if (basis[top].first == 0) {
        basis[top] = {effect, inputs};
        break;
      }
      effect ^= basis[top].first;
      inputs ^= basis[top].second;
    }
  }
  uint64_t wanted = target ^ base;
  uint64_t inputs = 0;
  for (int top = 63; top >= 0; --top) {
    if ((wanted >> top & 1) != 0) {
      ASSERT_NE(basis[top].first, 0u);
      wanted ^= basis[top].first;
      inputs ^= basis[top].second;
    }
  }
  for (int byte = 0; byte < 8; ++byte) {
    page[at + byte] = static_cast<uint8_t>(inputs >> 8 * byte);
  }
  ASSERT_EQ(resizer::TableChecksum64(page), target);
}

// A branch that names its own page, with a checksum that holds: the walk and the search stop.
TEST(RefsV1Mount, BranchThatNamesItsOwnPageIsCorrupted) {
  Volume volume = MakeVolume({.maxRowsPerNode = 3}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(kRootTable,
                          {{.name = u"a"}, {.name = u"b"}, {.name = u"c"}, {.name = u"d"}}, {});
  });
  // The root directory's leaves are pages 16 and 17, its branch page 18.
  constexpr uint64_t kBranch = 18;
  Bytes page = volume.disk->Peek(kBranch * kPage, kPage);
  const uint64_t checksum = resizer::TableChecksum64(page);
  const Bytes child = StoredBytes(refs::v1::PageReference{17, refs::v1::kPageChecksumKind, 8, 0});
  const auto at = std::search(page.begin(), page.end(), child.begin(), child.begin() + 16);
  ASSERT_NE(at, page.end());
  MutableByteView(page).Write(
      static_cast<size_t>(at - page.begin()),
      refs::v1::PageReference{kBranch, refs::v1::kPageChecksumKind, 8, checksum});
  ForceCrc64(page, kPage - 64, checksum);
  volume.disk->Poke(kBranch * kPage, page);

  const Ref<FileSystemMountHandler> handler = Mount(*volume.disk);
  ASSERT_TRUE(handler);
  auto& root = AsDriver(handler).GetDirectory(0);
  EXPECT_EQ(root.GetIterator(u"a")->FileName(), u"a");
  EXPECT_THROWS_CODE(root.GetIterator(u"d"), FileError::Corrupted);
  std::vector<std::u16string> names;
  EXPECT_THROWS_CODE(
      {
        for (auto entry = root.GetIterator(); entry;) {
          names.push_back(entry->FileName());
          if (!entry->Next()) {
            break;
          }
        }
      },
      FileError::Corrupted);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b"}));
}

// A volume that a script writes from the stored layouts with checksums of its own, sharing no
// code with the driver or the test builder.
TEST(RefsV1Oracle, ReadsAVolumeWrittenByAnIndependentScript) {
  TempDir folder;
  std::istringstream listing(RunChecked("python3 -B " +
                                        Quote(SourcePath("tests/oracle/refs_v1_image.py")) + " " +
                                        Quote(folder.Path())));
  // The pages that hold something, each after its number.
  const Bytes pages = ReadHostFile(folder.Path() + "/v1.pages");
  TestDisk disk(refs::kMinVolumeBytes / 512);
  for (size_t at = 0; at + 8 + kPage <= pages.size(); at += 8 + kPage) {
    disk.Poke(ByteView(pages).Read<le64>(at) * kPage, ConstByteSpan(pages).subspan(at + 8, kPage));
  }
  const Ref<FileSystemMountHandler> handler = ProbeFileSystem(
      {.volume = &disk, .startSector = 0, .sectorCount = disk.GetSectorCount()}, false);
  ASSERT_TRUE(handler);
  ReFSv1Driver& driver = AsDriver(handler);
  EXPECT_EQ(driver.GetVolumeLabel(), u"Oracle v1");
  int files = 0;
  for (std::string path, size, kind; listing >> path >> size >> kind;) {
    SCOPED_TRACE(path);
    const size_t slash = path.find('/');
    auto& directory = slash == std::string::npos
                          ? driver.GetDirectory(0)
                          : driver.GetDirectory(driver.GetDirectory(0).FindSubdir(
                                std::u16string(path.begin(), path.begin() + slash)));
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::u16string name(leaf.begin(), leaf.end());
    const auto entry = directory.GetIterator(Upper(name));
    EXPECT_EQ(entry->FileName(), name);
    if (kind == "dir") {
      EXPECT_EQ(entry->FileType(), EntryKind::Directory);
      EXPECT_EQ(entry->InodeId(), 0x3000000000000701u);
      continue;
    }
    std::string stored = path;
    std::ranges::replace(stored, '/', '_');
    const Bytes expected = ReadHostFile(folder.Path() + "/files/" + stored);
    EXPECT_EQ(entry->Size(), std::stoull(size));
    EXPECT_EQ(entry->ModificationTime(), 1'650'000'001'000u);
    EXPECT_EQ(ReadAll(*directory.Open(name)), expected);
    ++files;
  }
  EXPECT_EQ(files, 4);
}

}  // namespace
