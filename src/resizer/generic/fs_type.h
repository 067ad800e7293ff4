#pragma once

#include <cstdint>
#include <string_view>

namespace resizer {

enum class FSType : uint32_t {
  None = 0,
  Reiser4 = 1,
  ReiserFS = 2,
  JFS = 3,
  Ext4 = 4,
  Ext3 = 5,
  Ext2 = 6,
  HFSPlus = 7,
  HFSX = 8,
  XFS = 9,
  NTFS = 10,
  ReFS = 11,
  ReFSVersion1 = 12,
  HPFS = 13,
  FAT16 = 14,  // FAT12 too.
  FAT32 = 15,
  ExFAT = 16,
  LinuxSwap = 17,
  GFS2 = 18,
  LVMPhysicalVolume = 19,
  OracleASM = 20,
  VinumVM = 21,
  BitLocker = 22,
};

inline constexpr uint32_t kFSTypeCount = 23;

constexpr bool IsKnownFSType(FSType type) {
  return static_cast<uint32_t>(type) < kFSTypeCount;
}

// The type's bit in a mask of candidate types; none for an unknown type.
constexpr uint32_t FSTypeBit(FSType type) {
  return IsKnownFSType(type) ? uint32_t{1} << static_cast<uint32_t>(type) : 0;
}

// "NTFS", "FAT32" and so on, or "UNKNOWN".
std::string_view FSTypeName(FSType type);

// A property of the file system, whether or not a processor for it is registered.
bool IsResizableFSType(FSType type);

}  // namespace resizer
