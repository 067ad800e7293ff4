// Damages a ReFS volume behind good checksums. The first byte chooses its shape; each further four
// are a structure's number in the order of writing, an offset in it and a new byte.
#include <cassert>

#include "resizer/generic/operations.h"
#include "resizer/library/errors.h"
#include "resizer/refs/refs_processor.h"
#include "support/refs/volume_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace resizer;
  if (size == 0) {
    return 0;
  }
  RefsVolumeBuilder builder({.clusterSize = (data[0] & 7) == 0 ? 4096U : 65536U,
                             .checksum = refs::ChecksumKind::Crc32c,
                             .maxRowsPerNode = (data[0] & 8) != 0 ? 4U : 100U,
                             .windows11 = (data[0] & 16) != 0});
  uint8_t structure = 0;
  builder.editPage = [&](MutableByteView page) {
    for (size_t edit = 1; edit + 4 <= size; edit += 4) {
      if (data[edit] % 16 == structure) {
        page.Write((data[edit + 1] | (data[edit + 2] & 7) << 8) % page.size(), data[edit + 3]);
      }
    }
    ++structure;
  };
  builder.editBootSector = [&](refs::BootSector& boot) { builder.editPage(AsWritableBytes(boot)); };
  const auto disk = builder.Finish();

  RegisterReFSProcessor();
  PartitionInformation record{.fsType = FSType::ReFS};
  UsedBlocks used;
  try {
    GetUsedBlocks(disk.get(), record, used, false);
    assert(record.freeBlocks <= record.blockCount && used.blocks.Size() == record.blockCount);
  } catch (const CorruptNode&) {
  } catch (const InvalidFileSystem&) {
  } catch (const ErrorInSuperblock&) {
  }
  return 0;
}
