// Builds a small ReFS volume, lets the input change its structures before their checksums are
// sealed, then mounts, walks and reads it. Damage that a checksum would catch never gets past the
// first read, so the input edits what the checksums then cover. An input whose length is no
// multiple of four, whose last bytes make no edit, builds the volume in the form of Windows 11.
#include "support/filesys/fuzz_volume.h"
#include "support/refs/driver_tree.h"
#include "support/refs/fuzz_edits.h"

namespace {

using namespace refs_tree;

using refs_fuzz::Edits;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Edits edits{{data, size}};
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
         {.name = u"b", .data = Bytes(5000, 0x22), .extentClusters = 1, .extentsPerLeaf = 1},
         {.name = u"l", .link = Link{u"\\??\\C:\\x"}}},
        {{u"d", 0x701}});
    writer.WriteDirectory(0x701, {{.name = u"c", .data = Bytes(100, 0x33), .checksum = kCrc64}},
                          {{u"e", 0x702}});
    writer.WriteDirectory(0x702, {}, {{u"up", 0x701}});
  };
  RefsVolume volume = MakeVolume({.maxRowsPerNode = 3, .windows11 = size % 4 != 0}, prepare, 8192);
  ExerciseVolume(refs::CreateReFSDriver, *volume.disk);
  return 0;
}
