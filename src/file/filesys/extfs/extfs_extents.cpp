// The location processor of inodes with an extent tree.

#include <algorithm>
#include <optional>

#include "file/filesys/extfs/extfs_extent_node.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

using AllocatedBlock = InodeLocationProcessor::AllocatedBlock;

constexpr uint32_t kMaxLevels = 16;
// Records hold the logical block in 32 bits.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 32;

ExtentNode ReadChild(const ExtentNode& parent, uint32_t index, InodeIndirectsCache& cache) {
  RequireSound(parent.Level() + 1 < kMaxLevels);
  ExtentNode child(cache.GetIndirect(parent.ChildAt(index), parent.Level()), parent.Level() + 1);
  // Depth must fall at each step, so a descent ends even if a damaged tree points back to itself.
  RequireSound(child.Depth() < parent.Depth());
  return child;
}

// What remains of an extent without the logical blocks [first, end): up to two parts.
std::vector<Extent> Exclude(const Extent& extent, uint64_t first, uint64_t end) {
  // Cutting blocks 12 to 14 out of 10 to 19 gives 10 to 11 and 15 to 19, in that order; a side
  // with nothing left is dropped.
  std::vector<Extent> parts = {extent.Within(0, first), extent.Within(end, UINT64_MAX)};
  std::erase_if(parts, [](const Extent& part) { return part.length == 0; });
  return parts;
}

// The mapping of one logical block. A failure leaves a valid tree, though perhaps a larger one.
class Insertion {
 public:
  Insertion(ExtfsDriver& driver, InodeIndirectsCache& cache, uint64_t logical, bool unwritten,
            uint64_t& newBlocks)
      : driver_(driver), cache_(cache), wanted_{logical, 0, 1, unwritten}, newBlocks_(newBlocks) {}

  uint64_t Run(const ExtentNode& root) {
    // A failed attempt means that no node on the path had room, the root included. GrowTree then
    // leaves the root with a single entry, which gives the split below it a place for the new
    // sibling.
    if (!TryInsert(root)) {
      GrowTree(root);
      SplitTreeAndAllocate(root);
    }
    // The data block is kept only once the tree refers to it. It stays unset when the block was
    // already mapped and only its state was in question.
    if (data_) {
      Keep(*data_);
    }
    return wanted_.physical;
  }

 private:
  // False, with nothing changed, when every node from this one down to the leaf lacks room.
  bool TryInsert(const ExtentNode& node) {
    if (node.IsLeaf()) {
      return TryInsertInLeaf(node);
    }
    // Failure travels up from the leaf until a node with room is met, so the split starts at the
    // lowest such node and leaves those above it alone, except perhaps for their first key.
    if (TryInsert(ReadChild(node, node.Choose(wanted_.logical), cache_))) {
      LowerFirstKey(node);
    } else if (node.Room() != 0) {
      SplitTreeAndAllocate(node);
    } else {
      return false;
    }
    return true;
  }

  bool TryInsertInLeaf(const ExtentNode& leaf) {
    const uint32_t index = leaf.Choose(wanted_.logical);
    // Choose answers 0 for an empty leaf, hence the test against Count().
    if (index < leaf.Count() && leaf.ExtentAt(index).Contains(wanted_.logical)) {
      return TryChangeState(leaf, index);
    }
    // A retry after a split reuses the block of the first attempt. Its number must be known before
    // TryExtend, which compares physical positions.
    if (!data_) {
      wanted_.physical = data_.emplace(driver_).Number();
    }
    // No extent here contains the block, so this is both the place for a new entry and the index
    // of the following neighbour. A block that closes a gap joins just one neighbour; the two
    // extents are not merged.
    const uint32_t next = leaf.LowerBound(wanted_.logical);
    if ((next != 0 && TryExtend(leaf, next - 1)) ||
        (next < leaf.Count() && TryExtend(leaf, next))) {
      return true;
    }
    if (leaf.Room() == 0) {
      return false;
    }
    leaf.ReplaceExtents(next, 0, {&wanted_, 1});
    return true;
  }

