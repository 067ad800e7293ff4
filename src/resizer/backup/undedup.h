// Chunks of a partition with block deduplication. Decompressed, such a chunk is a bitmap with one
// bit for each 4096 bytes of data and then, block by block, a digest where the bit is set and the
// block itself where it is clear.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "resizer/backup/chunk_maps.h"

namespace resizer {

inline constexpr uint32_t kDedupBlockSize = 4096;

// One deduplicated block, or one whole chunk: its bitmap and plain blocks.
struct BlockReference {
  BlockDigest digest{};
  uint8_t* destination = nullptr;
  uint32_t size = 0;
};

// The store, outside the archive, that holds deduplicated data. A restore calls it from several
// threads at once. Both functions throw when the store lacks a digest.
class DedupSource {
 public:
  virtual ~DedupSource() = default;

  virtual void FetchBlocks(std::span<const BlockReference> blocks) = 0;
  // Ignores the destinations.
  virtual void VerifyBlocks(std::span<const BlockReference> blocks) = 0;
};

// Decompresses a block-deduplicated chunk's data, puts the blocks it holds in their places in
// `plain`, and returns the places that remain to be filled.
std::vector<BlockReference> PlaceStoredBlocks(ByteSpan plain, ConstByteSpan compressed,
                                              Compressor& decompressor);

// Fills all of `plain` from what follows a stored chunk's bitmap; data of another size is
// CorruptImage. Only DedupMode::Blocks uses the source.
void Undedup(ByteSpan plain, ConstByteSpan compressed, Compressor& decompressor, DedupMode mode,
             DedupSource* source);

}  // namespace resizer
