#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "resizer/fat/directory_walk.h"

namespace resizer {

// The content of a fully read volume, cut into blocks that each fill one cluster of a destination:
// a part of a larger source cluster, or a group of smaller ones from one chain. Only what holds
// data makes blocks. They are numbered by the rank of the cluster they begin in, with gaps, and
// the root's come last.
class SourceBlocks {
 public:
  static constexpr uint64_t kNoBlock = UINT64_MAX;

  struct Extent {
    uint64_t sector;  // In the source volume.
    uint32_t count;
  };

  // What has to be read at once: one block of a file, or a whole directory.
  struct Parcel {
    enum class Kind { FileData, Directory, Root };

    bool IsContiguousFileData() const;

    Kind kind = Kind::FileData;
    std::vector<uint64_t> blocks;
    std::vector<Extent> extents;  // None for the root, which is in memory.
  };

  // `layout` and `content` must outlive this.
  SourceBlocks(const FatLayout& layout, const FatContent& content, const FatLayout& destination);

  // Above the number of every block.
  uint64_t Limit() const { return rootBlock_ + rootBlocks_; }
  // The root has blocks only on a FAT32 destination.
  uint64_t RootBlock() const { return rootBlocks_ != 0 ? rootBlock_ : kNoBlock; }
  // The block that begins where a used cluster does, or kNoBlock.
  uint64_t BlockAt(uint32_t cluster) const;
  // The next block of the same file or directory, or kNoBlock.
  uint64_t GetNextBlock(uint64_t block) const;

  // A bit for the first block of each parcel.
  const Bitmap& Parcels() const { return parcels_; }
  void Describe(uint64_t firstBlock, Parcel& parcel) const;

  // Calls visit(parcel) for each parcel of `wanted`: the root, then in disk order from the first
  // cluster in use at or after `firstCluster`, wrapping around.
  void ForEachParcel(Bitmap wanted, uint32_t firstCluster,
                     const std::function<void(const Parcel&)>& visit) const;

 private:
  void InitReverseFAT();
  void CutDirectory(uint32_t first, uint32_t liveSectors);
  void CutFile(uint32_t first);
  // The next block along the chain, whether or not it holds data.
  uint64_t Step(uint64_t block) const;

  const FatLayout& layout_;
  const FatContent& content_;
  const CompactFat& table_;
  const uint32_t blockSectors_;
  const uint32_t split_;  // Blocks in a source cluster.
  const uint32_t merge_;  // Source clusters in a block.
  const uint64_t rootBlock_;
  const uint32_t rootBlocks_;
  Bitmap blocks_;
  Bitmap parcels_;
  NumberArray leaders_;  // By rank: the rank at which the cluster's directory or group begins.
};

}  // namespace resizer
