#include "resizer/backup/stated_sizes.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "resizer/backup/random_access_stream.h"
#include "resizer/generic/operations.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

void Require(bool condition) {
  if (!condition) {
    throw CorruptImage();
  }
}

// The sectors that the stored chunks may cover, counted from the map's block 0.
uint64_t StoredEnd(const PartitionItem& partition, const ChunkGeometry& geometry) {
  return StoredSectors(partition) + geometry.firstSectorOffset;
}

void CheckRecord(const PartitionItem& partition, const ChunkGeometry& geometry) {
  const PartitionInformation& record = partition.information;
  Require(record.sectorSize == geometry.sectorSize && record.fsSectors <= record.partitionSectors);
  // A processor that failed may have left its counts half done.
  if (record.status || record.blockCount == 0) {
    return;
  }
  // The processors that state a file system's sectors from its blocks, with what they add to
  // them. The defaults are no smaller than the file system, so its blocks fit them too, but the
  // sectors beyond the blocks are known only where the record states both sizes.
  const uint64_t sectorsPerBlock = std::max(1U, record.sectorsPerBlock);
  const bool statesBoth = partition.stated.fsSectors && partition.stated.sectorsPerBlock;
  const auto beyondBlocks = [&](uint64_t least, uint64_t most) {
    Require(record.blockCount <= record.fsSectors / sectorsPerBlock);
    const uint64_t beyond = record.fsSectors - record.blockCount * sectorsPerBlock;
    Require(!statesBoth || (beyond >= least && beyond <= most));
  };
  switch (record.fsType) {
    case FSType::None:
    case FSType::ReFS:
      beyondBlocks(0, 0);
      break;
    case FSType::NTFS:
      // The backup boot sector, where it follows the last cluster.
      beyondBlocks(0, 1);
      break;
    case FSType::FAT16:
    case FSType::FAT32: {
      const uint64_t dataStart = GetFATDataStart(record);
      beyondBlocks(dataStart, dataStart);
      break;
    }
    default:
      break;
  }
}

// The builder counts, in the point that holds them, the sectors that it read of its partitions.
// Of a point of one partition copied sector by sector, those are the partition's whole blocks and
// the blocks before it, so the count gives the partition's size to within a block.
void CheckPointDataBytes(const ImageList& list, const PartitionItem& partition,
                         const ChunkGeometry& geometry) {
  if (!partition.description.sectorBySector || geometry.sectorsPerBlock == 0) {
    return;
  }
  uint32_t index = 0;
  while (index < list.ItemCount() && list.Find<PartitionItem>(index) != &partition) {
    ++index;
  }
  const std::optional<uint32_t> pointIndex = list.FindPoint(index);
  if (index == list.ItemCount() || !pointIndex) {
    return;
  }
  // Old writers left it out.
  const uint64_t counted = list.Find<PointInTime>(*pointIndex)->sizes.partitionDataBytes;
  if (counted == 0) {
    return;
  }
  for (uint32_t other = *pointIndex + 1;
       other < list.ItemCount() && list.Find<PointInTime>(other) == nullptr; ++other) {
    if (other != index && list.Find<PartitionItem>(other) != nullptr) {
      return;
    }
  }
  const uint64_t blocks = geometry.firstSectorOffset / geometry.sectorsPerBlock +
                          partition.information.partitionSectors / geometry.sectorsPerBlock;
  Require(counted / geometry.BlockBytes() == blocks && counted % geometry.BlockBytes() == 0);
}

// A file system that its processor read is stored in blocks of its clusters, from block 0 of its
// clusters (the FAT's first data sector, else the partition's start), with that block moved on by
// less than the map's unit, so that the chunks begin at whole units of the file system's blocks.
// Another offset would serve every stored sector somewhere else, the boot sector too.
void CheckBlockOrigin(const PartitionItem& partition, const SequentialChunkMap& map) {
  const PartitionInformation& record = partition.information;
  if (partition.description.sectorBySector || map.sectorBySector || record.status) {
    return;
  }
  switch (record.fsType) {
    case FSType::FAT16:
    case FSType::FAT32:
    case FSType::NTFS:
    case FSType::ReFS:
      break;
    default:
      return;
  }
  const uint64_t unit = map.variableLayout ? map.sectorsPerBlock : map.SectorsPerChunk();
  Require(map.firstSectorOffset < unit &&
          (GetFATDataStart(record) + map.firstSectorOffset) % unit == 0);
}

}  // namespace

uint64_t StoredSectors(const PartitionItem& partition) {
  const PartitionInformation& record = partition.information;
  return partition.description.sectorBySector ? std::max(record.partitionSectors, record.fsSectors)
                                              : record.fsSectors;
}

void CheckStatedSizes(const ImageList& list, const PartitionItem& partition,
                      const SequentialChunkMap& map) {
  CheckRecord(partition, map);
  CheckPointDataBytes(list, partition, map);
  // How older writers laid out the oldest maps is not known.
  if (map.positioned) {
    CheckBlockOrigin(partition, map);
  }
  if (!map.entries.empty()) {
    Require(map.entries.back().position * map.sectorsPerBlock < StoredEnd(partition, map));
  }
}

void CheckStatedSizes(const ImageList& list, const PartitionItem& partition,
                      RandomAccessStream& stream) {
  const ChunkGeometry& geometry = stream.Map();
  CheckRecord(partition, geometry);
  CheckPointDataBytes(list, partition, geometry);
  const uint64_t beyond =
      DivideRoundingUp(StoredEnd(partition, geometry), geometry.SectorsPerChunk());
  stream.ForEachChunk([](uint64_t) { throw CorruptImage(); }, beyond);
}

void CheckStatedSizes(const HardDiskItem& disk, const DiskChunkMap& map) {
  // Readers take the sector size from the map; an item may leave it out.
  Require(disk.description.sectorSize == 0 || disk.description.sectorSize == map.sectorSize);
}

void CheckStatedSizes(const ExtraFileItem& file, const ExtraFileChunkMap& map) {
  Require(map.chunkSize != 0 &&
          map.entries.size() == DivideRoundingUp(file.description.size, uint64_t{map.chunkSize}));
}

void CheckStatedPositions(const ImageList& list, const ImageTrailer& trailer) {
  uint64_t start = 0;
  std::optional<uint32_t> last;
  for (uint32_t index = 0; index < list.ItemCount(); ++index) {
    const PointInTime* point = list.Find<PointInTime>(index);
    if (point == nullptr) {
      continue;
    }
    last = index;
    // Old writers stored no start; it reads as 0.
    if (point->startPosition != 0) {
      Require(point->startPosition >= start && point->startPosition <= trailer.itemList.position);
      start = point->startPosition;
    }
  }
  if (!trailer.lastPoint || !last) {
    return;
  }
  const PointInTime& point = *list.Find<PointInTime>(*last);
  const PointIdentity& told = *trailer.lastPoint;
  Require(told.id == point.id && told.creationTime == point.creationTime &&
          told.timeZoneBias == point.timeZoneBias && told.kind == point.kind);
  bool sectorBySector = false;
  for (uint32_t index = *last + 1; index < list.ItemCount(); ++index) {
    if (const PartitionItem* partition = list.Find<PartitionItem>(index)) {
      sectorBySector = sectorBySector || partition->description.sectorBySector;
    }
  }
  Require(trailer.lastPointIsSectorBySector == sectorBySector);
}

}  // namespace resizer
