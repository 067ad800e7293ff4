/*
 * Reads, checks and builds the header that starts a volume and the footer that ends the last one.
 * The magic is read first and decides how the other fields are read; the shorter older form is
 * converted to VolumeHeader. A footer is located from the file's end with the help of a header
 * read earlier, and its table survives only if the checks pass. For writing, a header is made,
 * sealed, and only then mirrored into a footer.
 */
#include "backup/archive_struct_helper.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

#include "common/checksum.h"
#include "common/file_error.h"
#include "common/random.h"

namespace backupmedia {
namespace {

constexpr uint16_t kMinHeaderSize = 24;  // This form ends before the checksum.
constexpr uint16_t kMaxHeaderSize = sizeof(LongVolumeHeader);
constexpr uint32_t kBackupFooterMagic = 0x179631B4;
constexpr uint32_t kMaxBackupFooterCount = 1'000'000;

struct BackupVolumeHeader {
  le32 magic;
  le32 archiveId;
  le32 volumeNumber;
};
static_assert(sizeof(BackupVolumeHeader) == 12);

// The last bytes of a tape footer: the first of the header, in reverse order.
struct TapeFooterEnd {
  be16 headerSize;
  be32 magic;
};
static_assert(sizeof(TapeFooterEnd) == 6);

bool IsValidHeaderSize(uint16_t size) {
  return size >= kMinHeaderSize && size <= kMaxHeaderSize;
}

bool IsBackupMagic(uint32_t magic) {
  return magic == kPlainLastVolumeMagic || magic == kBackupVolumeMagic;
}

Common::Error FromBackupVolumeHeader(ri_file& file, VolumeHeader& header) {
  BackupVolumeHeader stored{};
  file.Read(AsWritableBytes(stored).subspan(sizeof stored.magic));
  header.archiveId = stored.archiveId.Value();
  header.volumeNumber = stored.volumeNumber;
  header.dataOffset = sizeof stored;
  return file.TakeError();
}

Common::Error FromTapeBackupVolumeHeader(ri_file& file, LongVolumeHeader& header) {
  file.Read(AsWritableBytes(header.base.headerSize));
  if (file.HasError())
    return file.TakeError();
  const uint16_t size = header.base.headerSize;
  if (!IsValidHeaderSize(size))
    return MakeError(FileError::Corrupted);
  // The magic and size, 6 bytes, are already in place, so a 24-byte header needs 18 more. Its
  // checksum and dataOffset then keep their initial 0.
  file.Read(AsWritableBytes(header).first(size).subspan(offsetof(VolumeHeader, flags)));
  return file.TakeError();
}

Common::Error ReadFromEnd(ri_file& file, uint64_t distance, ByteSpan buffer) {
  file.SeekEnd(-static_cast<int64_t>(distance));
  file.Read(buffer);
  return file.TakeError();
}

Common::Error ReadBackupVolumeFooter(ri_file& file, uint64_t fileSize, uint32_t count,
                                     VolumeTable& table) {
  // Eight bytes per volume and the closing magic: 3 volumes give 28 bytes. The 64-bit arithmetic
  // cannot wrap for any 32-bit count, and the limit below keeps a damaged count from sizing the
  // vector.
  const uint64_t footerSize = uint64_t{count} * sizeof(le64) + sizeof(le32);
  if (count > kMaxBackupFooterCount || fileSize < sizeof(BackupVolumeHeader) + footerSize) {
    return MakeError(FileError::Corrupted);
  }
  std::vector<le64> sizes(count);
  if (auto error = ReadFromEnd(file, footerSize, WritableElementBytes(sizes)))
    return error;
  for (const le64 size : sizes)
    table.push_back({.volumeId = 0, .size = size});
  return {};
}

Common::Error ReadTapeBackupVolumeFooter(ri_file& file, uint64_t fileSize,
                                         const VolumeHeader& header, uint16_t mirrorSize,
                                         VolumeTable& table) {
  // With 3 volumes and a 32-byte mirror this is 3 * 12 + 32 = 68. Comparing it with the file's
  // size first keeps the later resize in proportion to the file.
  const uint64_t footerSize = uint64_t{header.volumeNumber} * sizeof(VolumeEntry) + mirrorSize;
  if (!IsValidHeaderSize(mirrorSize) || fileSize < header.headerSize + footerSize) {
    return MakeError(FileError::Corrupted);
  }
  LongVolumeHeader mirror{};
  const ByteSpan mirrorBytes = AsWritableBytes(mirror).first(mirrorSize);
  if (auto error = ReadFromEnd(file, mirrorSize, mirrorBytes))
    return error;
  // Back in the header's own byte order, the mirror can go through the ordinary check, checksum
  // included.
  std::ranges::reverse(mirrorBytes);
  if (auto error = CheckVolumeHeader(mirror))
    return error;
  if (mirror.base.archiveId != header.archiveId || mirror.base.volumeId != header.volumeId ||
      mirror.base.volumeNumber != header.volumeNumber) {
    return MakeError(FileError::Corrupted);
  }
  table.resize(header.volumeNumber);
  return ReadFromEnd(file, footerSize, WritableElementBytes(table));
}

// A middle volume ends in data. One that ends in its own mirrored ids is the last, with a footer
// that no longer reads as one.
Common::Error MiddleOrDamagedLast(ri_file& file, uint64_t fileSize, const VolumeHeader& header) {
  const uint16_t size = header.headerSize;
  if (header.magic != kTapeVolumeMagic || !IsValidHeaderSize(size) || fileSize < 2 * size)
    return MakeError(FileError::NotLastVolume);
  LongVolumeHeader mirror{};
  const ByteSpan mirrorBytes = AsWritableBytes(mirror).first(size);
  if (auto error = ReadFromEnd(file, size, mirrorBytes))
    return error;
  std::ranges::reverse(mirrorBytes);
  // The magic is not compared, because ReadFooter comes here only after finding that the closing
  // magic does not match. The ids alone tell a damaged footer from stream data.
  const bool mirrored = mirror.base.archiveId == header.archiveId &&
                        mirror.base.volumeId == header.volumeId &&
                        mirror.base.volumeNumber == header.volumeNumber;
  return MakeError(mirrored ? FileError::Corrupted : FileError::NotLastVolume);
}

Common::Error ReadFooter(ri_file& file, const VolumeHeader& header, VolumeTable& table) {
  TapeFooterEnd end{};
  const uint64_t fileSize = file.SeekEnd(0);
  if (auto error = ReadFromEnd(file, sizeof end, AsWritableBytes(end)))
    return error;
  // The same four bytes are tried in both orders: the older footer ends in a little-endian magic,
  // the tape footer in a reversed one.
  if (std::bit_cast<le32>(end.magic) == kBackupFooterMagic) {
    return ReadBackupVolumeFooter(file, fileSize, header.volumeNumber, table);
  }
  if (end.magic != kTapeVolumeMagic)
    return MiddleOrDamagedLast(file, fileSize, header);
  return ReadTapeBackupVolumeFooter(file, fileSize, header, end.headerSize, table);
}

template <class Id>
Id DrawId() {
  Id id = 0;
  // Draws again on 0, which CheckVolumeHeader refuses as an archive id.
  while (id == 0)
    GenerateRandomBytes(AsWritableBytes(id), /*strict=*/false);
  return id;
}

Common::Error CheckTotalSize(const VolumeTable& table) {
  // Subtracting from the room left avoids a sum that could overflow. Two entries of 2^62 fail: the
  // first leaves 2^62 - 1, which the second exceeds.
  uint64_t room = std::numeric_limits<int64_t>::max();
  for (const VolumeEntry& entry : table) {
    if (entry.size > room)
      return MakeError(FileError::Corrupted);
    room -= entry.size;
  }
  return {};
}

}  // namespace

uint32_t LongVolumeHeader::ComputeChecksum() const {
  LongVolumeHeader copy = *this;
  copy.base.checksum = 0;
  // The size may come straight from a file, so the cap of 36 keeps the span inside the copy.
  return Adler32(AsBytes(copy).first(std::min(base.headerSize.Value(), kMaxHeaderSize)));
}

Common::Error CheckVolumeHeader(const LongVolumeHeader& header) {
  const VolumeHeader& base = header.base;
  const bool tape = base.magic == kTapeVolumeMagic;
  if ((!tape && !IsBackupMagic(base.magic)) || base.volumeNumber == 0 || base.archiveId == 0) {
    return MakeError(FileError::Corrupted);
  }
  // A 24-byte header has no checksum to compare. Smaller sizes are not refused here; the code that
  // reads tape headers and mirrors does that beforehand with IsValidHeaderSize.
  if (tape && base.headerSize > kMinHeaderSize &&
      (base.headerSize > kMaxHeaderSize || base.checksum != header.ComputeChecksum())) {
    return MakeError(FileError::Corrupted);
  }
  return {};
}

Common::Error ReadVolumeHeaderRaw(ri_file& file, VolumeHeader& header) {
  LongVolumeHeader stored{};
  file.Read(AsWritableBytes(stored.base.magic));
  if (file.HasError())
    return file.TakeError();

  Common::Error error;
  if (stored.base.magic == kTapeVolumeMagic) {
    error = FromTapeBackupVolumeHeader(file, stored);
  } else if (IsBackupMagic(stored.base.magic)) {
    error = FromBackupVolumeHeader(file, stored.base);
  }
  // An unknown magic gets this far without an error and is refused by the check below.
  LongVolumeHeader completed = stored;
  if (completed.base.dataOffset == 0)
    completed.base.dataOffset = stored.base.headerSize.Value();
  header = completed.base;
  // Where the data offset is stored as 0, the checksum may cover the 0 or what it stands for.
  if (!error && CheckVolumeHeader(stored))
    error = CheckVolumeHeader(completed);
  return error;
}

Common::Error ReadVolumeHeader(ri_file& file, VolumeHeader& header, bool allowContainer) {
  Common::Error error = ReadVolumeHeaderRaw(file, header);
  if (error.Is(FileError::Lock)) {
    file.LockShared(0, kMaxHeaderSize, /*wait=*/true);
    error = file.TakeError();
    if (error && !error.Is(FileError::NotSupported))
      return error;
    error = ReadVolumeHeaderRaw(file, header);
    file.Unlock(0, kMaxHeaderSize);
    // Drops a failed unlock, as may follow where locking is not supported, so that it neither
    // stays in the file nor replaces the read's result.
    file.TakeError();
  }
  if (!error && !allowContainer && header.IsContainer())
    return MakeError(FileError::Corrupted);
  return error;
}

Common::Error CheckLastVolume(ri_file& file, const VolumeHeader& header, VolumeTable& table) {
  table.clear();
  Common::Error error = ReadFooter(file, header, table);
  if (!error)
    error = CheckTotalSize(table);
  // CheckTotalSize can fail after the table was filled; the caller then gets an empty table, not a
  // doubtful one.
  if (error)
    table.clear();
  return error;
}

uint64_t MakeArchiveId() {
  return DrawId<uint64_t>();
}

VolumeHeader MakeVolumeHeader(uint64_t archiveId, uint32_t volumeNumber, uint32_t extra) {
  VolumeHeader header{};
  header.magic = kTapeVolumeMagic;
  header.headerSize = sizeof header;
  header.archiveId = archiveId;
  header.volumeNumber = volumeNumber;
  header.dataOffset = sizeof header + extra;
  header.volumeId = DrawId<uint32_t>();
  return header;
}

// Call this after the last change to the header, or the checksum will not match. A header that was
// read in the 36-byte form shrinks to 32, since VolumeHeader does not hold volumeBlocks.
void SealVolumeHeader(VolumeHeader& header) {
  header.headerSize = std::min<uint16_t>(header.headerSize, sizeof header);
  header.checksum = LongVolumeHeader{.base = header}.ComputeChecksum();
}

// `table` needs header.volumeNumber entries, because the reader computes the table's start from
// that number. The reversed header puts its size and magic at the very end, where ReadFooter looks
// first.
Bytes MakeVolumeFooter(const VolumeTable& table, const VolumeHeader& header) {
  Bytes footer;
  Append(footer, ElementBytes(table));
  footer.insert(footer.end(), AsBytes(header).rbegin(), AsBytes(header).rend());
  return footer;
}

bool StartsAsVolume(ConstByteSpan start, uint64_t fileSize, uint64_t archiveId,
                    uint32_t volumeNumber) {
  // The file has grown for that write, but the bytes never arrived.
  if (fileSize == start.size() && IsAllZero(start))
    return true;
  // The expected values are filled in first, so a short start is judged only by the bytes it has:
  // 10 bytes cover the magic, size, flags and two bytes of the archive id.
  VolumeHeader header{
      .magic = kTapeVolumeMagic, .archiveId = archiveId, .volumeNumber = volumeNumber};
  CopyBytes(AsWritableBytes(header), start.first(std::min(start.size(), sizeof header)));
  return header.magic == kTapeVolumeMagic && header.archiveId == archiveId &&
         header.volumeNumber == volumeNumber;
}

}  // namespace backupmedia
