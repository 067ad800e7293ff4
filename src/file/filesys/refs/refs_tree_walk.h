// The walk over the rows of one tree in key order, which both versions share. Each version loads
// its own nodes: where they lie and how they are checked differ, the rows in them do not.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "file/filesys/buffer.h"
#include "formats/refs/volume.h"

namespace refs {

// Orders a sought key against a stored one: negative when the sought key sorts first. A stored
// key of a length that does not fit is damage.
class KeyComparison {
 public:
  virtual ~KeyComparison() = default;
  virtual int operator()(ByteView key) const = 0;
};

// Rows point into the nodes that the walk holds and stay valid until it moves to another node at
// that depth.
class TreeWalk {
 public:
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  virtual ~TreeWalk();

  // The leaf row whose key compares equal, or nothing. Either way the walk stands after the row
  // that it looked at last, so Next goes on from there.
  std::optional<TreeNode::Row> Find(const KeyComparison& compare);
  std::optional<TreeNode::Row> Next();
  void Reset();
  // The first leaf row whose key is exactly these bytes.
  std::optional<TreeNode::Row> FindKeyLinear(ConstByteSpan key);

  const ObjectId& Tree() const { return tree_; }

 protected:
  struct Level {
    FileSystemDriver::Buffer buffer;  // Holds the node, or the row of an embedded root.
    Bytes copy;  // For a node that no single buffer holds, or an embedded root that is copied.
    std::optional<TreeNode> node;
    uint64_t address = 0;  // Where the node lies; 0 for an embedded root.
    uint32_t position = 0;
  };

  // Empty until the version loads a root.
  explicit TreeWalk(const ObjectId& tree);

  // Loads the child that a branch row names and goes down to it.
  virtual void Descend(const TreeNode::Row& row) = 0;

  // A node that names one of its ancestors would lead the walk round for ever.
  void RefuseAncestor(uint64_t address) const;
  // The node of a level that has one; an empty walk is damage.
  static const TreeNode& NodeOf(const Level& level);
  Level& Root() { return *levels_.front(); }
  Level& Deepest() { return *levels_.back(); }
  const Level& Deepest() const { return *levels_.back(); }
  void Push(std::unique_ptr<Level> level) { levels_.push_back(std::move(level)); }
  // Goes up one level; false at the root.
  bool Ascend();

 private:
  const ObjectId tree_;
  std::vector<std::unique_ptr<Level>> levels_;  // The root first.
};

}  // namespace refs
