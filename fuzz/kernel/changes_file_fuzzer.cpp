// A changes file as the driver hands it back, or the mounted item beside it. A changes file that is
// accepted must read without failure.
#include <cassert>

#include "common/byte_view.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "support/disk/test_disk.h"
#include "support/memory_file.h"

using namespace Kernel::KovDivedir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Tiny sectors leave room for many regions in a short input.
  constexpr uint32_t kSectorSize = 4;
  constexpr uint64_t kSectors = 64;
  MemoryFile item(Bytes(data, data + size));
  static_cast<void>(CaptureError([&] { static_cast<void>(Mount::ReadMountedItem(item)); }));

  MemoryFile file(Bytes(data, data + size));
  if (size >= sizeof(Mount::RegionTableTrailer)) {
    MutableByteView(file.Data()).Write<le64>(size - sizeof(Mount::RegionTableTrailer), size);
  }
  static_cast<void>(CaptureError([&] {
    uint32_t volumeId = 0;
    Mount::ArchiveParameters(file, volumeId);
  }));
  static_cast<void>(CaptureError([&] {
    Dll::ChangedRegionAccessor disk(std::make_unique<TestDisk>(kSectors / 2, kSectorSize),
                                    file.Reopen(), kSectors);
    Bytes content(kSectors * kSectorSize);
    Fdisk::SectorRegions changed;
    assert(!disk.ReadSectors(0, content) && !disk.GetChangedSectors("", {0, kSectors}, changed));
  }));
  return 0;
}
