#include "resizer/ntfs/index_rebuild.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <queue>
#include <vector>

namespace resizer::ntfs {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

// Where an entry of the old tree is. The entries themselves stay on the disk.
struct Item {
  uint64_t nodeVcn = kRootVcn;
  uint64_t childVcn = kNone;
  uint16_t size = 0;  // Without a child's VCN; 0 unless the entry is kept.
  uint16_t position = 0;
  bool last = false;
};

class DeleteFromIndexTraverser final : public IndexTraverser {
 public:
  explicit DeleteFromIndexTraverser(const EntryPredicate& keep) : keep_(keep) {}

  void ProcessRecord(uint64_t vcn, const IndexEntry& entry) override {
    Item item{.nodeVcn = vcn, .position = position_, .last = entry.IsLast()};
    if (entry.HasChild()) {
      item.childVcn = entry.ChildVcn();
      Require(item.childVcn != kNone, ThrowCorruptIndex);
    }
    if (!item.last && keep_(entry))
      item.size = static_cast<uint16_t>(entry.SizeWithoutChild());
    deletedAny_ |= !item.last && item.size == 0;
    position_ = item.last ? 0 : static_cast<uint16_t>(position_ + 1);
    items_.push_back(item);
  }

  bool DeletedAny() const { return deletedAny_; }
  size_t ItemCount() const { return items_.size(); }

  // The kept entries. The blocks must form one tree below the root.
  std::vector<Item> InKeyOrder() const {
    const auto blocks =
        std::ranges::find_if(items_, [](const Item& item) { return item.last; }) + 1;
    std::vector<Item> ordered;
    Bitmap met(items_.size());
    std::vector<size_t> parents;
    size_t at = 0;
    for (bool cameUp = false;;) {
      const Item& item = items_[at];
      if (!cameUp) {
        Require(!met.Test(at), ThrowCorruptIndex);
        met.Set(at);
        if (item.childVcn != kNone) {
          const auto child =
              std::ranges::lower_bound(blocks, items_.end(), item.childVcn, {}, &Item::nodeVcn);
          Require(child != items_.end() && child->nodeVcn == item.childVcn, ThrowCorruptIndex);
          parents.push_back(at);
          at = static_cast<size_t>(child - items_.begin());
          continue;
        }
      }
      if (item.size != 0)
        ordered.push_back(item);
      cameUp = item.last;
      if (!item.last) {
        ++at;
      } else if (parents.empty()) {
        break;
      } else {
        at = parents.back();
        parents.pop_back();
      }
    }
    Require(met.Count() == items_.size(), ThrowCorruptIndex);
    return ordered;
  }

 private:
  const EntryPredicate& keep_;
  std::vector<Item> items_;  // The root's, then those of the blocks by VCN.
  uint16_t position_ = 0;
  bool deletedAny_ = false;
};

// A node of the new tree. Its children, one more than its entries, have consecutive numbers.
struct Node {
  std::vector<Item> entries;
  std::optional<size_t> firstChild;
};

// Blocks are numbered level by level from below the root, which is the order they are written in.
struct Tree {
  Node root;
  std::vector<Node> blocks;
};

// The bytes that the entries of one level take in a node.
class LevelSizes {
 public:
  LevelSizes(const std::vector<Item>& entries, bool leaves)
      : childSize_(leaves ? 0 : sizeof(le64)), sums_{0} {
    for (const Item& entry : entries)
      sums_.push_back(sums_.back() + entry.size + childSize_);
  }

  // Of a node with the entries [begin, end) and a last entry.
  uint64_t Node(size_t begin, size_t end) const {
    return sums_[end] - sums_[begin] + sizeof(IndexEntryHeader) + childSize_;
  }

