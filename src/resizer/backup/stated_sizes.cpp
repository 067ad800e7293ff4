#include "resizer/backup/stated_sizes.h"

#include "resizer/library/errors.h"

namespace resizer {
namespace {

// The sector of the stream at which a block begins; blocks of the map may start before the
// partition does.
uint64_t SectorEnd(const ChunkGeometry& geometry, uint64_t block) {
  return block * geometry.sectorsPerBlock;
}

void CheckRecord(const PartitionInformation& record, const ChunkGeometry& geometry) {
  if (record.sectorSize != geometry.sectorSize || record.fsSectors > record.partitionSectors) {
    throw CorruptImage();
  }
}

}  // namespace

void CheckStatedSizes(const PartitionItem& partition, const ChunkMapInfo& map) {
  const PartitionInformation& record = partition.information;
  CheckRecord(record, map);
  if (map.entries.empty()) {
    return;
  }
  const uint64_t lastStart = SectorEnd(map, map.entries.back().position);
  const uint64_t streamEnd = record.fsSectors + map.firstSectorOffset;
  if (lastStart >= streamEnd) {
    throw CorruptImage();
  }
}

void CheckStatedSizes(const PartitionItem& partition, const ChunkGeometry& geometry,
                      uint64_t chunkCount) {
  const PartitionInformation& record = partition.information;
  CheckRecord(record, geometry);
  if (chunkCount != 0 &&
      SectorEnd(geometry, (chunkCount - 1) * uint64_t{geometry.blocksPerChunk}) >=
          record.fsSectors + geometry.firstSectorOffset) {
    throw CorruptImage();
  }
}

}  // namespace resizer
