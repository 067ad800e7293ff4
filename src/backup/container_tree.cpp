/*
 * Keeps a map from keys to values as a tree of run lists, whose root lives in a small area of its
 * own and whose other nodes each take a block of the store. Lookups and changes descend from the
 * root and cache the nodes they pass; changes stay in memory until Flush. Flush gives every
 * changed node a new block, removes, splits or adds nodes as needed, and writes them once nothing
 * moves any more. SaveRoot must follow it, since the root holds the new block numbers. Calls to
 * the store may change this very tree, which dictates the order of many steps.
 */
#include "backup/container_tree.h"

#include <algorithm>
#include <limits>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace backupmedia {
namespace {

using Runs = std::vector<Run>;

Runs::iterator FirstRunAfter(Runs& runs, uint64_t key) {
  return std::ranges::upper_bound(runs, key, {}, &Run::key);
}

// The entry of an internal node whose child covers `key`.
Runs::iterator EntryFor(Runs& entries, uint64_t key) {
  // The child's range begins at its entry's key, so the last entry at or below `key` is wanted. An
  // empty node, or a key below the first entry, has none.
  const auto next = FirstRunAfter(entries, key);
  if (next == entries.begin())
    throw MakeError(FileError::Corrupted);
  return next - 1;
}

// The key must lie within the run: {10, 50, 5} cut at 12 leaves {12, 52, 3}.
Run TailOf(const Run& run, uint64_t key) {
  return {key, run.value + (key - run.key), run.KeyEnd() - key};
}

bool Continues(const Run& first, const Run& second) {
  return first.KeyEnd() == second.key && first.ValueEnd() == second.value;
}

// Returns whether the leaf changed.
bool ModifyLeaf(Runs& runs, const Run& range) {
  // Every run that overlaps or touches the range is replaced by what remains of it.
  const auto first = std::ranges::lower_bound(runs, range.key, {}, &Run::KeyEnd);
  const auto last = FirstRunAfter(runs, range.KeyEnd());

  // Removing keys 4 and 5 from {0, 100, 10} leaves {0, 100, 4} and {6, 106, 4}. Adding {4, 104, 2}
  // to {0, 100, 4} merges into {0, 100, 6}, which is why runs that merely touch the range are
  // included.
  Runs replacement;
  const auto append = [&](const Run& run) {
    if (!replacement.empty() && Continues(replacement.back(), run)) {
      replacement.back().length += run.length;
    } else {
      replacement.push_back(run);
    }
  };
  if (first != last && first->key < range.key) {
    append({first->key, first->value, range.key - first->key});
  }
  // A value of 0 means that the range is to be unmapped.
  if (range.value != 0)
    append(range);
  if (first != last && last[-1].KeyEnd() > range.KeyEnd())
    append(TailOf(last[-1], range.KeyEnd()));

  // An unchanged leaf stays clean, which spares it and its ancestors a move to new blocks.
  if (std::equal(first, last, replacement.begin(), replacement.end()))
    return false;
  runs.insert(runs.erase(first, last), replacement.begin(), replacement.end());
  return true;
}

}  // namespace

void AllocationTree::Node::MarkModified() {
  // A laid-out node already has a new block that is yet to be written, so it can take further
  // changes without moving again. Without this, Flush might not settle.
  if (state == State::Clean)
    state = State::Modified;
}

AllocationTree::AllocationTree(NodeStore& store, const Limits& limits, ConstByteSpan rootArea)
    : store_(&store), limits_(limits), rootAreaSize_(rootArea.size()) {
  if (rootArea.size() < kMinRootAreaSize)
    throw MakeError(FileError::Corrupted);
  // The first byte is the root's level, and the packed runs follow.
  root_.level = rootArea[0];
  Load(root_, rootArea.subspan(1), limits_.keyEnd);
}

// For an unmapped key the value is 0 and the length reaches to the next run or the end of the
// leaf. A hole that spans leaves is thus reported in pieces, and callers have to go on from where
// the answer ends.
Run AllocationTree::Find(uint64_t key, uint64_t maxLength) {
  const Leaf leaf = FindLeaf(key);
  Runs& runs = leaf.node.runs;
  const auto next = FirstRunAfter(runs, key);
  Run found{key, 0, (next == runs.end() ? leaf.keyEnd : next->key) - key};
  if (next != runs.begin() && key < next[-1].KeyEnd())
    found = TailOf(next[-1], key);
  found.length = std::min(found.length, maxLength);
  return found;
}

void AllocationTree::Modify(Run range) {
  while (range.length > 0) {
    const Leaf leaf = FindLeaf(range.key);
    // A range may cross leaves, so each step stops where the current leaf's keys end.
    const uint64_t step = std::min(range.length, leaf.keyEnd - range.key);
    if (ModifyLeaf(leaf.node.runs, {range.key, range.value, step}))
      leaf.node.MarkModified();
    range.key += step;
    range.length -= step;
    if (range.value != 0)
      range.value += step;
  }
}

