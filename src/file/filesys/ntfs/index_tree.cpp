#include "file/filesys/ntfs/index_tree.h"

#include <algorithm>
#include <iterator>

#include "file/filesys/ntfs/allocation_bitmap.h"
#include "file/filesys/ntfs/base_file_record.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

// Moves the elements from `first` on.
template <class T>
std::vector<T> TakeTail(std::vector<T>& elements, size_t first) {
  std::vector<T> tail(std::make_move_iterator(elements.begin() + first),
                      std::make_move_iterator(elements.end()));
  elements.resize(first);
  return tail;
}

template <class T>
T TakeAt(std::vector<T>& elements, size_t index) {
  T taken = std::move(elements[index]);
  elements.erase(elements.begin() + index);
  return taken;
}

}  // namespace

IndexNode& ITree::Iterator::Enter(uint64_t vcn) {
  if (!entered_.insert(vcn).second)
    ThrowCorrupted();
  IndexNode& node = tree_->GetNode(vcn);
  path_.push_back({vcn, 0});
  return node;
}

void ITree::Iterator::DescendLeftmost(uint64_t vcn) {
  for (const IndexNode* node = &Enter(vcn); !node->IsLeaf();)
    node = &Enter(node->children.front());
}

// Ends on the last entry of a leaf, or on no entry when that leaf is empty.
void ITree::Iterator::DescendRightmost(uint64_t vcn) {
  const IndexNode* node = &Enter(vcn);
  while (!node->IsLeaf()) {
    path_.back().index = node->entries.size();
    node = &Enter(node->children.back());
  }
  path_.back().index = std::max<size_t>(node->entries.size(), 1) - 1;
}

// Ends on the entry with the key, or else at the place in a leaf where it would be inserted.
bool ITree::Iterator::FindNode(ConstByteSpan key, bool exact) {
  const auto compare = [&](const Bytes& entry) {
    return tree_->collator_.Compare(KeyOf(entry), key, exact);
  };
  for (const IndexNode* node = &Enter(kRootVcn);;) {
    const auto entry = std::ranges::partition_point(
        node->entries, [&](const Bytes& each) { return compare(each) < 0; });
    path_.back().index = static_cast<size_t>(entry - node->entries.begin());
    if (entry != node->entries.end() && compare(*entry) == 0)
      return true;
    if (node->IsLeaf())
      return false;
    node = &Enter(node->children[path_.back().index]);
  }
}

bool ITree::Iterator::IsOnEntry() const {
  return !path_.empty() && path_.back().index < tree_->GetNode(path_.back().vcn).entries.size();
}

ConstByteSpan ITree::Iterator::Entry() const {
  if (!IsOnEntry())
    ThrowCorrupted();
  return tree_->GetNode(path_.back().vcn).entries[path_.back().index];
}

bool ITree::Iterator::Next() {
  if (entered_.empty()) {
    DescendLeftmost(kRootVcn);
  } else if (IsOnEntry()) {
    const IndexNode& node = tree_->GetNode(path_.back().vcn);
    const size_t next = ++path_.back().index;
    if (!node.IsLeaf())
      DescendLeftmost(node.children[next]);
  }
  while (!path_.empty() && !IsOnEntry())
    path_.pop_back();
  return !path_.empty();
}

ITree::ITree(BaseFileRecord& record, std::u16string_view name, const Collator& collator)
    : record_(record),
      collator_(collator),
      root_(record, AttributeType::IndexRoot, name),
      allocation_(record, AttributeType::IndexAllocation, name),
      bitmap_(record, AttributeType::Bitmap, name) {
  Initialize();
}

void ITree::Create(BaseFileRecord& record, std::u16string_view name, const Collator& collator,
                   AttributeType indexedType) {
  const Geometry& geometry = record.GetVolume().GetGeometry();
  const IndexRootHeader header{.indexedType = indexedType,
                               .collationRule = collator.Rule(),
                               .blockSize = geometry.indexBlockSize,
                               .vcnsPerBlock = static_cast<uint8_t>(VcnsPerIndexBlock(
                                   geometry.indexBlockSize, geometry.clusterSize))};
  record.AddAttribute(AttributeType::IndexRoot, name)
      .Assign(IndexNode::EmptyRoot(header).EncodeRoot());
  record.RegisterIndex(indexedType);
}

void ITree::Initialize() {
  nodes_.clear();
  if (!root_.IsResident())
    ThrowCorrupted();
  const Bytes value = root_.ReadAll(kMaxProtectedSize);
  rootHeader_ = ByteView(value).Read<IndexRootHeader>();
  if (rootHeader_.collationRule != collator_.Rule())
    ThrowCorrupted();
  nodes_.emplace(kRootVcn, IndexNode::ParseRoot(value, collator_));
  generation_ = record_.GetVolume().Store().Generation();
}

