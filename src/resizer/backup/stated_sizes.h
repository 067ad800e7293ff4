// A partition's record states its sizes without a checksum of its own. Its chunk map holds the same
// numbers again, so a record that contradicts the map is taken as damaged: CorruptImage.
#pragma once

#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/image_list.h"

namespace resizer {

// Another sector size, a file system larger than its partition, or a chunk that begins beyond the
// stored sectors. Maps may leave out chunks of zeros, so a size that grew is not always seen.
void CheckStatedSizes(const PartitionItem& partition, const ChunkMapInfo& map);
// A tree-type map, of `chunkCount` chunks.
void CheckStatedSizes(const PartitionItem& partition, const ChunkGeometry& geometry,
                      uint64_t chunkCount);

}  // namespace resizer
