// What the two kinds of stored partition, sequential and tree-type, have in common.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "fdisk/ver2/simple_disk.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/undedup.h"
#include "resizer/library/cancel.h"

namespace resizer {

// A stored partition as a read-only disk. Sectors that were not stored read as zeros. A stream
// borrows the archive and does not lock it.
class ImageStream : public Fdisk::SimpleDisk {
 public:
  // Adds the parts of the archive that hold the stream's chunks.
  virtual void GetRegions(RegionSet& regions) = 0;
  // A key by which to sort reads so that they go through the archive in order.
  virtual uint64_t GetPhysicalLocation(uint64_t sector) = 0;
  // Tells the archive that these sectors are about to be read. Returns after how many of them to
  // advise again, or 0 when advice is of no use.
  virtual uint64_t AdviseSequential(uint64_t sector, uint64_t count) = 0;

 protected:
  // CorruptImage unless the partition has sectors and its size in bytes fits in 63 bits.
  void SetSize(const ChunkGeometry& geometry, uint64_t sectorCount);
  // The buffer of a read request; throws unless its sectors lie in the stream.
  ByteSpan CheckRead(uint64_t firstSector, void* buffer, uint32_t count) const;
};

// Receives the chunks of a partition. `blockCount` blocks of a chunk belong to the partition.
class CopyTarget {
 public:
  virtual ~CopyTarget() = default;

  // The chunk as stored.
  virtual void ProcessChunk(uint64_t firstBlock, uint32_t blockCount, ConstByteSpan chunk) = 0;
  // The bitmap, then the plain data of the used blocks.
  virtual void ProcessUncompressedChunk(uint64_t firstBlock, uint32_t blockCount,
                                        ConstByteSpan chunk) = 0;
};

// The one chunk that a stream keeps in plain form. After a failure it is unusable until the next
// call that fills it.
class DecodedChunk {
 public:
  // Deduplicated data without a source is DedupInvalid.
  DecodedChunk(const ChunkGeometry& geometry, DedupSource* source);

  void Decode(ConstByteSpan stored);
  // Takes a whole chunk of `size` bytes from the deduplication store.
  void Fetch(const BlockDigest& digest, uint32_t size);
  void MakeEmpty();

  // Copies the bytes from `offset` in the chunk on, with zeros for unused blocks.
  void Read(uint64_t offset, ByteSpan output) const;

 private:
  ByteSpan Reserve(uint64_t size);

  const ChunkGeometry geometry_;
  DedupSource* const source_;
  const std::unique_ptr<Compressor> decompressor_;
  Bytes bytes_;  // The bitmap, then the used blocks.
};

// Reads chunks that are sorted by offset with few large reads, announcing each stretch to the
// archive first. The chunks of one read reach `deliver` in the order of their positions. Chunks
// may be identical; any other overlap is CorruptImage.
void ReadSortedChunks(std::span<const ChunkEntry> chunks, ri_file& archive,
                      const CancelFlag* cancel,
                      const std::function<void(const ChunkEntry&, ConstByteSpan)>& deliver);

}  // namespace resizer