// An index that is all root may have any block geometry.
void ITree::CheckBlockGeometry() const {
  const uint32_t size = rootHeader_.blockSize;
  if (size == 0 || size % kFixupStride != 0 || size > kMaxProtectedSize ||
      rootHeader_.vcnsPerBlock == 0 || !allocation_.Exists() || !bitmap_.Exists()) {
    ThrowCorrupted();
  }
}

uint64_t ITree::BlockOffset(uint64_t vcn) const {
  const uint64_t number = vcn / rootHeader_.vcnsPerBlock;
  if (vcn % rootHeader_.vcnsPerBlock != 0 || number > uint64_t{INT64_MAX} / rootHeader_.blockSize) {
    ThrowCorrupted();
  }
  return number * rootHeader_.blockSize;
}

IndexNode& ITree::GetNode(uint64_t vcn) {
  if (generation_ != record_.GetVolume().Store().Generation())
    Initialize();
  if (const auto cached = nodes_.find(vcn); cached != nodes_.end())
    return cached->second;
  CheckBlockGeometry();
  Bytes block(rootHeader_.blockSize);
  allocation_.ReadExactly(BlockOffset(vcn), block);
  UnpatchRecord(block, kIndexBlockArrayOffset);
  return nodes_.emplace(vcn, IndexNode::ParseBlock(block, collator_)).first->second;
}

std::optional<ITree::Iterator> ITree::Find(ConstByteSpan key) {
  Iterator found(*this);
  if (!found.FindNode(key, /*exact=*/false))
    return std::nullopt;
  if (collator_.Compare(KeyOf(found.Entry()), key, /*exact=*/true) != 0) {
    Iterator twin(*this);
    if (twin.FindNode(key, /*exact=*/true))
      return twin;
  }
  return found;
}

std::optional<ITree::Iterator> ITree::Last() {
  Iterator last(*this);
  last.DescendRightmost(kRootVcn);
  return last.IsOnEntry() ? std::optional(std::move(last)) : std::nullopt;
}

std::optional<ITree::Iterator> ITree::LowerBound(ConstByteSpan key) {
  Iterator bound(*this);
  bound.FindNode(key, /*exact=*/false);
  return bound.IsOnEntry() ? std::optional(std::move(bound)) : std::nullopt;
}

void ITree::Insert(Bytes entry) {
  Iterator place(*this);
  if (place.FindNode(KeyOf(entry), /*exact=*/false))
    throw MakeError(FileError::AlreadyExists);
  Transaction transaction(record_.GetVolume().Store());
  InsertAt(std::move(place.path_), std::move(entry));
  transaction.Commit();
}

void ITree::InsertAt(Path path, Bytes entry) {
  std::vector<Bytes>& entries = GetNode(path.back().vcn).entries;
  entries.insert(entries.begin() + path.back().index, std::move(entry));
  StoreGrownNode(std::move(path));
}

// Writes the node at the end of the path. A block that overflows is split, which grows its parent
// in turn; a root that its record has no room for moves down into a block.
void ITree::StoreGrownNode(Path path) {
  while (true) {
    const uint64_t vcn = path.back().vcn;
    const IndexNode& node = GetNode(vcn);
    if (vcn == kRootVcn && record_.ShouldMoveAttribute(root_, node.EncodeRoot().size())) {
      path = {{kRootVcn, 0}, {PushIndexRoot(), 0}};
    } else if (vcn != kRootVcn && !node.FitsBlock()) {
      path.pop_back();
      SplitIndexBuffer(vcn, path.back());
    } else {
      return WriteNode(vcn);
    }
  }
}

// The block keeps the entries before its median, which goes up; the rest go into a new block.
void ITree::SplitIndexBuffer(uint64_t vcn, Position parent) {
  IndexNode& above = GetNode(parent.vcn);
  for (size_t slot = parent.index; !GetNode(vcn).FitsBlock(); ++slot) {
    IndexNode& left = GetNode(vcn);
    const size_t median = left.Median();
    const uint64_t rightVcn = CreateIndexBuffer();
    IndexNode& right = GetNode(rightVcn);
    right.entries = TakeTail(left.entries, median + 1);
    if (!left.IsLeaf())
      right.children = TakeTail(left.children, median + 1);
    above.entries.insert(above.entries.begin() + slot, TakeAt(left.entries, median));
    above.children.insert(above.children.begin() + slot + 1, rightVcn);
    WriteNode(std::exchange(vcn, rightVcn));
  }
  WriteNode(vcn);
}