  bool TryChangeState(const ExtentNode& leaf, uint32_t index) {
    const Extent extent = leaf.ExtentAt(index);
    wanted_.physical = extent.PhysicalOf(wanted_.logical);
    // A mapped block never needs a new data block, so one allocated by an earlier attempt would
    // mean that the tree contradicts itself.
    RequireSound(wanted_.physical != 0 && !data_);
    if (extent.unwritten == wanted_.unwritten) {
      return true;
    }
    std::vector<Extent> parts = Exclude(extent, wanted_.logical, wanted_.End());
    // One entry becomes parts.size() + 1, and the old slot is reused. Writing block 15 of an
    // unwritten extent 10 to 19 gives 10 to 14, 15 and 16 to 19, which takes two free slots.
    if (leaf.Room() < parts.size()) {
      return false;
    }
    // The block goes behind the left part if there is one, or else to the front, which keeps the
    // entries sorted.
    parts.insert(parts.begin() + (extent.logical < wanted_.logical ? 1 : 0), wanted_);
    leaf.ReplaceExtents(index, 1, parts);
    return true;
  }

  bool TryExtend(const ExtentNode& leaf, uint32_t index) {
    const Extent extent = leaf.ExtentAt(index);
    // Ordering the pair lets one test serve both directions: the block may follow the extent or
    // precede it. Both must touch logically and physically.
    const auto& [low, high] = std::minmax(
        extent, wanted_, [](const Extent& a, const Extent& b) { return a.logical < b.logical; });
    if (extent.unwritten != wanted_.unwritten || extent.length >= extent.MaxLength() ||
        low.End() != high.logical || low.physical + low.length != high.physical) {
      return false;
    }
    const Extent joined{low.logical, low.physical, extent.length + 1, extent.unwritten};
    leaf.ReplaceExtents(index, 1, {&joined, 1});
    return true;
  }

  // A key must not lie above the first block of its child.
  void LowerFirstKey(const ExtentNode& node) {
    // Only the first key can be too high, because Choose falls back to entry 0 just for blocks
    // below all keys. With keys 100 and 200, mapping block 50 goes through entry 0 and lowers its
    // key to 50.
    if (node.Key(0) > wanted_.logical) {
      node.SetKey(0, wanted_.logical);
    }
  }

  // Moves the root's entries into a new node below it.
  void GrowTree(const ExtentNode& root) {
    // Checked before anything is allocated or moved; the greatest depth that growth can reach is
    // 15.
    if (root.Depth() + 1U >= kMaxLevels) {
      throw MakeError(FileError::DiskFull);
    }
    RequireSound(root.Count() != 0);
    AllocatedBlock block(driver_);
    const ExtentNode child = NewNode(block, 1);
    // The child takes over the root's depth as well as its entries. The emptied root then has room
    // for the one reference to the child, and its depth is raised last.
    root.MoveEntries(0, child);
    root.InsertChild(0, child.Key(0), block.Number());
    root.SetDepth(child.Depth() + 1);
    Keep(block);
  }

  // Halves every node on the way from `node`, which has room, down to the leaf.
  void SplitTreeAndAllocate(const ExtentNode& node) {
    RequireSound(node.Room() != 0);
    if (node.IsLeaf()) {
      RequireSound(TryInsertInLeaf(node));
      return;
    }
    const uint32_t index = node.Choose(wanted_.logical);
    const ExtentNode lower = ReadChild(node, index, cache_);
    // The new node becomes a sibling of the lower one, so both must lie exactly one step below.
    // With at least two entries, neither half ends up empty.
    RequireSound(lower.Depth() + 1 == node.Depth() && lower.Count() >= 2);
    AllocatedBlock block(driver_);
    const ExtentNode upper = NewNode(block, lower.Level());
    // The lower node keeps the odd entry: of 5, it keeps 3 and the new node gets 2.
    lower.MoveEntries(lower.Count() - lower.Count() / 2, upper);
    node.InsertChild(index + 1, upper.Key(0), block.Number());
    Keep(block);

    // The halved node has room, which meets this method's own precondition on the next step down.
    SplitTreeAndAllocate(wanted_.logical < upper.Key(0) ? lower : upper);
    LowerFirstKey(node);
  }

  static ExtentNode NewNode(const AllocatedBlock& block, uint32_t level) {
    // Format writes only the header and expects zeros behind it.
    const Buffer buffer = block.Zero();
    ExtentNode::Format(buffer.MutableView());
    return {buffer, level};
  }

  void Keep(AllocatedBlock& block) {
    block.Keep();
    ++newBlocks_;
  }

  ExtfsDriver& driver_;
  InodeIndirectsCache& cache_;
  Extent wanted_;
  uint64_t& newBlocks_;
  std::optional<AllocatedBlock> data_;  // Survives an attempt that finds no room.
};

