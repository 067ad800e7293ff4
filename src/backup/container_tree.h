// The persistent map from keys to values, kept as runs, that a container uses for its file map and
// its used-space maps. The root lives in the metadata block and every other node in a block of its
// own. Nodes are read on demand, stay cached, and are never overwritten in place.

#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "backup/container_node.h"
#include "common/bytes.h"

namespace backupmedia {

// Where a tree keeps its nodes. AllocateBlock and FreeBlock may modify the very tree that calls
// them, since the used-space map accounts for its own nodes.
class NodeStore {
 public:
  virtual uint64_t AllocateBlock() = 0;
  virtual void FreeBlock(uint64_t block) = 0;
  virtual void ReadBlock(ByteSpan buffer, uint64_t block) = 0;
  virtual void WriteBlock(ConstByteSpan buffer, uint64_t block) = 0;

 protected:
  ~NodeStore() = default;
};

// Every operation throws FileError::Corrupted when it meets a node that breaks the tree's order or
// its limits, and passes on the store's errors. After an error the tree is still consistent; at
// worst a block stays allocated that nothing refers to.
class AllocationTree {
 public:
  struct Limits {
    uint32_t blockSize = 0;
    uint64_t keyEnd = 0;      // Stored keys lie below this.
    uint64_t firstBlock = 0;  // Stored values and node blocks lie in [firstBlock, blockEnd).
    uint64_t blockEnd = 0;
  };

  static constexpr size_t kMinRootAreaSize = 32;

  // An area of zeros is an empty tree.
  AllocationTree(NodeStore& store, const Limits& limits, ConstByteSpan rootArea);

  // The longest stretch from `key`, of at most `maxLength` keys, that one leaf maps to consecutive
  // values. A value of 0 means that the whole stretch is unmapped.
  Run Find(uint64_t key, uint64_t maxLength);

  // Maps the range, or unmaps it when its value is 0.
  void Modify(Run range);

  // A key from which on nothing is mapped: the end of the last run.
  uint64_t KeyEnd();

  // Writes every changed node but the root to a new block.
  void Flush();

  // The root area. Directly after Flush it describes the whole tree.
  Bytes SaveRoot() const;

  // An independent copy of a tree that has just been flushed. It reads the nodes for itself.
  AllocationTree Snapshot() const { return {*store_, limits_, SaveRoot()}; }

 private:
  enum class State {
    Clean,
    Modified,  // Its block still holds the old content.
    LaidOut,   // Has a new block, which is still to be written.
  };

  struct Node {
    uint8_t level = 0;   // 0 for a leaf. Above, each run is {child's lower bound, its block, 1}.
    uint64_t key = 0;    // The lower bound of the keys below this node.
    uint64_t block = 0;  // 0 until the node has been stored.
    std::vector<Run> runs;
    State state = State::Clean;

    void MarkModified();
  };

  struct Leaf {
    Node& node;
    uint64_t keyEnd;  // Where the next leaf takes over.
  };

  using NodeId = std::pair<uint8_t, uint64_t>;  // Level and key.

  void Load(Node& node, ConstByteSpan bytes, uint64_t keyEnd) const;
  Node& LoadNode(const Run& entry, uint8_t level, uint64_t keyEnd);
  Leaf FindLeaf(uint64_t key);
  Node& FindParent(const Node& node);

  bool LayOutChangedNodes();
  bool GrowRoot();
  void MoveToNewBlock(Node& node);
  void Split(Node& node);
  void RemoveNode(Node& leaf);
  void LowerFirstKey(Node& node);

  NodeStore* store_;
  Limits limits_;
  size_t rootAreaSize_;
  Node root_;
  std::map<NodeId, Node> nodes_;
};

}  // namespace backupmedia
