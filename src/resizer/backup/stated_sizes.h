// The image list states the sizes of what it holds without a checksum of its own. Where other
// stored bytes hold the same numbers again, an item that contradicts them is taken as damaged:
// CorruptImage.
#pragma once

#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/image_list.h"

namespace resizer {

class RandomAccessStream;

// The sectors that readers serve of a partition. One copied sector by sector is served whole,
// whatever its file system's size; its writer may have left out the sectors past its last whole
// block, which read as zeros.
uint64_t StoredSectors(const PartitionItem& partition);

// A partition of `list`: another sector size, a file system larger than its partition or smaller
// than its blocks, or other than them where its record states both its sectors and its block size
// and its processor states the one from the other, a chunk that begins beyond the stored sectors,
// or a partition size other than the sectors that its point counts as read. Maps may leave out
// chunks of zeros, and a partition may be larger than its file system, so a size that grew is seen
// only where something counted it: a point that holds one partition, copied sector by sector, and
// then only to within a block, since a volume may prefer a block that does not divide the
// partition and its last sectors are then not stored. A file system stored by its analysis must
// have its block 0 where its clusters begin.
void CheckStatedSizes(const ImageList& list, const PartitionItem& partition,
                      const SequentialChunkMap& map);
// A tree-type map. It may count chunks that begin beyond the stored sectors, which the stream never
// serves, but none of them may hold data: that data would be lost to a size stated too small.
void CheckStatedSizes(const ImageList& list, const PartitionItem& partition,
                      RandomAccessStream& stream);
// Another sector size. Chunks may lie beyond the disk's last sector: the stream serves every sector
// it holds by its number.
void CheckStatedSizes(const HardDiskItem& disk, const DiskChunkMap& map);
// Every chunk of an extra file is stored, so the map holds exactly as many as its length takes.
void CheckStatedSizes(const ExtraFileItem& file, const ExtraFileChunkMap& map);

// The points in time start in the order of the list and before it, and what the trailer tells of
// the last point without the key is what the list holds.
void CheckStatedPositions(const ImageList& list, const ImageTrailer& trailer);

}  // namespace resizer
