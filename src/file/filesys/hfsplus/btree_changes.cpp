// Inserting and deleting records. Nodes are never balanced or merged: a full node gives up only
// the records that must leave, and a node goes only with its last record.
#include <algorithm>
#include <utility>

#include "common/byte_view.h"
#include "common/file_error.h"
#include "file/filesys/hfsplus/btree.h"

namespace hfsplus {
namespace {

// Only a tree whose nodes are too small for two of its keys gets this deep.
constexpr unsigned kMaxTreeDepth = 16;

Bytes Copy(ConstByteSpan bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

size_t TotalSize(const std::deque<Bytes>& records) {
  size_t total = 0;
  for (const Bytes& record : records) {
    total += record.size();
  }
  return total;
}

}  // namespace

void BTree::Change(const std::function<void()>& steps) {
  if (changing_) {
    steps();
    return;
  }
  if (cache_.NeedsFlush()) {
    FlushMetadata();
  }
  // A false result means that the steps ran out of nodes and were undone. Growing is a change of
  // its own, so the larger counts are committed before the steps run again from the start.
  while (!TryChange(steps)) {
    TryChange([this] {
      const uint32_t added = AllocateNewUnusedNodesBunch();
      // The map is not extended here; AllocateNode adds map nodes when it finds that the map
      // covers fewer nodes than the total.
      header_.totalNodes += added;
      header_.freeNodes += added;
    });
    // If the file has moved, its old blocks are about to be used for something else.
    FlushMetadata();
  }
}

bool BTree::TryChange(const std::function<void()>& steps) {
  BeginTreeChange();
  const BTreeHeaderRecord oldHeader = header_;
  // A change only appends pieces to the map, so the old length is enough to restore it.
  const size_t oldMapPieces = map_.size();
  const auto rollBack = [&] {
    cache_.RollBack();
    header_ = oldHeader;
    map_.resize(oldMapPieces);
    changing_ = false;
  };
  // This also rises for an attempt that is rolled back, so a new number does not prove that the
  // tree differs.
  ++generation_;
  changing_ = true;
  try {
    // Loaded ahead, so that a change cannot fail after its steps have succeeded.
    NodeBlock& headerNode = cache_.Modify(0);
    steps();
    // The steps alter the header fields only in memory; this one write carries the new root, depth
    // and counts into node 0.
    MutableByteView(headerNode.MutableRecord(0)).Write(0, header_);
  } catch (const OutOfNodes&) {
    rollBack();
    return false;
  } catch (...) {
    rollBack();
    throw;
  }
  cache_.Commit();
  changing_ = false;
  return true;
}

void BTree::AddRecord(ConstByteSpan key, ConstByteSpan data) {
  if (!Find(key).AtEnd()) {
    throw MakeError(FileError::Corrupted);
  }
  // The last free node is left to deletions, which need one when an index key gets longer.
  spareNodes_ = 1;
  if (header_.rootNode == 0) {
    const uint32_t leaf = AddNode(kLeafHeight);
    header_.treeDepth = kLeafHeight;
    header_.rootNode = leaf;
    header_.firstLeafNode = leaf;
    header_.lastLeafNode = leaf;
  } else if (header_.treeDepth == kLeafHeight &&
             Node(header_.rootNode, kLeafHeight)->NumRecords() > 0) {
    // A lone leaf gets a root above it once it holds a record, full or not, so the second record
    // makes the tree two levels deep. An empty leaf has no first key for the root's index record.
    MakeRootNode();
  }
  InsertRecord(FindPositionByKey(key, kLeafHeight), kLeafHeight, NodeBlock::MakeRecord(key, data));
  header_.leafRecords += 1;
}

void BTree::UpdateRecord(ConstByteSpan key, ConstByteSpan data) {
  const RecordPosition position = PositionOfLeafRecord(key);
  const ByteSpan stored = ModifyNode(position.node, kLeafHeight).MutableData(position.record);
  // The record keeps its size: shorter data overwrites the front and leaves the remaining bytes as
  // they were.
  if (stored.size() < data.size()) {
    throw MakeError(FileError::Corrupted);
  }
  std::ranges::copy(data, stored.begin());
}

void BTree::DeleteRecord(ConstByteSpan key) {
  if (header_.leafRecords == 0) {
    throw MakeError(FileError::Corrupted);
  }
  spareNodes_ = 0;
  header_.leafRecords -= 1;
  RemoveRecord(PositionOfLeafRecord(key), kLeafHeight);
}

// A key that falls between two nodes belongs at the front of the second; only in the last node
// of a level can the position lie past the last record.
BTree::RecordPosition BTree::FindPositionByKey(ConstByteSpan key, unsigned height) {
  const uint32_t index = Descend(key, height);
  const NodesCache::NodePtr node = Node(index, height);
  const size_t record = node->LowerBound(key, *keys_);
  // With leaves 10, 20 and 40, 50, key 30 descends to the first leaf and gets position 2, past its
  // end, so the answer is record 0 of the second.
  if (record == node->NumRecords() && node->NextNodeIndex() != 0) {
    return {node->NextNodeIndex(), 0};
  }
  return {index, record};
}

BTree::RecordPosition BTree::PositionOfLeafRecord(ConstByteSpan key) {
  const RecordPosition position = FindPositionByKey(key, kLeafHeight);
  if (keys_->compare(Node(position.node, kLeafHeight)->Key(position.record), key) != 0) {
    throw MakeError(FileError::Corrupted);
  }
  return position;
}

// The caller passes the first key that the child had before the change, because the parent still
// files the child under it. The child number must match, or another node's record would be
// altered.
BTree::RecordPosition BTree::PositionOfIndexRecord(uint32_t child, unsigned height,
                                                   ConstByteSpan firstKey) {
  const uint32_t index = Descend(firstKey, height + 1);
  const NodesCache::NodePtr parent = Node(index, height + 1);
  const size_t record = FloorRecord(*parent, firstKey);
  if (parent->ChildNodeIndex(record) != child) {
    throw MakeError(FileError::Corrupted);
  }
  return {index, record};
}

NodeBlock& BTree::ModifyNode(uint32_t index, unsigned height) {
  Node(index, height);
  return cache_.Modify(index);
}

// With `replace`, the record takes the place of the one at the position.
void BTree::InsertRecord(RecordPosition position, unsigned height, Bytes record, bool replace) {
  NodeBlock& node = ModifyNode(position.node, height);
  const bool changesFirstKey = position.record == 0 && height < header_.treeDepth;
  // The key is a view into the node, whose bytes are about to move, so it is copied.
  const Bytes oldFirstKey = changesFirstKey ? Copy(node.Key(0)) : Bytes();
  if (replace) {
    node.DeleteRecord(position.record);
  }

  std::deque<Bytes> rest;
  // Records leave from the end until the new one fits or only those before its position remain.
  // Inserting C into A, B, D, E can push out E and then D; if C still does not fit, the rest
  // becomes C, D, E.
  while (!node.HasRoomFor(record.size()) && node.NumRecords() > position.record) {
    const size_t last = node.NumRecords() - 1;
    rest.push_front(Copy(node.Record(last)));
    node.DeleteRecord(last);
  }
  // At position 0 the record must stay in this node, which needs a first key for its index record.
  // If even the emptied node is too small, the insertion throws.
  if (position.record == 0 || node.HasRoomFor(record.size())) {
    node.InsertRecord(position.record, record);
  } else {
    rest.push_front(std::move(record));
  }

  if (changesFirstKey) {
    // This comes before the rest is placed, because placing it searches the level above by key.
    CorrectIndexRecordsForNode(position.node, height, oldFirstKey);
  }
  AddRestOfRecords(position.node, height, std::move(rest));
}

// Records pushed out of a node go to the front of the next one or else into new nodes.
void BTree::AddRestOfRecords(uint32_t index, unsigned height, std::deque<Bytes> rest) {
  while (!rest.empty()) {
    const uint32_t next = Node(index, height)->NextNodeIndex();
    if (next != 0 && Node(next, height)->HasRoomFor(TotalSize(rest), rest.size())) {
      NodeBlock& node = ModifyNode(next, height);
      const Bytes oldFirstKey = Copy(node.Key(0));
      for (size_t i = 0; i < rest.size(); ++i) {
        node.InsertRecord(i, rest[i]);
      }
      CorrectIndexRecordsForNode(next, height, oldFirstKey);
      return;
    }

    // A root has no level above it in which a new sibling could be listed.
    if (height == header_.treeDepth) {
      MakeRootNode();
    }
    index = InsertNodeAfter(index, height);
    NodeBlock& node = ModifyNode(index, height);
    // Each new node takes at least one record, so the outer loop ends; what is left is placed
    // behind this node in the next pass.
    do {
      node.InsertRecord(node.NumRecords(), rest.front());
      rest.pop_front();
    } while (!rest.empty() && node.HasRoomFor(rest.front().size()));
    const RecordPosition above = FindPositionByKey(node.Key(0), height + 1);
    // The index node may be full as well, so a split can climb to the root.
    InsertRecord(above, height + 1, IndexRecordFor(index, height));
  }
}

// When a node loses its last record, its index record goes too, and that can repeat up to the
// root. The depth falls only when the whole tree becomes empty.
void BTree::RemoveRecord(RecordPosition position, unsigned height) {
  NodeBlock& node = ModifyNode(position.node, height);
  const Bytes oldFirstKey = Copy(node.Key(0));
  const bool isRoot = height == header_.treeDepth;
  node.DeleteRecord(position.record);
  if (node.NumRecords() > 0) {
    if (position.record == 0 && !isRoot) {
      CorrectIndexRecordsForNode(position.node, height, oldFirstKey);
    }
    return;
  }

  DeleteNode(position.node, height);
  if (!isRoot) {
    RemoveRecord(PositionOfIndexRecord(position.node, height, oldFirstKey), height + 1);
  } else if (header_.firstLeafNode == 0) {
    header_.treeDepth = 0;
    header_.rootNode = 0;
  } else {
    // The root ran out of records while leaves were still linked.
    throw MakeError(FileError::Corrupted);
  }
}

Bytes BTree::IndexRecordFor(uint32_t index, unsigned height) {
  const be32 child(index);
  return NodeBlock::MakeRecord(Node(index, height)->Key(0), AsBytes(child));
}

// The new key may be longer than the old one, so the parent can split and take a free node. If the
// record is the parent's first, InsertRecord carries the correction further up.
void BTree::CorrectIndexRecordsForNode(uint32_t index, unsigned height, ConstByteSpan oldFirstKey) {
  const RecordPosition above = PositionOfIndexRecord(index, height, oldFirstKey);
  InsertRecord(above, height + 1, IndexRecordFor(index, height), /*replace=*/true);
}

// Puts a new root, with one record, above the present one.
void BTree::MakeRootNode() {
  const unsigned height = header_.treeDepth;
  if (height >= kMaxTreeDepth) {
    throw MakeError(FileError::Corrupted);
  }
  const uint32_t root = AddNode(height + 1);
  ModifyNode(root, height + 1).InsertRecord(0, IndexRecordFor(header_.rootNode, height));
  header_.rootNode = root;
  header_.treeDepth = static_cast<uint16_t>(height + 1);
}

uint32_t BTree::AddNode(unsigned height) {
  const uint32_t index = AllocateNode();
  const NodeKind kind = height == kLeafHeight ? NodeKind::Leaf : NodeKind::Index;
  // A free node may hold nothing but zeros, which the offset check in LoadNode's block rejects, so
  // a new block is put in its place.
  cache_.Replace(index, NodeBlock(NodeSize(), kind, static_cast<uint8_t>(height)));
  return index;
}

uint32_t BTree::InsertNodeAfter(uint32_t index, unsigned height) {
  const uint32_t next = Node(index, height)->NextNodeIndex();
  if (next != 0 && Node(next, height)->Descriptor().bLink != index) {
    throw MakeError(FileError::Corrupted);
  }
  const uint32_t added = AddNode(height);
  NodeBlock& node = ModifyNode(added, height);
  node.SetPreviousNodeIndex(index);
  node.SetNextNodeIndex(next);
  ModifyNode(index, height).SetNextNodeIndex(added);
  if (next != 0) {
    ModifyNode(next, height).SetPreviousNodeIndex(added);
  } else if (height == kLeafHeight) {
    header_.lastLeafNode = added;
  }
  return added;
}

void BTree::DeleteNode(uint32_t index, unsigned height) {
  // Taking node 7 out of 4, 7, 9 links 4 and 9 to each other, but only if both pointed to 7
  // before. At either end of the leaf level, the header's first or last leaf is checked and moved
  // instead.
  const auto requireLink = [index](uint32_t link) {
    if (link != index) {
      throw MakeError(FileError::Corrupted);
    }
  };
  NodeBlock& node = ModifyNode(index, height);
  const uint32_t previous = node.Descriptor().bLink;
  const uint32_t next = node.NextNodeIndex();
  if (previous != 0) {
    requireLink(Node(previous, height)->NextNodeIndex());
    ModifyNode(previous, height).SetNextNodeIndex(next);
  } else if (height == kLeafHeight) {
    requireLink(header_.firstLeafNode);
    header_.firstLeafNode = next;
  }
  if (next != 0) {
    requireLink(Node(next, height)->Descriptor().bLink);
    ModifyNode(next, height).SetPreviousNodeIndex(previous);
  } else if (height == kLeafHeight) {
    requireLink(header_.lastLeafNode);
    header_.lastLeafNode = previous;
  }
  node.Erase();
  SetInBTreeMap(index, false);
}

}  // namespace hfsplus