uint64_t AllocationTree::KeyEnd() {
  const Node& last = FindLeaf(limits_.keyEnd).node;
  // A last leaf that has been emptied but not yet removed answers with its lower bound.
  return last.runs.empty() ? last.key : last.runs.back().KeyEnd();
}

void AllocationTree::Flush() {
  // Laying out the used-space map changes that map, so repeat until it has settled.
  while (LayOutChangedNodes() || GrowRoot()) {
  }

  Bytes block(limits_.blockSize);
  for (auto& [id, node] : nodes_) {
    if (node.state != State::LaidOut)
      continue;
    SaveRuns(node.runs, block);
    store_->WriteBlock(block, node.block);
    node.state = State::Clean;
  }
}

// Call after Flush, when the root fits its area and its entries name blocks that have been
// written.
Bytes AllocationTree::SaveRoot() const {
  Bytes area(rootAreaSize_);
  area[0] = root_.level;
  SaveRuns(root_.runs, ByteSpan(area).subspan(1));
  return area;
}

void AllocationTree::Load(Node& node, ConstByteSpan bytes, uint64_t keyEnd) const {
  node.runs = LoadRuns(bytes);
  // A node's keys must stay within the range its parent gives it, and its values within the blocks
  // that may hold data. An entry of an internal node names one child, hence the length of 1.
  for (const Run& run : node.runs) {
    if (run.key < node.key || run.KeyEnd() > std::min(keyEnd, limits_.keyEnd) ||
        run.value < limits_.firstBlock || run.ValueEnd() > limits_.blockEnd ||
        (node.level > 0 && run.length != 1)) {
      throw MakeError(FileError::Corrupted);
    }
  }
}

AllocationTree::Node& AllocationTree::LoadNode(const Run& entry, uint8_t level, uint64_t keyEnd) {
  const NodeId id{level, entry.key};
  if (const auto cached = nodes_.find(id); cached != nodes_.end()) {
    // The cache is keyed by level and first key, so a different block here means that the tree
    // contradicts itself.
    if (cached->second.block != entry.value)
      throw MakeError(FileError::Corrupted);
    return cached->second;
  }
  Bytes block(limits_.blockSize);
  store_->ReadBlock(block, entry.value);
  Node node{level, entry.key, entry.value};
  Load(node, block, keyEnd);
  return nodes_.emplace(id, std::move(node)).first->second;
}

AllocationTree::Leaf AllocationTree::FindLeaf(uint64_t key) {
  Node* node = &root_;
  uint64_t keyEnd = std::numeric_limits<uint64_t>::max();
  while (node->level > 0) {
    const auto entry = EntryFor(node->runs, key);
    // With entries at 0, 100 and 200, key 150 leads to the child at 100 and an end of 200. Under
    // the last entry the bound of the level above still holds.
    if (entry + 1 != node->runs.end())
      keyEnd = entry[1].key;
    node = &LoadNode(*entry, node->level - 1, keyEnd);
  }
  return {*node, keyEnd};
}

AllocationTree::Node& AllocationTree::FindParent(const Node& node) {
  Node* parent = &root_;
  while (parent->level > node.level + 1) {
    // Looks in the cache alone: a changed node was reached through its ancestors, so they have
    // been loaded.
    const auto cached = nodes_.find({parent->level - 1, EntryFor(parent->runs, node.key)->key});
    if (cached == nodes_.end())
      throw MakeError(FileError::Corrupted);
    parent = &cached->second;
  }
  const Run& entry = *EntryFor(parent->runs, node.key);
  if (parent->level != node.level + 1 || entry.key != node.key || entry.value != node.block) {
    throw MakeError(FileError::Corrupted);
  }
  return *parent;
}

// One pass from the leaves upward. Returns whether it found anything to do.
bool AllocationTree::LayOutChangedNodes() {
  bool worked = false;
  for (auto next = nodes_.begin(); next != nodes_.end();) {
    const NodeId id = next->first;
    Node& node = next->second;
    if (node.state == State::Clean) {
      ++next;
      continue;
    }
    if (node.runs.empty()) {
      RemoveNode(node);
      worked = true;
    } else if (node.state == State::Modified) {
      MoveToNewBlock(node);
      worked = true;
    } else if (CountNodes(node.runs, limits_.blockSize) > 1) {
      Split(node);
      worked = true;
    } else {
      ++next;
      continue;
    }
    // The work may have removed the node or added others, so the position is looked up again by
    // the copied id. A node that was just moved comes up once more and is then checked for a
    // split.
    next = nodes_.lower_bound(id);
  }
  return worked;
}