 private:
  size_t childSize_;
  std::vector<uint64_t> sums_;
};

// The entries to move up a level, ascending: as few as possible, and among those the smallest.
std::vector<size_t> ChooseSeparators(const std::vector<Item>& entries, const LevelSizes& sizes,
                                     uint64_t capacity) {
  constexpr uint64_t kCostOfNode = uint64_t{1} << 32;
  struct Layout {
    uint64_t cost = kNone;
    uint64_t lastSeparator = kNone;
  };
  std::vector<Layout> best(entries.size() + 1);  // For each count of leading entries.
  for (size_t end = 0; end <= entries.size(); ++end) {
    if (sizes.Node(0, end) <= capacity) {
      best[end].cost = 0;
      continue;
    }
    // Neither the first entry nor the last can separate: a node would be left empty.
    for (size_t begin = end - 1; begin >= 2 && sizes.Node(begin, end) <= capacity; --begin) {
      const size_t separator = begin - 1;
      if (best[separator].cost == kNone)
        continue;
      const uint64_t cost = best[separator].cost + kCostOfNode + entries[separator].size;
      if (cost < best[end].cost)
        best[end] = {cost, separator};
    }
  }
  Ensure(best.back().cost != kNone, "index increased in size");

  std::vector<size_t> separators;
  for (uint64_t at = best.back().lastSeparator; at != kNone; at = best[at].lastSeparator) {
    separators.push_back(at);
  }
  std::ranges::reverse(separators);
  return separators;
}

// `rootCapacity` is the room for the root's entries.
Tree Pack(std::vector<Item> entries, uint32_t blockSize, uint64_t rootCapacity) {
  const uint64_t capacity = blockSize - sizeof(IndexBlockHeader) - FirstEntryOffset(blockSize);
  std::vector<std::vector<Node>> levels;  // From the leaves up.
  for (;;) {
    const LevelSizes sizes(entries, levels.empty());
    if (sizes.Node(0, entries.size()) <= std::min(capacity, rootCapacity))
      break;
    Ensure(!entries.empty(), "index increased in size");

    std::vector<Node>& nodes = levels.emplace_back(1);
    std::vector<Item> above;
    const std::vector<size_t> separators = ChooseSeparators(entries, sizes, capacity);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (above.size() < separators.size() && separators[above.size()] == i) {
        above.push_back(entries[i]);
        nodes.emplace_back();
      } else {
        nodes.back().entries.push_back(entries[i]);
      }
    }
    entries = std::move(above);
  }

  Tree tree{.root = {std::move(entries), std::nullopt}, .blocks = {}};
  if (!levels.empty())
    tree.root.firstChild = 0;
  for (size_t level = levels.size(); level-- > 0;) {
    size_t nextChild = tree.blocks.size() + levels[level].size();
    for (Node& node : levels[level]) {
      if (level != 0)
        node.firstChild = nextChild;
      nextChild += node.entries.size() + 1;
      tree.blocks.push_back(std::move(node));
    }
  }
  return tree;
}

// Which old block each new one replaces. New block i is written once block i + lag is built; by
// then nothing is left to copy from the block that it overwrites.
struct WritePlan {
  std::vector<uint64_t> targets;
  size_t lag = 0;
};

WritePlan PlanWrites(const Tree& tree, uint64_t blockCount, uint32_t unit) {
  Ensure(tree.blocks.size() <= blockCount, "index buffers exceed index allocation size");
  std::vector<size_t> lastReader(blockCount);
  for (size_t i = 0; i < tree.blocks.size(); ++i) {
    for (const Item& item : tree.blocks[i].entries) {
      if (item.nodeVcn == kRootVcn)
        continue;
      Ensure(item.nodeVcn / unit < blockCount, "index buffer vcn out of range");
      lastReader[item.nodeVcn / unit] = i;
    }
  }
  std::vector<uint64_t> byRelease(blockCount);
  std::iota(byRelease.begin(), byRelease.end(), 0);
  std::ranges::sort(byRelease, {}, [&](uint64_t block) { return lastReader[block]; });

  WritePlan plan;
  for (size_t i = 0; i < tree.blocks.size(); ++i) {
    plan.lag = std::max(plan.lag + i, lastReader[byRelease[i]]) - i;
  }
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> released;
  auto next = byRelease.begin();
  for (size_t i = 0; i < tree.blocks.size(); ++i) {
    for (; next != byRelease.end() && lastReader[*next] <= plan.lag + i; ++next) {
      released.push(*next);
    }
    Ensure(!released.empty(), "failed to allocate index buffer");
    plan.targets.push_back(released.top());
    released.pop();
  }
  return plan;
}

