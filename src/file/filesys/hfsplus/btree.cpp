/*
 * Opens a B-tree and reads it. Open takes the header from the start of the file and then loads the
 * map of used nodes; after that, lookups walk from the root down to a leaf, and a cursor follows
 * the leaves' forward links. Nodes come through one cache, which calls LoadNode by number, so Open
 * has to set the header and the key format before the first fetch.
 */
#include "file/filesys/hfsplus/btree.h"

#include <utility>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "common/file_error.h"

namespace hfsplus {
namespace {

constexpr uint32_t kMinNodeSize = 512;
constexpr uint16_t kHeaderNodeRecords = 3;

}  // namespace

BTree::BTree() : cache_([this](uint32_t index) { return LoadNode(index); }) {}

void BTree::Open(uint64_t fileSize, const KeyFormat& keys, const KeyFormat* binaryKeys) {
  // The node size is unknown until the header has been read, so this takes only what the smallest
  // node holds.
  Bytes start(kMinNodeSize);
  ReadTreeBytes(0, start);
  const auto descriptor = ByteView(start).Read<NodeDescriptor>(0);
  header_ = ByteView(start).Read<BTreeHeaderRecord>(sizeof(NodeDescriptor));
  if (descriptor.bLink != 0 || descriptor.kind != NodeKind::Header || descriptor.height != 0 ||
      descriptor.numRecords != kHeaderNodeRecords || NodeSize() < kMinNodeSize ||
      !IsPowerOfTwo(NodeSize()) || uint64_t{TotalNodes()} * NodeSize() > fileSize) {
    throw MakeError(FileError::Corrupted);
  }
  keys_ = binaryKeys && header_.keyCompareType == kBinaryKeyCompare ? binaryKeys : &keys;

  // Changes store the header as record 0, so that is where it must have come from.
  const NodesCache::NodePtr headerNode = cache_.Get(0);
  const ConstByteSpan record = headerNode->Record(0);
  if (record.data() != headerNode->RawData().data() + sizeof(NodeDescriptor) ||
      record.size() < sizeof(BTreeHeaderRecord)) {
    throw MakeError(FileError::Corrupted);
  }
  LoadBTreeMap();
}

NodeBlock BTree::LoadNode(uint32_t index) {
  if (index >= TotalNodes()) {
    throw MakeError(FileError::Corrupted);
  }
  Bytes stored(NodeSize());
  ReadTreeBytes(uint64_t{index} * NodeSize(), stored);
  return NodeBlock(std::move(stored), *keys_);
}

void BTree::WriteDirtyNodes() {
  cache_.Flush([this](uint32_t index, const NodeBlock& node) {
    WriteTreeBytes(uint64_t{index} * NodeSize(), node.RawData());
  });
}

NodesCache::NodePtr BTree::Node(uint32_t index, unsigned height) {
  NodesCache::NodePtr node = cache_.Get(index);
  const NodeDescriptor descriptor = node->Descriptor();
  // Each step down must land exactly one level lower, so index records that point back up cannot
  // keep a walk going for ever.
  if (height < kLeafHeight || descriptor.height != height ||
      descriptor.kind != (height == kLeafHeight ? NodeKind::Leaf : NodeKind::Index)) {
    throw MakeError(FileError::Corrupted);
  }
  return node;
}

// With keys 10, 20 and 30, key 20 gives record 1, key 25 also gives 1 (the lower bound 2 less
// one), and key 5 gives 0, since a key below them all still belongs under the first child.
size_t BTree::FloorRecord(const NodeBlock& node, ConstByteSpan key) const {
  const size_t record = node.LowerBound(key, *keys_);
  const bool equal = record < node.NumRecords() && keys_->compare(node.Key(record), key) == 0;
  return equal || record == 0 ? record : record - 1;
}

uint32_t BTree::Descend(ConstByteSpan key, unsigned height) {
  uint32_t index = header_.rootNode;
  for (unsigned level = header_.treeDepth; level > height; --level) {
    const NodesCache::NodePtr node = Node(index, level);
    index = node->ChildNodeIndex(FloorRecord(*node, key));
  }
  return index;
}

BTree::Cursor BTree::Seek(ConstByteSpan key) {
  if (header_.rootNode == 0) {
    return Cursor(*this, nullptr, 0);
  }
  const NodesCache::NodePtr leaf = Node(Descend(key, kLeafHeight), kLeafHeight);
  // The key may lie above every record of this leaf; the cursor's constructor then moves on to the
  // next one.
  return Cursor(*this, leaf, leaf->LowerBound(key, *keys_));
}

BTree::Cursor BTree::SeekAfter(ConstByteSpan key) {
  Cursor cursor = Seek(key);
  if (!cursor.AtEnd() && keys_->compare(cursor.Key(), key) == 0) {
    cursor.Next();
  }
  // Repeated or unordered keys could make a caller that continues from the last key it saw go
  // round in circles.
  if (!cursor.AtEnd() && keys_->compare(cursor.Key(), key) <= 0) {
    throw MakeError(FileError::Corrupted);
  }
  return cursor;
}

BTree::Cursor BTree::Find(ConstByteSpan key) {
  const Cursor cursor = Seek(key);
  const bool found = !cursor.AtEnd() && keys_->compare(cursor.Key(), key) == 0;
  return found ? cursor : Cursor(*this, nullptr, 0);
}

BTree::Cursor::Cursor(BTree& tree, NodesCache::NodePtr node, size_t record)
    : tree_(&tree), node_(std::move(node)), record_(record) {
  SkipFinishedNodes();
}

void BTree::Cursor::Next() {
  ++record_;
  SkipFinishedNodes();
}

void BTree::Cursor::SkipFinishedNodes() {
  while (node_ && record_ >= node_->NumRecords()) {
    // The count runs for the cursor's whole life, so a chain of leaves that loops ends in an
    // exception.
    if (++nodesPassed_ > tree_->TotalNodes()) {
      throw MakeError(FileError::Corrupted);
    }
    const uint32_t next = node_->NextNodeIndex();
    node_ = next == 0 ? nullptr : tree_->Node(next, kLeafHeight);
    record_ = 0;
  }
}

}  // namespace hfsplus
