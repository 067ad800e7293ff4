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

}  // namespace ntfs
