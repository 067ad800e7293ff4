// A container's header, metadata and tree nodes. The input is a byte of options, then the first
// volume with its checksums repaired.

#include <algorithm>

#include "backup/container_format.h"
#include "common/byte_view.h"
#include "file/control.h"
#include "support/archive/new_archive.h"
#include "support/memory_dir.h"

using namespace backupmedia;

namespace {

constexpr size_t kBlockSize = 512;
// Keeps the files small, wherever a stored number sends a write.
constexpr uint32_t kMaxVolumeBlocks = 64;

void ReadSome(ri_file& archive) {
  Bytes buffer(64 * kKiB);
  uint64_t done = 0;
  archive.Rewind();
  archive.Read(buffer, done);
  archive.TakeError();
  AllocationMapRequest allocation;
  allocation.length = archive.Size();
  archive.IOCTL(allocation);
  archive.TakeError();
  archive.SeekEnd(-1000);
  archive.Read(buffer, done);
  archive.TakeError();
}

void Change(rio_file& archive, uint8_t options) {
  archive.Seek(options * 100);
  archive.Write(Bytes(3000, 1));
  SparseDataRequest hole;
  hole.offset = 1000;
  hole.length = options * kBlockSize;
  archive.IOCTL(hole);
  archive.Flush();
  archive.Truncate(options * 50);
  archive.Flush();
  archive.TakeError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  Bytes file(data + 1, data + size);
  file.resize(AlignUp(std::max(file.size(), 3 * kBlockSize), kBlockSize));
  auto& header = MutableByteView(file).At<LongVolumeHeader>();
  header.volumeBlocks = header.volumeBlocks % kMaxVolumeBlocks;
  header.base.checksum = header.ComputeChecksum();
  SealMetadataBlock(ByteSpan(file).subspan(kBlockSize, kBlockSize));

  MemoryDir dir;
  MemoryContent& content = dir.Volume().File(u"a1.e");
  content.bytes = std::move(file);
  content.capacity = kMiB;
  (void)CaptureError([&] {
    ReadSome(*OpenArchive(ArchiveKind::Container, dir, u"a1.e"));
    if (data[0] % 2 == 0)
      return;
    const auto archive = AppendToArchive(ArchiveKind::Container, dir, u"a1.e");
    Change(*archive, data[0]);
    ReadSome(*archive);
  });
  return 0;
}