// Returns the block that now has the root's entries. The caller writes it.
uint64_t ITree::PushIndexRoot() {
  IndexNode& root = GetNode(kRootVcn);
  std::vector<Bytes> entries = std::exchange(root.entries, {});
  std::vector<uint64_t> children = std::exchange(root.children, {});
  // Shrinking the root first leaves its room to the attributes that the first block brings.
  WriteNode(kRootVcn);
  const uint64_t vcn = CreateIndexBuffer();
  GetNode(vcn).entries = std::move(entries);
  GetNode(vcn).children = std::move(children);
  root.children = {vcn};
  WriteNode(kRootVcn);
  return vcn;
}

// An entry with a child gives its place to its predecessor, which a leaf holds.
void ITree::Delete(Iterator at) {
  if (!at.IsOnEntry())
    ThrowCorrupted();
  Transaction transaction(record_.GetVolume().Store());
  Path& path = at.path_;
  const size_t depth = path.size();
  IndexNode& holder = GetNode(path.back().vcn);
  if (!holder.IsLeaf())
    at.DescendRightmost(holder.children[path.back().index]);
  if (!at.IsOnEntry())
    ThrowCorrupted();
  const bool replacesHolder = path.size() > depth;

  Bytes taken = TakeAt(GetNode(path.back().vcn).entries, path.back().index);
  std::optional<Bytes> orphan = PruneIndex(path);
  if (replacesHolder && path.size() == depth) {
    // The doomed entry itself lost its child, so there is no place to give.
    orphan = std::move(taken);
  } else if (replacesHolder) {
    path.resize(depth);
    holder.entries[path.back().index] = std::move(taken);
    StoreGrownNode(std::move(path));
  }

  if (orphan) {
    Iterator place(*this);
    if (place.FindNode(KeyOf(*orphan), /*exact=*/true))
      ThrowCorrupted();
    InsertAt(std::move(place.path_), std::move(*orphan));
  }
  transaction.Commit();
}

// Frees the blocks that became empty at the end of the path, and writes the node that is left
// there. When that node lost a child it must lose an entry too, which is returned to be inserted
// again.
std::optional<Bytes> ITree::PruneIndex(Path& path) {
  const size_t depth = path.size();
  while (path.size() > 1 && GetNode(path.back().vcn).entries.empty()) {
    FreeIndexBuffer(path.back().vcn);
    path.pop_back();
  }
  const auto [vcn, index] = path.back();
  IndexNode& node = GetNode(vcn);
  std::optional<Bytes> orphan;
  if (path.size() < depth) {
    TakeAt(node.children, index);
    if (!node.entries.empty())
      orphan = TakeAt(node.entries, std::min(index, node.entries.size() - 1));
  }
  WriteNode(vcn);
  return orphan;
}

void ITree::ReplaceKey(const Iterator& at, ConstByteSpan key) {
  if (EqualBytes(KeyOf(at.Entry()), key))
    return;
  if (KeyOf(at.Entry()).size() < key.size())
    ThrowCorrupted();
  Transaction transaction(record_.GetVolume().Store());
  const auto [vcn, index] = at.path_.back();
  MutableByteView(GetNode(vcn).entries[index]).WriteBytes(sizeof(IndexEntryHeader), key);
  WriteNode(vcn);
  transaction.Commit();
}

// The block reaches the volume, and takes up space, when it is first written.
uint64_t ITree::CreateIndexBuffer() {
  if (!allocation_.Exists() && !bitmap_.Exists()) {
    record_.AddAttribute(AttributeType::IndexAllocation, root_.Name(),
                         BaseFileRecord::Residence::NonResident);
    record_.AddAttribute(AttributeType::Bitmap, root_.Name());
  }
  CheckBlockGeometry();
  const uint64_t vcn = Bitmap(bitmap_).Allocate() * rootHeader_.vcnsPerBlock;
  if (!nodes_.emplace(vcn, IndexNode::EmptyBlock(vcn, rootHeader_.blockSize)).second) {
    ThrowCorrupted();
  }
  return vcn;
}

void ITree::FreeIndexBuffer(uint64_t vcn) {
  Bitmap(bitmap_).Free({vcn / rootHeader_.vcnsPerBlock, 1});
  nodes_.erase(vcn);
}

void ITree::WriteNode(uint64_t vcn) {
  IndexNode& node = GetNode(vcn);
  if (vcn == kRootVcn) {
    root_.Assign(node.EncodeRoot());
  } else {
    allocation_.WriteExactly(BlockOffset(vcn), node.EncodeProtectedBlock(rootHeader_.blockSize));
  }
}

}  // namespace ntfs
