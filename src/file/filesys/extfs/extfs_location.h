// How an inode maps its logical blocks to blocks of the volume: by extent tree or by block map.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "file/filesys/extfs/extfs_supp.h"
#include "file/filesys/extfs/layout.h"

namespace extfs {

class ExtfsDriver;

inline constexpr uint64_t kNoBlock = UINT64_MAX;

// Consecutive logical blocks that are all unmapped, or consecutive on the volume too.
struct BlockRun {
  // Whether the blocks read as anything but zeros.
  bool HasData() const { return physical != kNoBlock && !unwritten; }

  uint64_t physical = kNoBlock;
  uint64_t count = 0;
  bool unwritten = false;
};

// Disjoint ranges of blocks. A block that is added twice is FileError::Corrupted.
class ExtentCollection {
 public:
  void Append(uint64_t first, uint64_t count);

  // From the first block of each range to its length.
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }
  uint64_t TotalLength() const { return total_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;
  uint64_t total_ = 0;
};

// Holds the block of an inode's tree that was read last at each level.
class InodeIndirectsCache {
 public:
  InodeIndirectsCache(ExtfsDriver& driver, uint32_t levelCount)
      : driver_(&driver), levelCount_(levelCount) {}

  Buffer GetIndirect(uint64_t block, uint32_t level);
  void Invalidate(uint64_t first, uint64_t count);

 private:
  struct Entry {
    uint64_t block = kNoBlock;
    Buffer buffer;
  };

  ExtfsDriver* driver_;
  uint32_t levelCount_;
  std::vector<Entry> levels_;
};

// Keeps no state of any inode. The caller of a change marks the inode that holds `map` dirty.
class InodeLocationProcessor {
 public:
  class AllocatedBlock;

  explicit InodeLocationProcessor(ExtfsDriver& driver) : driver_(driver) {}
  virtual ~InodeLocationProcessor() = default;

  virtual uint64_t GetMaxBlockCount() const = 0;
  virtual uint32_t GetLevelCount() const = 0;
  virtual void InitializeMap(MapArea& map) const = 0;

  // The first block that the map area names, be it data or not; 0 for none.
  virtual uint64_t GetFirstBlock(MapArea& map) const = 0;

  // The run that starts at `logical`. It has at least one block, and need not be the longest.
  virtual BlockRun Lookup(MapArea& map, uint64_t logical, InodeIndirectsCache& cache) const = 0;

  // Maps one block unless it is mapped, and answers where it is. Its content is not initialised.
  // `newBlocks` grows with every block that the inode gains, also when the call then throws.
  virtual uint64_t Allocate(MapArea& map, uint64_t logical, uint64_t& newBlocks, bool unwritten,
                            InodeIndirectsCache& cache) const = 0;

  // Unmaps a range and answers the number of blocks freed, those of the tree included.
  virtual uint64_t Free(MapArea& map, uint64_t first, uint64_t count,
                        InodeIndirectsCache& cache) const = 0;

 protected:
  uint64_t FreeBlocks(const ExtentCollection& blocks, InodeIndirectsCache& cache) const;

  ExtfsDriver& driver_;
};

// A block from the allocator, which goes back there unless it is kept.
class InodeLocationProcessor::AllocatedBlock {
 public:
  explicit AllocatedBlock(ExtfsDriver& driver);
  AllocatedBlock(const AllocatedBlock&) = delete;
  AllocatedBlock& operator=(const AllocatedBlock&) = delete;
  ~AllocatedBlock();

  uint64_t Number() const { return block_; }
  Buffer Zero() const;
  void Keep() { kept_ = true; }

 private:
  ExtfsDriver& driver_;
  const uint64_t block_;
  bool kept_ = false;
};

// Twelve direct blocks, then a single, a double and a triple indirect one.
class LegacyLocationProcessor final : public InodeLocationProcessor {
 public:
  using InodeLocationProcessor::InodeLocationProcessor;

  uint64_t GetMaxBlockCount() const override;
  uint32_t GetLevelCount() const override;
  void InitializeMap(MapArea& map) const override { map = {}; }
  uint64_t GetFirstBlock(MapArea& map) const override;
  BlockRun Lookup(MapArea& map, uint64_t logical, InodeIndirectsCache& cache) const override;
  uint64_t Allocate(MapArea& map, uint64_t logical, uint64_t& newBlocks, bool unwritten,
                    InodeIndirectsCache& cache) const override;
  uint64_t Free(MapArea& map, uint64_t first, uint64_t count,
                InodeIndirectsCache& cache) const override;
};

class ExtentsLocationProcessor final : public InodeLocationProcessor {
 public:
  using InodeLocationProcessor::InodeLocationProcessor;

  uint64_t GetMaxBlockCount() const override;
  uint32_t GetLevelCount() const override;
  void InitializeMap(MapArea& map) const override;
  uint64_t GetFirstBlock(MapArea& map) const override;
  BlockRun Lookup(MapArea& map, uint64_t logical, InodeIndirectsCache& cache) const override;
  uint64_t Allocate(MapArea& map, uint64_t logical, uint64_t& newBlocks, bool unwritten,
                    InodeIndirectsCache& cache) const override;
  uint64_t Free(MapArea& map, uint64_t first, uint64_t count,
                InodeIndirectsCache& cache) const override;
};

}  // namespace extfs
