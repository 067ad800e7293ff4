// Reading and making the reserved sectors of a FAT volume.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "resizer/fat/fat_layout.h"

namespace resizer {

// Which system a volume's boot code starts.
enum class BootCodeKind { Unknown, Dos, NtLoader, BootManager };

struct FatBootInfo {
  FatLayout layout;
  uint32_t declaredSectors = 0;
  uint32_t serialNumber = 0;
  BootCodeKind codeKind = BootCodeKind::Unknown;
  bool truncatedFat = false;  // The layout ends at the last cluster that the FAT can describe.
};

// Throws InvalidFileSystem unless the sector begins a volume of that type and of its own size, and
// ErrorInSuperblock for an unknown version.
FatBootInfo ParseBootSector(ConstByteSpan sector, bool isFat32);

// Reserved sectors with built-in boot code. The code carries the file names by which its kind is
// recognised, but only prints an error.
AlignedBuffer MakeReservedArea(const FatLayout& layout, BootCodeKind kind);

// What a new boot sector says besides the layout.
struct FatVolumeFacts {
  uint32_t geometryWord = 0;
  uint32_t hiddenSectors = 0;
  uint32_t serialNumber = 0;
  uint32_t freeClusters = 0;
  std::optional<fat::ShortName> label;  // Without one the sector keeps its own.
  bool dirty = false;
};

// Fills in the boot sector around its code and, on FAT32, the FSInfo sector and both backups.
void DescribeVolume(ByteSpan reservedArea, const FatLayout& layout, const FatVolumeFacts& facts);

fat::VolumeIdentity& IdentityOf(ByteSpan bootSector, bool isFat32);
void SetDirtyFlag(ByteSpan bootSector, bool isFat32);
void SetGeometry(ByteSpan bootSector, uint32_t geometryWord, uint32_t hiddenSectors);

}  // namespace resizer