class IndexWriter {
 public:
  // `oldRoot` is a copy of the root attribute; `allocation` is null for a small index.
  IndexWriter(const Volume& volume, Bytes oldRoot, const IndexAllocation* allocation,
              const WritePlan& plan)
      : volume_(volume),
        oldRoot_(std::move(oldRoot)),
        root_(CheckIndexRoot(volume, Attribute(oldRoot_))),
        allocation_(allocation),
        plan_(plan),
        oldBlock_(volume.AllocateSectors(root_.geometry.sectorsPerBlock)) {}

  // The node's header and entries. The root must be built before any block is written.
  Bytes BuildNode(const Node& node, uint32_t firstEntryOffset) {
    Bytes bytes(firstEntryOffset);
    std::optional<size_t> child = node.firstChild;
    for (const Item& item : node.entries) {
      AppendEntry(bytes, OldEntry(item).View().Sub(0, item.size), child);
    }
    IndexEntryHeader last{};
    last.flags = kEntryIsEnd;
    AppendEntry(bytes, AsBytes(last), child);

    const auto size = static_cast<uint32_t>(bytes.size());
    MutableByteView(bytes).Write(
        0, IndexNodeHeader{firstEntryOffset, size, size, child ? kNodeHasChildren : 0});
    return bytes;
  }

  void WriteBlocks(const std::vector<Node>& nodes) {
    std::deque<AlignedBuffer> waiting;
    size_t written = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      waiting.push_back(BuildBlock(nodes[i], VcnOf(i)));
      const size_t keep = i + 1 == nodes.size() ? 0 : plan_.lag;
      for (; waiting.size() > keep; waiting.pop_front()) {
        allocation_->Write(plan_.targets[written++], waiting.front().Span());
        volume_.Io().ReportSectorsWritten();
      }
    }
  }

 private:
  uint64_t VcnOf(size_t number) const { return plan_.targets[number] * root_.geometry.unit; }

  // Takes the next child, if the node has any.
  void AppendEntry(Bytes& node, ConstByteSpan entry, std::optional<size_t>& child) const {
    const size_t offset = node.size();
    Append(node, entry);
    if (child)
      Append(node, AsBytes(le64(VcnOf((*child)++))));
    auto& header = MutableByteView(node).At<IndexEntryHeader>(offset);
    header.length = static_cast<uint16_t>(node.size() - offset);
    header.flags &= static_cast<uint16_t>(~kEntryHasChild);
    if (child)
      header.flags |= kEntryHasChild;
  }

  AlignedBuffer BuildBlock(const Node& node, uint64_t vcn) {
    const uint32_t blockSize = root_.geometry.blockSize;
    AlignedBuffer block = volume_.AllocateSectors(root_.geometry.sectorsPerBlock);
    FinishIndexBlock(block.Span(), vcn, BuildNode(node, FirstEntryOffset(blockSize)));
    return block;
  }

  IndexEntry OldEntry(const Item& item) {
    if (loadedVcn_ != item.nodeVcn) {
      const uint32_t unit = root_.geometry.unit;
      IndexNode node = root_.node;
      if (item.nodeVcn != kRootVcn) {
        allocation_->Read(item.nodeVcn / unit, oldBlock_.Span());
        node = IndexNode::CheckIndexBlock(oldBlock_.Span(), item.nodeVcn, unit);
      }
      loadedEntries_.clear();
      for (const IndexEntry entry : node)
        loadedEntries_.push_back(entry);
      loadedVcn_ = item.nodeVcn;
    }
    Ensure(item.position + size_t{1} < loadedEntries_.size(), "index record not found");
    const IndexEntry entry = loadedEntries_[item.position];
    Ensure(entry.SizeWithoutChild() == item.size, "index record size mismatch");
    return entry;
  }

  const Volume& volume_;
  Bytes oldRoot_;
  const IndexRoot root_;
  const IndexAllocation* const allocation_;
  const WritePlan& plan_;
  AlignedBuffer oldBlock_;
  std::optional<uint64_t> loadedVcn_;
  std::vector<IndexEntry> loadedEntries_;
};

