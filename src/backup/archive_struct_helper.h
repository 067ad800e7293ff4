// The header that begins every volume file and the footer that ends the last volume of a set.
// docs/archive.md has the layouts.

#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

inline constexpr uint32_t kTapeVolumeMagic = 0xA2B924CE;
// The two older formats, which are only read. In the first, the last volume has the plain name.
inline constexpr uint32_t kPlainLastVolumeMagic = 0x8F5C36C6;
inline constexpr uint32_t kBackupVolumeMagic = 0x44686EB4;

// The header of a tape backup volume. Those of the older formats are converted to it.
struct VolumeHeader {
  static constexpr uint16_t kContainerFlag = 1;

  le32 magic;
  le16 headerSize;  // As stored, 24 to 36; the fields beyond it are 0.
  le16 flags;
  le64 archiveId;
  le32 volumeId;
  le32 volumeNumber;  // Counted from 1.
  le32 checksum;
  le32 dataOffset;  // Where the stream's bytes begin. For a container, its block size.

  bool IsContainer() const { return (flags & kContainerFlag) != 0; }
};
static_assert(sizeof(VolumeHeader) == 32);

// The header's longest form.
struct LongVolumeHeader {
  VolumeHeader base;
  le32 volumeBlocks;  // A container's blocks per volume file; 0 when it is not split.

  // Adler-32 of the first `headerSize` bytes, with the checksum field taken as 0.
  uint32_t ComputeChecksum() const;
};
static_assert(sizeof(LongVolumeHeader) == 36);

struct VolumeEntry {
  le32 volumeId;
  le64 size;  // Of the stream's bytes alone.
};
static_assert(sizeof(VolumeEntry) == 12);

// Entry i describes volume i + 1.
using VolumeTable = std::vector<VolumeEntry>;

[[nodiscard]] Common::Error CheckVolumeHeader(const LongVolumeHeader& header);

// Reads and checks the header at the file's position. `header` receives what was read even when
// the check fails. These functions take the file's error; none stays in the file.
[[nodiscard]] Common::Error ReadVolumeHeaderRaw(ri_file& file, VolumeHeader& header);

// Also waits for another process's lock on the header, and refuses a container unless allowed.
[[nodiscard]] Common::Error ReadVolumeHeader(ri_file& file, VolumeHeader& header,
                                             bool allowContainer);

// Reads the footer of the volume that begins with `header`; FileError::NotLastVolume when it has
// none. The sizes in a table that was read add up to less than 2^63.
[[nodiscard]] Common::Error CheckLastVolume(ri_file& file, const VolumeHeader& header,
                                            VolumeTable& table);

// Random, and never 0.
uint64_t MakeArchiveId();

// An unsealed header with a new, random volume id.
VolumeHeader MakeVolumeHeader(uint64_t archiveId, uint32_t volumeNumber, uint32_t extra);
void SealVolumeHeader(VolumeHeader& header);

// The footer that lists `table` and mirrors the last volume's `header`.
Bytes MakeVolumeFooter(const VolumeTable& table, const VolumeHeader& header);

// Whether a file may be what an interrupted attempt to write this volume of this archive has left.
// `start` is as much of it as the volume's first write would have covered.
bool StartsAsVolume(ConstByteSpan start, uint64_t fileSize, uint64_t archiveId,
                    uint32_t volumeNumber);

}  // namespace backupmedia
