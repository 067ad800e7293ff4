// A container's header, metadata and tree nodes, in one file or split over several. The input is a
// byte of options, then the archive's bytes. The first volume's header and first metadata block get
// their checksums back; a split archive's bytes are cut into volume files, whose headers are the
// first's with their own numbers unless the options leave them as they are. An append may see a
// flush fail once and try it again.

#include <algorithm>
#include <cstdlib>

#include "backup/archive_callback.h"
#include "backup/archive_name.h"
#include "backup/container_api.h"
#include "backup/container_format.h"
#include "common/byte_view.h"
#include "file/control.h"
#include "support/archive/new_archive.h"
#include "support/memory_dir.h"

using namespace backupmedia;

namespace {

// Keeps the files small, wherever a stored number sends a write.
constexpr uint32_t kMaxVolumeBlocks = 64;
constexpr size_t kMostVolumes = 8;

struct Options {
  explicit Options(uint8_t byte) : byte(byte) {}

  bool Appends() const { return (byte & 1) != 0; }
  // 512 to 4096 bytes.
  uint32_t BlockSize() const { return 512U << (byte >> 1 & 3); }
  bool KeepsStoredBlockSize() const { return (byte & 8) != 0; }
  bool KeepsLaterHeaders() const { return (byte & 16) != 0; }
  // Blocks smaller than this are appended to through the system's cache.
  uint32_t SectorSize() const { return (byte & 32) != 0 ? 4096 : 512; }
  // The append's first flush fails, and the callback has it tried again.
  bool FailsAFlush() const { return (byte & 64) != 0; }

  uint8_t byte;
};

// Cuts the archive into its volume files.
void PutVolumes(Bytes archive, Options options, MemoryDir& dir) {
  const auto& first = ByteView(archive).Read<LongVolumeHeader>();
  const bool split = first.volumeBlocks >= 3;
  const uint64_t volumeBytes = uint64_t{first.volumeBlocks} * options.BlockSize();
  const ArchiveNameGenerator names(u"a.e");
  for (uint32_t index = 0; index < kMostVolumes && !archive.empty(); ++index) {
    const size_t length = split ? std::min<size_t>(volumeBytes, archive.size()) : archive.size();
    Bytes file(archive.begin(), archive.begin() + static_cast<ptrdiff_t>(length));
    archive.erase(archive.begin(), archive.begin() + static_cast<ptrdiff_t>(length));
    if (index > 0 && !options.KeepsLaterHeaders()) {
      file.resize(std::max<size_t>(file.size(), options.BlockSize()));
      auto& header = MutableByteView(file).At<LongVolumeHeader>();
      header = first;
      header.base.volumeNumber = index + 1;
      header.base.checksum = header.ComputeChecksum();
    }
    MemoryContent& content =
        dir.Volume().File(names.GetName(split ? index + 1 : ArchiveNameGenerator::kPlainName));
    content.bytes = std::move(file);
    content.capacity = kMiB;
  }
}

// Has the archive try again once, and gives up after that: a full disk stays full.
class TryAgain final : public ArchiveCallback {
 public:
  void HandleRequest() override { answer = requests_++ == 0 ? Answer::Continue : Answer::Cancel; }

 private:
  int requests_ = 0;
};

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

void Change(rio_file& archive, Options options) {
  archive.Seek(options.byte * 100);
  archive.Write(Bytes(3000, 1));
  SparseDataRequest hole;
  hole.offset = 1000;
  hole.length = options.byte * options.BlockSize();
  archive.IOCTL(hole);
  archive.Flush();
  archive.Truncate(options.byte * 50);
  archive.Flush();
  archive.TakeError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const Options options(data[0]);
  const uint32_t blockSize = options.BlockSize();
  Bytes archive(data + 1, data + size);
  archive.resize(AlignUp(std::max<size_t>(archive.size(), 3 * blockSize), blockSize));
  auto& header = MutableByteView(archive).At<LongVolumeHeader>();
  header.volumeBlocks = header.volumeBlocks % kMaxVolumeBlocks;
  if (!options.KeepsStoredBlockSize())
    header.base.dataOffset = blockSize;
  header.base.checksum = header.ComputeChecksum();
  SealMetadataBlock(ByteSpan(archive).subspan(blockSize, blockSize));

  MemoryDir dir;
  dir.Volume().sectorSize = options.SectorSize();
  PutVolumes(std::move(archive), options, dir);
  Common::Error blocker;
  (void)CaptureError([&] {
    {
      const auto reader = OpenArchive(ArchiveKind::Container, dir, u"a.e");
      blocker = AskWhatStopsAnAppend(*reader);
      ReadSome(*reader);
    }
    if (!options.Appends())
      return;
    std::unique_ptr<rio_file> appended;
    if (options.FailsAFlush()) {
      dir.Volume().faults->FailNth(1, FaultPlan::kFlush);
      Common::Error error;
      appended = AppendContainerArchive(&dir, u"a.e", std::make_unique<TryAgain>(), {}, error,
                                        /*exclusive=*/false);
      ThrowIfFailed(error);
    } else {
      appended = AppendToArchive(ArchiveKind::Container, dir, u"a.e");
    }
    // What the reader found would stop the append must have stopped it.
    if (blocker)
      std::abort();
    Change(*appended, options);
    ReadSome(*appended);
  });
  return 0;
}