// The room for entries if the root took all the free space of its record.
uint64_t RootCapacity(const FileRecord& holder, const Attribute& root) {
  const FileRecordHeader& header = holder.Header();
  return header.bytesAllocated - header.bytesInUse + root.Span().size() -
         root.Resident().valueOffset - sizeof(IndexRootHeader) - sizeof(IndexNodeHeader);
}

void ReplaceRootNode(File& file, std::u16string_view name, ConstByteSpan node) {
  std::optional<Attribute> root = file.FindAttr(AttributeType::IndexRoot, name);
  Ensure(root && root->IsResident(), "index root disappeared");
  FileRecord& holder = file.HolderOf(*root);
  const size_t valueLength = sizeof(IndexRootHeader) + node.size();
  root = holder.ResizeAttribute(*root, root->Resident().valueOffset + valueLength);
  root->Resident().valueLength = static_cast<uint32_t>(valueLength);
  root->Value().WriteBytes(sizeof(IndexRootHeader), node);
  holder.Save();
}

}  // namespace

void DeleteFilesFromIndex(File& file, std::u16string_view name, const EntryPredicate& keep) {
  const std::optional<Attribute> attribute = file.FindAttr(AttributeType::IndexRoot, name);
  if (!attribute)
    return;
  const Volume& volume = file.GetVolume();
  const IndexRoot root = CheckIndexRoot(volume, *attribute);
  const uint64_t rootCapacity = RootCapacity(file.HolderOf(*attribute), *attribute);
  Bytes oldRoot(attribute->Span().begin(), attribute->Span().end());

  DeleteFromIndexTraverser traverser(keep);
  TraverseIndex(file, name, traverser);
  if (!traverser.DeletedAny())
    return;

  std::vector<Item> entries = traverser.InKeyOrder();
  const size_t entryCount = entries.size();
  const Tree tree = Pack(std::move(entries), root.geometry.blockSize, rootCapacity);
  Ensure(entryCount + tree.blocks.size() + 1 <= traverser.ItemCount(), "index increased in size");

  std::optional<IndexAllocation> allocation;
  if (root.IsLarge())
    allocation.emplace(file, root.geometry);
  const WritePlan plan =
      PlanWrites(tree, allocation ? allocation->BlockCount() : 0, root.geometry.unit);
  IndexWriter writer(volume, std::move(oldRoot), allocation ? &*allocation : nullptr, plan);
  const Bytes newRoot = writer.BuildNode(tree.root, sizeof(IndexNodeHeader));
  if (allocation) {
    writer.WriteBlocks(tree.blocks);
    Bitmap inUse(allocation->BlockCount());
    for (const uint64_t block : plan.targets)
      inUse.Set(block);
    file.SaveBitmap(inUse, 0x00, /*wholeAllocation=*/false, AttributeType::Bitmap, name,
                    ThrowCorruptIndex);
  }
  ReplaceRootNode(file, name, newRoot);
  volume.Io().ReportSectorsWritten();
}

void CheckDeleteFilesFromIndex(File& file, std::u16string_view name, const EntryPredicate& keep) {
  if (!file.FindAttr(AttributeType::IndexRoot, name))
    return;
  DeleteFromIndexTraverser traverser(keep);
  TraverseIndex(file, name, traverser);
  if (traverser.DeletedAny())
    traverser.InKeyOrder();
}

}  // namespace resizer::ntfs
