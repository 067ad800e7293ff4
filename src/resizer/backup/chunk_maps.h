// Sequential chunk maps, which say where the chunks of a hard disk, an extra file or a partition
// lie. Each is one blob: a byte n, a record store of n bytes, and the compressed entry table.
// Load throws CorruptImage for a map whose numbers are not safe to compute with or whose chunks do
// not lie inside the archive. Encode gives the blob that Load reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "file/file.h"
#include "resizer/backup/image_format.h"
#include "resizer/compress/compressor.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/record_store.h"

namespace resizer {

// Readers hold whole chunks in memory, so a map that claims larger ones is taken as damaged.
inline constexpr uint64_t kMaxChunkBytes = uint64_t{256} << 20;

// The offset of a chunk that the deduplication store holds in place of the archive.
inline constexpr uint64_t kDeduplicatedChunkOffset = 0xFFFFFF4445445550;

enum class DedupMode : uint32_t {
  None = 0,
  Blocks = 1,  // Chunks may hold digests in place of 4096-byte blocks.
  Chunks = 2,  // Entries may stand for chunks in the deduplication store.
};

struct ChunkEntry {
  uint64_t offset = 0;
  uint32_t size = 0;      // As stored; for a deduplicated chunk, of its bitmap and plain blocks.
  uint64_t position = 0;  // The chunk's first sector (hard disk) or block (partition).

  bool IsDeduplicated() const { return offset == kDeduplicatedChunkOffset; }
  Region Location() const { return {offset, size}; }
  bool operator==(const ChunkEntry&) const = default;
};

// Precedes every sector in the chunks of a hard disk: the low half of the sector's number.
using SectorRecordHeader = le32;

struct DiskChunkMap {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerChunk = 0;  // At most.
  uint32_t compression = compression::kZipStored;
  std::vector<ChunkEntry> entries;

  static DiskChunkMap Load(ri_file& archive, Region location);
  Bytes Encode(Compressor& compressor) const;

  uint64_t RecordBytes() const { return sizeof(SectorRecordHeader) + uint64_t{sectorSize}; }
};

struct ExtraFileChunkMap {
  uint32_t chunkSize = 0;
  uint32_t compression = compression::kZipStored;
  std::vector<ChunkEntry> entries;

  static ExtraFileChunkMap Load(ri_file& archive, Region location);
  Bytes Encode(Compressor& compressor) const;
};

// How a partition is cut into blocks and chunks. A stored chunk is a bitmap of its used blocks,
// followed by those blocks, compressed.
struct ChunkGeometry {
  uint32_t sectorSize = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t blocksPerChunk = 0;
  uint32_t firstSectorOffset = 0;  // Block 0 starts this many sectors before the partition.
  uint32_t compression = compression::kZipStored;
  DedupMode dedupMode = DedupMode::None;

  // Throws CorruptImage unless the functions below give sizes from 1 to kMaxChunkBytes.
  void Validate() const;
  uint64_t BlockBytes() const { return uint64_t{sectorSize} * sectorsPerBlock; }
  uint64_t ChunkBytes() const { return BlockBytes() * blocksPerChunk; }
  uint64_t SectorsPerChunk() const { return uint64_t{sectorsPerBlock} * blocksPerChunk; }
  size_t BitmapBytes() const { return (size_t{blocksPerChunk} + 7) / 8; }
  // The plain size of the used blocks. A chunk shorter than its bitmap is CorruptImage.
  uint64_t DataBytes(ConstByteSpan chunk) const;
};

struct ChunkMapInfo : ChunkGeometry {
  std::vector<ChunkEntry> entries;  // In ascending order of position.

  // The chunk's span: a whole chunk's blocks, or fewer when the next chunk starts sooner.
  uint32_t ChunkBlockCount(size_t index) const;
  uint64_t ChunkEnd(size_t index) const { return entries[index].position + ChunkBlockCount(index); }
  // The first chunk whose span ends after `block`, or the number of chunks.
  size_t FindChunk(uint64_t block) const;
};

struct SequentialChunkMap : ChunkMapInfo {
  bool variableLayout = false;  // Chunks start anywhere, not at multiples of the chunk size.
  bool sectorBySector = false;
  // The entries state where their chunks begin; in the oldest maps, their order does.
  bool positioned = true;

  // Throws IsRandomAccessStream for a tree-type map.
  static SequentialChunkMap Load(ri_file& archive, Region location);
  Bytes Encode(Compressor& compressor) const;
};

// One digest for each chunk; a region of any other size is CorruptImage.
std::vector<BlockDigest> ReadChunkDigests(ri_file& archive, Region region, const ChunkMapInfo& map);
// Empty without the region. It may end inside the last chunk: the missing bits are clear.
Bitmap ReadBlockBitmap(ri_file& archive, Region region, const ChunkMapInfo& map);

// The layers of a blob, for those who rewrite a map in the form in which they found it.

// Stored bytes of an entry: offset and size, then as much of the position as fits.
enum class EntryWidth : uint32_t { NoPosition = 12, ShortPosition = 16, Full = 20 };

class MapBlob {
 public:
  MapBlob(ri_file& archive, Region location);
  MapBlob(const MapBlob&) = delete;
  MapBlob& operator=(const MapBlob&) = delete;

  StoreReader& Header() { return header_; }
  ConstByteSpan Payload() const;
  // Offsets are decoded. Positions stay as stored, and so do entries of size 0.
  std::vector<ChunkEntry> DecodeEntries(EntryWidth width, DedupMode dedupMode = DedupMode::None);

 private:
  const Bytes bytes_;
  StoreReader header_;
};

// The counterpart of MapBlob. The header needs the chunk count and the compression record.
Bytes EncodeMapBlob(const StoreBuilder& header, std::span<const ChunkEntry> entries,
                    EntryWidth width, Compressor& compressor);

}  // namespace resizer
