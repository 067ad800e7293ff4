// Volume headers and footers. The input is a byte that picks the name to open and whether the
// set's names are as long as Windows allows, then files that are separated by "NEXT". Their
// checksums are repaired.

#include <algorithm>
#include <cstdlib>

#include "backup/archive_name.h"
#include "backup/archive_reader.h"
#include "file/windows_path.h"
#include "support/archive/new_archive.h"
#include "support/memory_dir.h"

using namespace backupmedia;

namespace {

// The volumes that the files have, in turn: "a1.e", "a2.e", "a.e", "a3.e".
constexpr uint32_t kVolumes[] = {1, 2, ArchiveNameGenerator::kPlainName, 3};
constexpr uint8_t kLongNames = 4;

// With long names, the plain name is as long as Windows allows, and no numbered name fits.
ArchiveNameGenerator NamesFor(uint8_t options) {
  if ((options & kLongNames) == 0)
    return ArchiveNameGenerator(u"a.e");
  return ArchiveNameGenerator(std::u16string(kMaxNameUnits - 2, u'a') + u".e");
}

// Of the header at the front of `file`.
void RepairChecksum(Bytes& file) {
  LongVolumeHeader header{};
  const size_t size = std::min(file.size(), sizeof header);
  CopyBytes(AsWritableBytes(header), ByteSpan(file).first(size));
  if (header.base.magic != kTapeVolumeMagic || header.base.headerSize < sizeof header.base)
    return;
  header.base.checksum = header.ComputeChecksum();
  CopyBytes(file, AsBytes(header).first(size));
}

void ReadSome(ri_file& archive) {
  Bytes buffer(kKiB);
  uint64_t done = 0;
  archive.Read(buffer, done);
  archive.TakeError();
  PreloadRequest preload;
  preload.length = static_cast<int64_t>(archive.Size());
  archive.IOCTL(preload);
  archive.TakeError();
  archive.SeekEnd(-9);
  VolumeBoundsRequest bounds;
  archive.IOCTL(bounds);
  archive.Read(buffer, done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const ArchiveNameGenerator names = NamesFor(data[0]);
  const std::u16string name = names.GetName(kVolumes[data[0] % std::size(kVolumes)]);
  MemoryDir dir;
  std::string_view rest = AsText({data + 1, size - 1});
  for (size_t i = 0; i < std::size(kVolumes) && !rest.empty(); ++i) {
    const std::string_view part = rest.substr(0, rest.find("NEXT"));
    rest.remove_prefix(std::min(rest.size(), part.size() + 4));
    Bytes& file = dir.Volume().File(names.GetName(kVolumes[i])).bytes;
    file.assign(part.begin(), part.end());
    for (int end = 0; end < 2; ++end) {
      RepairChecksum(file);
      std::ranges::reverse(file);
    }
  }

  ArchiveVolumeInfo info;
  (void)GetArchiveVolumeInfo(dir, name, info);
  Common::Error blocker;
  (void)CaptureError([&] {
    {
      const auto reader = OpenArchive(ArchiveKind::VolumeSet, dir, name);
      blocker = AskWhatStopsAnAppend(*reader);
      ReadSome(*reader);
    }
    if (data[0] < 0xF0)
      return;
    const auto appended = AppendToArchive(ArchiveKind::VolumeSet, dir, name);
    // What the reader found would stop the append must have stopped it.
    if (blocker)
      std::abort();
    WriteAndFlush(*appended, Bytes(100, 1));
    ReadSome(*OpenArchive(ArchiveKind::VolumeSet, dir, name));
  });
  return 0;
}
