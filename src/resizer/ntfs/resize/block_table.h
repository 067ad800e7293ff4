// What goes into each cluster when the cluster grows. A stream is cut at multiples of the new size,
// so one new cluster may gather source clusters, here the blocks, from anywhere on the volume.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>

#include "resizer/library/number_array.h"
#include "resizer/ntfs/resize/block_map.h"

namespace resizer::ntfs {

class File;

// Names a piece of an attribute.
struct PieceKey {
  uint64_t holder = 0;
  uint16_t attributeId = 0;

  auto operator<=>(const PieceKey&) const = default;
};

// The rows of this table are the destination's data clusters, stream by stream. It says nothing of
// where they will lie.
class SourceBlockTable {
 public:
  // Reads the files among `records`. Throws FullCopyingRequired for compressed data that cannot be
  // cut at the new size.
  SourceBlockTable(const SourceLayout& source, const TargetLayout& target, const Bitmap& records);

  uint64_t Rows() const { return size_ / ratio_; }
  // kNoBlock in a hole or after the end of the stream. Every row has a block.
  uint64_t Block(uint64_t row, uint32_t slot) const { return blocks_.Get(row * ratio_ + slot) - 1; }
  uint64_t FirstBlock(uint64_t row) const;

  // NTFS takes a compression unit for compressed only if it has a hole. One that would fill whole
  // clusters has to be stored expanded.
  bool NeedsDecompression(uint64_t row) const { return UnitCode(row) != kCopy; }
  // Whether the row has to be read together with the one before, as part of the same such unit.
  bool ContinuesUnit(uint64_t row) const { return UnitCode(row) == kContinuation; }
  // Expands the units that begin in the row. `data` begins with it and has the rows that continue
  // it.
  void Decompress(uint64_t row, ByteSpan data) const;

  // What a piece cannot know from its own runs: the clusters of a whole compressed or sparse
  // attribute, and the first block of a last cluster in which only a later piece has data.
  std::optional<uint64_t> ClustersOfAttribute(PieceKey firstPiece) const;
  std::optional<uint64_t> BlockOfSharedCluster(PieceKey piece) const;

 private:
  class StreamFiller;

  // Any other code is kContinuation plus the binary logarithm of the unit's blocks.
  static constexpr uint64_t kCopy = 0;
  static constexpr uint64_t kContinuation = 1;
  static constexpr uint64_t kMaxUnitCode = kContinuation + 7;

  void AddFile(File& file, Bitmap& referenced);
  void Append(uint64_t block);
  uint64_t UnitCode(uint64_t row) const {
    return row < unitCodes_.Size() ? unitCodes_.Get(row) : kCopy;
  }
  void SetUnitCode(uint64_t row, uint64_t code);
  // Whether the `unit` entries from `first` on hold data and end in a hole.
  bool IsCompressedUnit(uint64_t first, uint64_t unit) const;

  const SourceLayout source_;
  const uint32_t ratio_;
  NumberArray blocks_;  // One more than the block, so that 0 is kNoBlock.
  uint64_t size_ = 0;
  NumberArray unitCodes_;  // By row. Empty until a unit needs one.
  std::map<PieceKey, uint64_t> attributeClusters_;
  std::map<PieceKey, uint64_t> sharedClusters_;
};

}  // namespace resizer::ntfs
