// Version 1 structures that keep good checksums but break a rule of their own: the driver must
// refuse each with FileError::Corrupted, since no checksum would.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "common/arithmetic.h"
#include "file/filesys/refs/refs_v1_objects.h"
#include "support/data.h"
#include "support/expect.h"
#include "support/refs/v1_driver_tree.h"

namespace {

using namespace refs_v1_tree;
using refs::ReFSv1Driver;

bool IsCheckpoint(const RefsV1VolumeBuilder& builder, ByteView page) {
  const uint64_t number = page.Read<le64>(0);
  return number == builder.CheckpointPages()[0] || number == builder.CheckpointPages()[1];
}

bool IsSuperblock(const RefsV1VolumeBuilder& builder, ByteView page) {
  const uint64_t number = page.Read<le64>(0);
  return number == builder.PageCount() - 3 || number == builder.PageCount() - 2;
}

// The reference to the object table's root, in a checkpoint.
MutableByteView ObjectTableRoot(MutableByteView checkpoint) {
  return checkpoint.Sub(checkpoint.Read<le32>(offsetof(v1::Checkpoint, objectTableOffset)),
                        sizeof(v1::PageReference));
}

Ref<ReFSv1Driver> Construct(TestDisk& disk) {
  return MakeRef<ReFSv1Driver>(
      MountParameters{.volume = &disk, .startSector = 0, .sectorCount = disk.GetSectorCount()});
}

TEST(RefsV1Checks, RefusesSealedStructuresThatBreakTheirRules) {
  struct Case {
    const char* name;
    std::function<void(RefsV1VolumeBuilder&)> edit;
  };
  const std::vector<Case> cases = {
      {"object table page of another tree",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [](MutableByteView page) {
           if (page.Read<refs::ObjectId>(offsetof(v1::PageHeader, tree)) == refs::kObjectTableId) {
             page.Write(offsetof(v1::PageHeader, tree), refs::ObjectId{0, 0x501});
           }
         };
       }},
      {"object table root of another checksum kind",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (IsCheckpoint(b, page)) {
             ObjectTableRoot(page).Write(offsetof(v1::PageReference, checksumKind),
                                         le32(static_cast<uint32_t>(refs::ChecksumKind::Crc32c)));
           }
         };
       }},
      {"object table root of another checksum length",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (IsCheckpoint(b, page)) {
             ObjectTableRoot(page).Write(offsetof(v1::PageReference, checksumLength), le32(4));
           }
         };
       }},
      {"object table root offset inside the checkpoint's header",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (IsCheckpoint(b, page)) {
             const uint32_t inHeader = offsetof(v1::Checkpoint, sequence);
             page.WriteBytes(inHeader, ObjectTableRoot(page).Span());
             page.Write(offsetof(v1::Checkpoint, objectTableOffset), le32(inHeader));
           }
         };
       }},
      {"checkpoint list below its lowest offset",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (IsSuperblock(b, page)) {
             const uint32_t low = v1::Superblock::kMinOffset - sizeof(le64);
             page.Write(low, le64(b.CheckpointPages()[0]));
             page.Write(low + sizeof(le64), le64(b.CheckpointPages()[1]));
             page.Write(offsetof(v1::Superblock, checkpointListOffset), le32(low));
           }
         };
       }},
      {"one checkpoint listed",
       [](RefsV1VolumeBuilder& b) {
         b.editPage = [&b](MutableByteView page) {
           if (IsSuperblock(b, page)) {
             page.Write(offsetof(v1::Superblock, checkpointCount), le32(1));
           }
         };
       }},
      {"upper-case row keyed for seven pages",
       [](RefsV1VolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kVolumeInformationId && rows.size() == 1) {
             MutableByteView(rows[0].key).Write(offsetof(v1::RegionKey, pageCount), le64(7));
           }
         };
       }},
      {"upper-case region from stream page 1",
       [](RefsV1VolumeBuilder& b) {
         b.editUpcaseRecord = [](MutableByteView record) {
           record.Write(offsetof(v1::RegionRecord, firstStreamPage), le64(1));
         };
       }},
      {"upper-case region of seven pages",
       [](RefsV1VolumeBuilder& b) {
         b.editUpcaseRecord = [](MutableByteView record) {
           record.Write(offsetof(v1::RegionRecord, pageCount), le64(7));
         };
       }},
      {"upper-case region unchecked",
       [](RefsV1VolumeBuilder& b) {
         b.editUpcaseRecord = [](MutableByteView record) {
           record.Write(offsetof(v1::RegionRecord, checksumKind),
                        le32(v1::RegionRecord::kUnchecked));
         };
       }},
      {"upper-case region with a short checksum list",
       [](RefsV1VolumeBuilder& b) {
         b.editUpcaseRecord = [](MutableByteView record) {
           record.Write(offsetof(v1::RegionRecord, checksumLength),
                        le32((v1::kUpcasePages - 1) * sizeof(le64)));
         };
       }},
      {"upper-case record shorter than 96 bytes",
       [](RefsV1VolumeBuilder& b) {
         b.editRows = [](refs::ObjectId tree, RefsRows& rows) {
           if (tree == refs::kVolumeInformationId && rows.size() == 1) {
             rows[0].value.resize(88);
           }
         };
       }},
  };
  const auto build = [](const std::function<void(RefsV1VolumeBuilder&)>& edit) {
    return MakeVolume({}, [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
      if (edit) {
        edit(builder);
      }
      writer.WriteDirectory(kRootTable, {{.name = u"a", .data = Bytes(100, 1)}}, {});
    });
  };
  // Untouched, the same volume mounts.
  Volume sound = build({});
  EXPECT_OK(ErrorThrownBy([&] { Construct(*sound.disk); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume = build(c.edit);
    EXPECT_THROWS_CODE(Construct(*volume.disk), FileError::Corrupted);
  }
}

// Sectors cannot be named for data whose valid length ends inside a sector before the file's
// end; a file with nothing stored has no first sector.
TEST(RefsV1Checks, LocatesNoSectorsWhereNoneCanBeNamed) {
  Volume volume = MakeVolume({}, [](RefsV1VolumeBuilder&, TreeWriter& writer) {
    writer.WriteDirectory(kRootTable,
                          {{.name = u"ragged", .data = RandomBytes(40'000, 1), .validLength = 1000},
                           {.name = u"even", .data = RandomBytes(40'000, 2), .validLength = 1024},
                           {.name = u"empty"}},
                          {});
  });
  const Ref<ReFSv1Driver> driver = Construct(*volume.disk);
  auto& root = driver->GetDirectory(0);
  EXPECT_THROWS_CODE(root.Open(u"ragged")->GetPhysLocation(0), FileError::NotSupported);
  const PhysLocation even = root.Open(u"even")->GetPhysLocation(1024);
  EXPECT_EQ(even.firstSector, UINT64_MAX);
  EXPECT_EQ(even.sectorCount, DivideRoundingUp(40'000 - 1024, 512));
  EXPECT_THROWS_CODE(root.GetIterator(u"empty")->StartSector(), FileError::NotSupported);
}

}  // namespace
