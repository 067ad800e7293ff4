/*
 * Maps a file-system code to its display name and tells which file systems can be resized; a code
 * outside the enumeration gives UNKNOWN and false.
 */
#include "resizer/generic/fs_type.h"

namespace resizer {

std::string_view FSTypeName(FSType type) {
  // Indexed by the code, so the order must match FSType.
  static constexpr std::string_view kNames[kFSTypeCount] = {
      "NONE",  "REISER4",   "REISERFS", "JFS",    "EXT4FS",    "EXT3FS",   "EXT2FS",   "HFSPLUS",
      "HFSX",  "XFS",       "NTFS",     "REFS",   "REFS_V1",   "HPFS",     "FAT16",    "FAT32",
      "EXFAT", "LINUXSWAP", "GFS2",     "LVM_PV", "ORACLEASM", "VINUM_VM", "BITLOCKER"};
  return IsKnownFSType(type) ? kNames[static_cast<uint32_t>(type)] : "UNKNOWN";
}

bool IsResizableFSType(FSType type) {
  using enum FSType;
  return type == Ext2 || type == Ext3 || type == Ext4 || type == NTFS || type == FAT16 ||
         type == FAT32;
}

}  // namespace resizer
