/*
 * Writes and reads one fixed 96-byte record that holds a string id, its length and a checksum over
 * the id's bytes, so that damage to them shows on reading.
 */
#include "kernel/win/kov_divedir/mount/mounted_item.h"

#include "common/checksum.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"

namespace Kernel::KovDivedir::Mount {
namespace {

// Needs a stridSize of at most 84, the length of the array. Both functions below test the size
// before they call this.
ConstByteSpan StridBytes(const MountedItemRecord& record) {
  return AsBytes(record.strid).first(record.stridSize);
}

}  // namespace

std::u16string MountedItemPath(std::u16string_view changesFile) {
  return std::u16string(changesFile) + u".item";
}

void WriteMountedItem(o_file& file, std::string_view strid) {
  MountedItemRecord record{.magic = MountedItemRecord::kMagic,
                           .stridSize = static_cast<uint32_t>(strid.size())};
  if (strid.size() > record.strid.size()) {
    throw MakeMountError(MountError::BadParameterRecord);
  }
  // The rest of the array stays zero from the initializer, so the bytes after a short id are
  // defined.
  std::ranges::copy(strid, record.strid.begin());
  record.stridChecksum = Crc32c(StridBytes(record));
  file.Write(AsBytes(record));
  file.ThrowIfError();
}

std::optional<std::string> ReadMountedItem(ri_file& file) {
  MountedItemRecord record{};
  const uint64_t size = file.Size();
  ThrowIfError(file.TakeError(), MountError::BadParameterRecord);
  // A file that is too short counts as holding no record, not as a failure. Bytes after the first
  // 96 are ignored.
  if (size < sizeof(record)) {
    return std::nullopt;
  }
  file.Seek(0);
  file.Read(AsWritableBytes(record));
  ThrowIfError(file.TakeError(), MountError::BadParameterRecord);
  // The size test must stay ahead of the checksum, which takes that many bytes from the array.
  if (record.magic != MountedItemRecord::kMagic || record.stridSize > record.strid.size() ||
      record.stridChecksum != Crc32c(StridBytes(record))) {
    return std::nullopt;
  }
  const ConstByteSpan strid = StridBytes(record);
  return std::string(strid.begin(), strid.end());
}

}  // namespace Kernel::KovDivedir::Mount
