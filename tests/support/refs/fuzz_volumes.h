// The small ReFS volumes that the fuzz targets damage: the input is a list of edits that the
// builder makes to their structures before it seals their checksums (refs_fuzz::Edits), so that
// damage gets past the first read.
#pragma once

#include "support/refs/driver_tree.h"
#include "support/refs/fuzz_edits.h"
#include "support/refs/v1_driver_tree.h"

namespace refs_fuzz {

// Version 3: files with each kind of checksum and extent layout, a link and a directory cycle. An
// input whose length is no multiple of four, whose last bytes make no edit, builds the volume in
// the form of Windows 11.
inline std::unique_ptr<TestDisk> MakeEditedVolume(ConstByteSpan input) {
  using namespace refs_tree;
  Edits edits{input};
  const auto prepare = [&](RefsVolumeBuilder& builder) {
    builder.editPage = [&](MutableByteView page) { edits.Apply(page); };
    builder.editRows = [&](refs::ObjectId, RefsRows& rows) {
      for (RefsRow& row : rows) {
        edits.Apply(MutableByteView(row.key));
        edits.Apply(MutableByteView(row.value));
      }
    };
    TreeWriter writer(builder);
    writer.WriteDirectory(
        kRootTable,
        {{.name = u"a", .data = Bytes(9000, 0x11), .checksum = kCrc32c},
         // Four extents, each in a leaf of its own: a read from the middle searches their tree.
         {.name = u"b", .data = Bytes(13000, 0x22), .extentClusters = 1, .extentsPerLeaf = 1},
         {.name = u"l", .link = Link{u"\\??\\C:\\x"}}},
        {{u"d", 0x701}});
    writer.WriteDirectory(0x701, {{.name = u"c", .data = Bytes(100, 0x33), .checksum = kCrc64}},
                          {{u"e", 0x702}});
    writer.WriteDirectory(0x702, {}, {{u"up", 0x701}});
  };
  return MakeVolume({.maxRowsPerNode = 3, .windows11 = input.size() % 4 != 0}, prepare, 8192).disk;
}

// Version 1: checked, sparse and partly valid files, links and a directory cycle.
inline std::unique_ptr<TestDisk> MakeEditedV1Volume(ConstByteSpan input) {
  using namespace refs_v1_tree;
  Edits edits{input};
  const auto prepare = [&](RefsV1VolumeBuilder& builder, TreeWriter& writer) {
    builder.editPage = [&](MutableByteView page) { edits.Apply(page); };
    builder.editRows = [&](refs::ObjectId, RefsRows& rows) {
      for (RefsRow& row : rows) {
        edits.Apply(MutableByteView(row.key));
        edits.Apply(MutableByteView(row.value));
      }
    };
    builder.editUpcaseRecord = [&](MutableByteView record) { edits.Apply(record); };
    writer.WriteDirectory(
        kRootTable,
        {{.name = u"a", .data = Bytes(40'000, 0x11), .checked = true},
         {.name = u"b", .data = Bytes(50'000, 0x22), .pagesPerRegion = 1, .regionsPerNode = 2},
         {.name = u"s", .data = Bytes(33'000, 0x44), .validLength = 17'000},
         {.name = u"l", .link = Link{u"\\??\\C:\\x"}}},
        {{u"d", 0x701}, {u"m", 0x703, Link{u"\\??\\D:", false, 0xA0000003}}});
    writer.WriteDirectory(0x701, {{.name = u"c", .data = Bytes(100, 0x33), .checked = true}},
                          {{u"e", 0x702}});
    // A directory that lists its own ancestor: the walk is bounded by the exercise.
    writer.WriteDirectory(0x702, {}, {{u"up", 0x701}});
    writer.WriteDirectory(0x703, {}, {}, Link{u"\\??\\D:", false, 0xA0000003});
  };
  return MakeVolume({.maxRowsPerNode = 3}, prepare).disk;
}

}  // namespace refs_fuzz
