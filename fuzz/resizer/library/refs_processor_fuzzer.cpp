// Damages a ReFS volume behind good checksums, then finds its used blocks and, when the first byte
// asks, copies it to another place. The first byte chooses the volume's shape and the copy's
// start; each further four are a structure's number in the order of writing, an offset in it and a
// new byte.
#include <cassert>

#include "resizer/generic/operations.h"
#include "resizer/library/errors.h"
#include "resizer/refs/refs_processor.h"
#include "support/disk/partition_on.h"
#include "support/refs/volume_builder.h"

using namespace resizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    if ((data[0] & 32) != 0) {
      const uint64_t start = data[0] >> 6;
      TestDisk target(start + disk->GetSectorCount());
      PartitionInformation copy = PartitionOn(target, start, disk->GetSectorCount());
      CopyPartition(copy, PartitionOn(*disk, 0, disk->GetSectorCount(), FSType::ReFS),
                    {.fsType = FSType::ReFS});
    }
  } catch (const CorruptNode&) {
  } catch (const InvalidFileSystem&) {
  } catch (const ErrorInSuperblock&) {
  }
  return 0;
}
