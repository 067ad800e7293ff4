#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "resizer/generic/fs_type.h"

class ProgressSink;

// Describes the target of a copy, format, boot fix-up or label change. Zero asks for the default.
struct FSParameters {
  resizer::FSType fsType = resizer::FSType::None;  // None copies sector by sector.
  uint32_t sectorsPerBlock = 0;

  uint32_t reservedSectors = 0;       // FAT.
  uint8_t fatCount = 0;               // FAT.
  uint16_t rootDirectorySectors = 0;  // FAT16.
  uint32_t initialMftRecords = 0;     // NTFS format.
  bool allow128SectorClusters = false;
  bool allowSmallFat32 = false;  // Fewer than 65,536 clusters.

  // FAT: sizes stay as given. NTFS: the start of the volume may not move.
  bool strict = false;
  bool smallestLayout = false;          // Take the least space that holds the content.
  bool newSerial = false;               // Do not take over the source's serial number.
  std::optional<std::u16string> label;  // Applied when given.

  // The boot sector's hidden sectors become the start sector minus this.
  uint32_t hiddenSectorsBase = 0;
  bool keepGeometry = false;  // Leave geometry and hidden sectors of the boot sector alone.
  // The volume is as its writer left it, every sector: the boot fix-up changes only what the fields
  // above ask of the boot sector, writes nothing where that leaves it as it was, and puts a changed
  // one only where the volume keeps its own copy (an NTFS: just after the sectors that it states).
  // A boot sector that the record's processor refuses leaves the volume as plain sectors.
  bool keepSectorsPastFileSystem = false;

  ProgressSink* progressSink = nullptr;
  uint64_t* progressCounter = nullptr;

  bool markDirty = false;  // The new volume asks for a check.
  // FAT: the alignment of the data area. NTFS format: the size of an index block. In sectors.
  uint32_t layoutHint = 0;
};
