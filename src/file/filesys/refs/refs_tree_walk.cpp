/*
 * Walks a tree with a stack of levels, each holding a node and the position of the row to visit
 * next. Find goes down by comparison and Next in key order; both call the version's Descend at
 * branch rows, and Next climbs with Ascend when a node is used up.
 */
#include "file/filesys/refs/refs_tree_walk.h"

#include <algorithm>

#include "file/filesys/refs/refs_comparisons.h"

namespace refs {

TreeWalk::TreeWalk(const ObjectId& tree) : tree_(tree) {
  levels_.push_back(std::make_unique<Level>());
}

// The deepest level lets go of its node first.
TreeWalk::~TreeWalk() {
  while (!levels_.empty()) {
    levels_.pop_back();
  }
}

void TreeWalk::RefuseAncestor(uint64_t address) const {
  for (const auto& level : levels_) {
    if (level->address != 0 && level->address == address) {
      ThrowCorrupted();
    }
  }
}

const TreeNode& TreeWalk::NodeOf(const Level& level) {
  if (!level.node) {
    ThrowCorrupted();
  }
  return *level.node;
}

bool TreeWalk::Ascend() {
  if (levels_.size() == 1) {
    return false;
  }
  levels_.pop_back();
  return true;
}

void TreeWalk::Reset() {
  // The root level keeps its node, so a new walk starts without loading it again.
  levels_.resize(1);
  levels_.front()->position = 0;
}

std::optional<TreeNode::Row> TreeWalk::Find(const KeyComparison& compare) {
  Reset();
  for (;;) {
    Level& level = Deepest();
    const TreeNode& node = NodeOf(level);
    if (node.RowCount() == 0) {
      return std::nullopt;
    }
    const uint32_t low = SearchNode(node, compare);
    // Set before Descend, so that Next, once back at this level, goes on with the following row
    // and does not enter the same child twice.
    level.position = low + 1;
    const TreeNode::Row row = node.GetRow(low);
    if (!node.IsBranch()) {
      return compare(row.key) == 0 ? std::optional(row) : std::nullopt;
    }
    Descend(row);
  }
}

std::optional<TreeNode::Row> TreeWalk::Next() {
  for (;;) {
    Level& level = Deepest();
    const TreeNode& node = NodeOf(level);
    if (level.position < node.RowCount()) {
      const TreeNode::Row row = node.GetRow(level.position++);
      if (!node.IsBranch()) {
        return row;
      }
      Descend(row);
      continue;
    }
    if (!Ascend()) {
      return std::nullopt;
    }
  }
}

std::optional<TreeNode::Row> TreeWalk::FindKeyLinear(ConstByteSpan key) {
  Reset();
  while (const std::optional<TreeNode::Row> row = Next()) {
    if (std::ranges::equal(row->key.Span(), key)) {
      return row;
    }
  }
  return std::nullopt;
}

}  // namespace refs