// Turns a root that has outgrown its area into the only child of a new one.
bool AllocationTree::GrowRoot() {
  if (root_.state == State::Clean || CountNodes(root_.runs, rootAreaSize_ - 1) == 1)
    return false;
  if (root_.level == std::numeric_limits<uint8_t>::max())
    throw MakeError(FileError::DiskFull);
  // The old root becomes a child with block 0, which stands for none yet. It is still marked as
  // modified, so the next pass allocates its block and corrects the entry below.
  nodes_.emplace(NodeId{root_.level, 0}, root_);
  ++root_.level;
  root_.runs = {{.key = 0, .value = 0, .length = 1}};
  return true;
}

// A changed node is not overwritten in place, because the last committed root still leads to its
// old block. Its new number changes the parent, which therefore has to move as well, up to the
// root.
void AllocationTree::MoveToNewBlock(Node& node) {
  Node& parent = FindParent(node);
  const uint64_t newBlock = store_->AllocateBlock();
  const uint64_t oldBlock = std::exchange(node.block, newBlock);
  node.state = State::LaidOut;
  EntryFor(parent.runs, node.key)->value = newBlock;
  parent.MarkModified();
  if (oldBlock != 0)
    store_->FreeBlock(oldBlock);
}

void AllocationTree::Split(Node& node) {
  Node& parent = FindParent(node);
  std::vector<uint64_t> blocks(CountNodes(node.runs, limits_.blockSize) - 1);
  for (uint64_t& block : blocks)
    block = store_->AllocateBlock();

  // The allocations may have changed the runs, so the shares are only fixed now.
  const size_t share = DivideRoundingUp(node.runs.size(), blocks.size() + 1);
  const std::span<const Run> all = node.runs;
  size_t used = 0;
  for (size_t first = share; first < all.size(); first += share) {
    const auto runs = all.subspan(first, std::min(share, all.size() - first));
    const Run entry{runs[0].key, blocks[used++], 1};
    nodes_.emplace(
        NodeId{node.level, entry.key},
        Node{node.level, entry.key, entry.value, {runs.begin(), runs.end()}, State::LaidOut});
    parent.runs.insert(FirstRunAfter(parent.runs, entry.key), entry);
  }
  // Cut only after the copies are made, since `all` is a view of these runs.
  node.runs.resize(share);
  parent.MarkModified();
  for (; used < blocks.size(); ++used)
    store_->FreeBlock(blocks[used]);
}

// Removes an empty leaf and the ancestors that it leaves empty.
void AllocationTree::RemoveNode(Node& leaf) {
  std::vector<Node*> removed{&leaf};
  Node* parent = &FindParent(leaf);
  while (parent != &root_ && parent->runs.size() == 1) {
    removed.push_back(parent);
    parent = &FindParent(*parent);
  }

  const auto entry = EntryFor(parent->runs, removed.back()->key);
  // If the first child goes, the keys from the parent's lower bound up to the next entry would
  // have no child, so the next one has to cover them.
  const bool nextTakesOver = entry == parent->runs.begin() && parent->runs.size() > 1;
  // Whatever must be read is read before anything changes.
  if (nextTakesOver)
    FindLeaf(entry[1].key);

  std::vector<uint64_t> blocks;
  for (const Node* node : removed) {
    if (node->block != 0)
      blocks.push_back(node->block);
    nodes_.erase(NodeId{node->level, node->key});
  }
  parent->runs.erase(entry);
  parent->MarkModified();
  // Only the root can end up empty here, as the loop above removes other parents along with their
  // last child. It becomes an empty leaf again.
  if (parent->runs.empty())
    root_.level = 0;
  if (nextTakesOver)
    LowerFirstKey(*parent);
  // Freeing may modify this tree, so it waits until the tree is consistent again.
  for (const uint64_t block : blocks)
    store_->FreeBlock(block);
}

// Stretches the first child of an internal node, and its first descendants, down to the node's
// lower bound. A leaf does not store its bound, so it stays as clean as it was.
void AllocationTree::LowerFirstKey(Node& node) {
  for (Node* parent = &node; parent->level > 0;) {
    // A map key cannot be changed in place. Extracting the entry changes it without moving the
    // node itself, and the id it takes was given up by the removed nodes. With 0 removed from
    // entries 0, 100 and 200, the child at 100 now starts at 0.
    auto child = nodes_.extract({parent->level - 1, parent->runs.front().key});
    if (child.empty())
      throw MakeError(FileError::Corrupted);
    parent->runs.front().key = node.key;
    parent->MarkModified();
    child.key().second = node.key;
    child.mapped().key = node.key;
    parent = &nodes_.insert(std::move(child)).position->second;
  }
}

}  // namespace backupmedia
