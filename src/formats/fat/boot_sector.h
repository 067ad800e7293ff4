// The boot sector and the FSInfo sector of a FAT volume.
#pragma once

#include <array>
#include <cstdint>

#include "common/endian.h"

namespace fat {

inline constexpr uint16_t kBootSignature = 0xAA55;
inline constexpr uint8_t kShortJump = 0xEB;
inline constexpr uint8_t kNearJump = 0xE9;

// Eight bytes of base name and three of extension, padded with blanks; also a volume label.
using ShortName = std::array<uint8_t, 11>;

// The first bytes of every FAT boot sector.
struct BiosParameters {
  std::array<uint8_t, 3> jump;
  std::array<uint8_t, 8> oemName;
  le16 bytesPerSector;
  uint8_t sectorsPerCluster;
  le16 reservedSectors;
  uint8_t fatCount;
  le16 rootEntries;
  le16 totalSectors16;
  uint8_t media;
  le16 fatSectors16;  // 0 on FAT32, and only there.
  le16 sectorsPerTrack;
  le16 heads;
  le32 hiddenSectors;
  le32 totalSectors32;
};
static_assert(sizeof(BiosParameters) == 36);

struct Fat32Parameters {
  static constexpr uint16_t kActiveFatMask = 0x0F;
  static constexpr uint16_t kNoMirroring = 0x80;

  le32 fatSectors;
  le16 extendedFlags;
  le16 version;
  le32 rootCluster;
  le16 fsInfoSector;
  le16 backupBootSector;
  std::array<uint8_t, 12> reserved;
};
static_assert(sizeof(Fat32Parameters) == 28);

struct VolumeIdentity {
  static constexpr uint8_t kSignature = 0x29;

  uint8_t driveNumber;
  uint8_t flags;
  uint8_t signature;
  le32 serialNumber;
  ShortName label;
  std::array<uint8_t, 8> typeName;
};
static_assert(sizeof(VolumeIdentity) == 26);

// FAT12 and FAT16.
struct BootSector16 {
  BiosParameters bios;
  VolumeIdentity identity;
  std::array<uint8_t, 448> code;
  le16 signature;
};
static_assert(sizeof(BootSector16) == 512);

struct BootSector32 {
  BiosParameters bios;
  Fat32Parameters fat32;
  VolumeIdentity identity;
  std::array<uint8_t, 420> code;
  le16 signature;
};
static_assert(sizeof(BootSector32) == 512);

struct FsInfoSector {
  static constexpr uint32_t kLeadSignature = 0x41615252;       // "RRaA"
  static constexpr uint32_t kStructureSignature = 0x61417272;  // "rrAa"

  le32 leadSignature;
  std::array<uint8_t, 480> reserved;
  le32 structureSignature;
  le32 freeClusters;  // 0xFFFFFFFF when unknown.
  le32 nextFreeCluster;
  std::array<uint8_t, 14> reserved2;
  le16 signature;

  bool HasSignatures() const {
    return leadSignature == kLeadSignature && structureSignature == kStructureSignature &&
           signature == kBootSignature;
  }
};
static_assert(sizeof(FsInfoSector) == 512);

}  // namespace fat
