// Builds a small ReFS volume of version 1, lets the input change its structures before their
// checksums are sealed, then mounts, walks and reads it. Damage that a checksum would catch never
// gets past the first read, so the input edits what the checksums then cover.
#include "support/filesys/fuzz_volume.h"
#include "support/refs/fuzz_edits.h"
#include "support/refs/v1_driver_tree.h"

namespace {

using namespace refs_v1_tree;

using refs_fuzz::Edits;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Edits edits{{data, size}};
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
  Volume volume = MakeVolume({.maxRowsPerNode = 3}, prepare);
  ExerciseVolume(refs::CreateReFSDriver, *volume.disk);
  return 0;
}