// The unmapping of the logical blocks [first, end).
struct Removal {
  void Run(const ExtentNode& node) {
    // Starts at the entry that may straddle `first`. The index advances by what now stands in
    // place of the entry: 0 after an erasure, so the successor that moved into the slot is visited
    // next, and 2 after an extent was cut in the middle.
    for (uint32_t index = node.Choose(first); index < node.Count() && node.Key(index) < end;) {
      index += node.IsLeaf() ? CutExtent(node, index) : CutChild(node, index);
    }
    // An index node without entries would fail ValidateHeader, so an emptied one becomes an empty
    // leaf.
    if (node.Count() == 0 && !node.IsLeaf()) {
      node.SetDepth(0);
    }
  }

  // These two answer the number of entries that now stand in the place of the one at `index`.
  uint32_t CutChild(const ExtentNode& node, uint32_t index) {
    const ExtentNode child = ReadChild(node, index, cache);
    Run(child);
    if (child.Count() != 0) {
      return 1;
    }
    // The child's block number must be read before Erase removes the entry that holds it.
    freed.Append(node.ChildAt(index), 1);
    node.Erase(index);
    return 0;
  }

  uint32_t CutExtent(const ExtentNode& leaf, uint32_t index) {
    const Extent extent = leaf.ExtentAt(index);
    const Extent inside = extent.Within(first, end);
    if (inside.length == 0) {
      return 1;
    }
    const std::vector<Extent> parts = Exclude(extent, first, end);
    if (parts.size() > leaf.Room() + 1) {
      // Freeing never allocates: without room for the second part, the blocks stay as zeros.
      driver.ZeroBlocks(inside.physical, inside.length);
      return 1;
    }
    freed.Append(inside.physical, inside.length);
    leaf.ReplaceExtents(index, 1, parts);
    return parts.size();
  }

  ExtfsDriver& driver;
  InodeIndirectsCache& cache;
  const uint64_t first;
  const uint64_t end;
  // Collects data and node blocks during the walk; Free hands them over only after the tree has
  // stopped referring to them.
  ExtentCollection freed = {};
};

}  // namespace

uint64_t ExtentsLocationProcessor::GetMaxBlockCount() const {
  return kMaxBlocks;
}

uint32_t ExtentsLocationProcessor::GetLevelCount() const {
  return kMaxLevels;
}

void ExtentsLocationProcessor::InitializeMap(MapArea& map) const {
  map = {};
  ExtentNode::Format(map);
}

uint64_t ExtentsLocationProcessor::GetFirstBlock(MapArea& map) const {
  const ExtentNode root(map);
  if (root.Count() == 0) {
    return 0;
  }
  // With a deeper tree this is the block of the first child node, not one of file data.
  return root.IsLeaf() ? root.ExtentAt(0).physical : root.ChildAt(0);
}

BlockRun ExtentsLocationProcessor::Lookup(MapArea& map, uint64_t logical,
                                          InodeIndirectsCache& cache) const {
  // Each level can bring the end of the hole closer. If a leaf's last extent ends at block 40 and
  // the next key in its parent is 100, a lookup of block 50 reports a hole of 50 blocks.
  uint64_t holeEnd = kMaxBlocks;
  for (ExtentNode node(map);;) {
    const uint32_t following = node.LowerBound(logical + 1);
    if (following < node.Count()) {
      holeEnd = std::min(holeEnd, node.Key(following));
    }
    if (!node.IsLeaf()) {
      node = ReadChild(node, node.Choose(logical), cache);
      continue;
    }
    // Without an entry at or before the block, the empty extent contains nothing and the lookup
    // ends as a hole.
    const Extent extent = following != 0 ? node.ExtentAt(following - 1) : Extent{};
    if (!extent.Contains(logical)) {
      return {kNoBlock, holeEnd - logical};
    }
    // Just this block is reported as a hole, since the extent's next block would have physical
    // number 1.
    if (extent.PhysicalOf(logical) == 0) {
      return {kNoBlock, 1};
    }
    return {extent.PhysicalOf(logical), extent.End() - logical, extent.unwritten};
  }
}

uint64_t ExtentsLocationProcessor::Allocate(MapArea& map, uint64_t logical, uint64_t& newBlocks,
                                            bool unwritten, InodeIndirectsCache& cache) const {
  return Insertion(driver_, cache, logical, unwritten, newBlocks).Run(ExtentNode(map));
}

uint64_t ExtentsLocationProcessor::Free(MapArea& map, uint64_t first, uint64_t count,
                                        InodeIndirectsCache& cache) const {
  Removal removal{driver_, cache, first, first + count};
  if (count != 0) {
    removal.Run(ExtentNode(map));
  }
  return FreeBlocks(removal.freed, cache);
}

}  // namespace extfs
