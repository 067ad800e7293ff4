// The location processor of inodes without extents.

#include <algorithm>
#include <optional>

#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

constexpr uint32_t kDirectBlocks = 12;
constexpr uint32_t kIndirectLevels = 3;

// Block numbers, of which 0 is a hole: an indirect block, the direct words of the map area, or one
// of its other words.
struct Table {
  uint64_t Size() const { return words.size() / sizeof(le32); }
  uint64_t End() const { return firstLogical + Size() * span; }
  uint64_t IndexOf(uint64_t logical) const { return (logical - firstLogical) / span; }
  uint64_t FirstLogicalOf(uint64_t index) const { return firstLogical + index * span; }
  bool NamesData() const { return span == 1; }
  uint64_t Get(uint64_t index) const { return words.Read<le32>(index * sizeof(le32)); }

  void Set(uint64_t index, uint32_t block) const {
    if (buffer) {
      buffer.Write(index * sizeof(le32), le32(block));
    } else {
      words.Write(index * sizeof(le32), le32(block));
    }
  }

  MutableByteView words;
  uint64_t firstLogical = 0;
  uint64_t span = 1;   // The logical blocks under one entry.
  uint32_t level = 0;  // Below the map area.
  Buffer buffer = {};  // Null in the map area.
};

class BlockMap {
 public:
  BlockMap(ExtfsDriver& driver, MapArea& map, InodeIndirectsCache& cache)
      : cache_(cache), map_(map), fanOut_(driver.BlockSize() / sizeof(le32)) {}

  // The part of the map area that leads through that many indirect blocks.
  Table Root(uint32_t indirections) const {
    Table table{map_.Sub(0, kDirectBlocks * sizeof(le32))};
    for (uint32_t word = kDirectBlocks; word < kDirectBlocks + indirections; ++word) {
      table = {map_.Sub(word * sizeof(le32), sizeof(le32)), table.End(), table.span * fanOut_};
    }
    return table;
  }

  Table Child(const Table& parent, uint64_t index) const {
    const Buffer buffer = cache_.GetIndirect(parent.Get(index), parent.level);
    return {buffer.MutableView(), parent.FirstLogicalOf(index), parent.span / fanOut_,
            parent.level + 1, buffer};
  }

  // The last table that exists on the way to a logical block.
  Table Descend(uint64_t logical) const {
    Table table = RootOf(logical);
    while (!table.NamesData() && table.Get(table.IndexOf(logical)) != 0) {
      table = Child(table, table.IndexOf(logical));
    }
    return table;
  }

  // An indirect block goes only when the range covers all that it could name.
  void Unmap(const Table& table, uint64_t first, uint64_t end, ExtentCollection& freed) const {
    for (uint64_t index = table.IndexOf(std::max(first, table.firstLogical));
         index < table.Size() && table.FirstLogicalOf(index) < end; ++index) {
      if (table.Get(index) == 0) {
        continue;
      }
      if (first <= table.FirstLogicalOf(index) && table.FirstLogicalOf(index + 1) <= end) {
        Collect(table, index, freed);
        table.Set(index, 0);
      } else {
        Unmap(Child(table, index), first, end, freed);
      }
    }
  }

 private:
  Table RootOf(uint64_t logical) const {
    for (uint32_t indirections = 0; indirections <= kIndirectLevels; ++indirections) {
      if (Table table = Root(indirections); logical < table.End()) {
        return table;
      }
    }
    throw MakeError(FileError::Seek);
  }

  void Collect(const Table& table, uint64_t index, ExtentCollection& freed) const {
    freed.Append(table.Get(index), 1);
    if (table.NamesData()) {
      return;
    }
    const Table child = Child(table, index);
    for (uint64_t below = 0; below < child.Size(); ++below) {
      if (child.Get(below) != 0) {
        Collect(child, below, freed);
      }
    }
  }

  InodeIndirectsCache& cache_;
  const MutableByteView map_;
  const uint64_t fanOut_;
};

}  // namespace

uint64_t LegacyLocationProcessor::GetMaxBlockCount() const {
  const uint64_t fanOut = driver_.BlockSize() / sizeof(le32);
  return kDirectBlocks + fanOut + fanOut * fanOut + fanOut * fanOut * fanOut;
}

uint32_t LegacyLocationProcessor::GetLevelCount() const {
  return kIndirectLevels;
}

uint64_t LegacyLocationProcessor::GetFirstBlock(MapArea& map) const {
  const Table words{map};
  for (uint64_t index = 0; index < words.Size(); ++index) {
    if (words.Get(index) != 0) {
      return words.Get(index);
    }
  }
  return 0;
}

BlockRun LegacyLocationProcessor::Lookup(MapArea& map, uint64_t logical,
                                         InodeIndirectsCache& cache) const {
  const Table table = BlockMap(driver_, map, cache).Descend(logical);
  const uint64_t index = table.IndexOf(logical);
  const uint64_t block = table.Get(index);
  uint64_t end = index + 1;
  while (end < table.Size() && table.Get(end) == (block == 0 ? 0 : block + (end - index))) {
    ++end;
  }
  return {block == 0 ? kNoBlock : block, table.FirstLogicalOf(end) - logical};
}

uint64_t LegacyLocationProcessor::Allocate(MapArea& map, uint64_t logical, uint64_t& newBlocks,
                                           bool unwritten, InodeIndirectsCache& cache) const {
  if (unwritten) {
    throw MakeError(FileError::NotSupported);
  }
  const BlockMap blockMap(driver_, map, cache);
  Table table = blockMap.Descend(logical);
  if (const uint64_t mapped = table.Get(table.IndexOf(logical)); mapped != 0) {
    return mapped;
  }

  // Nothing is linked until every missing block is at hand.
  std::optional<AllocatedBlock> blocks[kIndirectLevels + 1];
  std::optional<AllocatedBlock>* next = blocks;
  for (uint64_t span = table.span; span != 0; span /= driver_.BlockSize() / sizeof(le32)) {
    const AllocatedBlock& block = next++->emplace(driver_);
    if (block.Number() > UINT32_MAX) {
      throw MakeError(FileError::DiskFull);
    }
    if (span != 1) {
      block.Zero();
    }
  }
  for (next = blocks;; ++next) {
    AllocatedBlock& block = **next;
    table.Set(table.IndexOf(logical), block.Number());
    block.Keep();
    ++newBlocks;
    if (table.NamesData()) {
      return block.Number();
    }
    table = blockMap.Child(table, table.IndexOf(logical));
  }
}

uint64_t LegacyLocationProcessor::Free(MapArea& map, uint64_t first, uint64_t count,
                                       InodeIndirectsCache& cache) const {
  const BlockMap blockMap(driver_, map, cache);
  ExtentCollection freed;
  for (uint32_t indirections = 0; indirections <= kIndirectLevels && count != 0; ++indirections) {
    blockMap.Unmap(blockMap.Root(indirections), first, first + count, freed);
  }
  return FreeBlocks(freed, cache);
}

}  // namespace extfs
