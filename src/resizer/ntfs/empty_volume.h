// The content of a newly formatted volume. It has version 1.2, which needs no $Secure or $Extend.
#pragma once

#include <cstdint>
#include <string>

#include "resizer/ntfs/file_record.h"

namespace resizer::ntfs {

inline constexpr uint64_t kBootAreaBytes = 8 * kKiB;
inline constexpr uint64_t kUpcaseBytes = 128 * kKiB;
inline constexpr uint64_t kAttrDefBytes = 36000;
inline constexpr uint64_t kFormattedMirrorRecords = 4;

struct EmptyVolume {
  struct Geometry {
    uint64_t clusterBytes = 0;
    uint32_t recordBytes = 0;
    uint32_t indexBlockBytes = 0;
    uint64_t recordCount = 0;
    uint64_t clusterCount = 0;
    uint64_t logFileClusters = 0;
  };

  struct Area {
    uint64_t firstCluster = 0;
    uint64_t clusters = 0;
    uint64_t bytes = 0;

    uint64_t EndCluster() const { return firstCluster + clusters; }
    StoredRunlist Runs() const;
  };

  explicit EmptyVolume(const Geometry& geometry);

  Geometry geometry;
  // In the order in which they lie, without gaps.
  Area boot;
  Area mftBitmap;
  Area mft;
  Area upcase;
  Area attrDef;
  Area rootIndex;
  Area mirror;
  Area logFile;
  Area clusterBitmap;

  std::u16string label;
  bool dirty = false;
  uint64_t time = 0;  // Every time stamp.
};

// The present second, as NTFS stores it.
uint64_t FormatTime();

// Both fill a record that has just been created. The second takes only the records that no metafile
// has: 11 to 15, which stay reserved, and the free ones after them.
void InitFileRecord(FileRecord& record, const EmptyVolume& volume);
void InitSpareRecord(FileRecord& record, uint64_t time);

// Both fill zeroed space.
void BuildAttributeDefinitions(ByteSpan attrDef);
void BuildRootIndexBlock(ByteSpan block, const EmptyVolume& volume);

}  // namespace resizer::ntfs
