// The first sector of an NTFS volume.
#pragma once

#include <array>
#include <cstdint>

#include "common/endian.h"

namespace ntfs {

inline constexpr std::array<char, 8> kOemId = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
inline constexpr uint16_t kBootEndMarker = 0xAA55;
inline constexpr uint32_t kMaxSectorsPerCluster = 128;

struct BootSector {
  std::array<uint8_t, 3> jump;
  std::array<char, 8> oemId;
  le16 bytesPerSector;
  uint8_t sectorsPerCluster;
  le16 reservedSectors;
  uint8_t fatCount;  // This and the other fields inherited from FAT are zero.
  le16 rootEntries;
  le16 totalSectors16;
  uint8_t mediaDescriptor;
  le16 sectorsPerFat;
  le16 sectorsPerTrack;
  le16 heads;
  le32 hiddenSectors;
  le32 totalSectors32;
  uint8_t driveNumber;
  uint8_t currentHead;
  uint8_t extendedSignature;
  uint8_t reserved1;
  le64 totalSectors;  // Without the backup boot sector that follows them.
  le64 mftCluster;
  le64 mftMirrorCluster;
  int8_t clustersPerFileRecord;  // A negative value -n stands for 2^n bytes.
  std::array<uint8_t, 3> reserved2;
  int8_t clustersPerIndexBlock;  // Coded like clustersPerFileRecord.
  std::array<uint8_t, 3> reserved3;
  le64 serialNumber;
  le32 checksum;
  std::array<uint8_t, 426> bootCode;
  le16 endMarker;
};
static_assert(sizeof(BootSector) == 512);

// The bytes that clustersPerFileRecord or clustersPerIndexBlock stand for; 0 for a code that stands
// for no size (0, or a power of two of 2^32 or more).
constexpr uint64_t DecodeRecordSize(int8_t code, uint64_t clusterSize) {
  if (code > 0)
    return clusterSize * static_cast<uint8_t>(code);
  if (code < 0 && code > -32)
    return uint64_t{1} << -code;
  return 0;
}

}  // namespace ntfs
