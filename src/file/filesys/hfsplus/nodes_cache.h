#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "file/filesys/hfsplus/btree_node.h"

namespace hfsplus {

// The nodes of one B-tree that are in memory. A change works on copies of the nodes it touches,
// so that it can be dropped as a whole; changed nodes stay until they are written.
class NodesCache {
 public:
  // Keeps its node alive whatever the cache does.
  using NodePtr = std::shared_ptr<const NodeBlock>;

  // How many unchanged nodes are kept, and how many changed ones call for a flush.
  static constexpr size_t kCapacity = 64;

  explicit NodesCache(std::function<NodeBlock(uint32_t index)> load);

  NodePtr Get(uint32_t index);

  // The running change's copy of a node; the reference lasts as long as the change.
  NodeBlock& Modify(uint32_t index);
  // The same for a node whose old content does not matter.
  NodeBlock& Replace(uint32_t index, NodeBlock node);

  // End the running change.
  void Commit();
  void RollBack();

  bool NeedsFlush() const { return dirty_.size() >= kCapacity; }

  // Hands out the committed changes in node order. A node stays dirty when `write` throws; the
  // first failure is thrown after the rest were tried.
  void Flush(const std::function<void(uint32_t index, const NodeBlock& node)>& write);

 private:
  void KeepClean(uint32_t index, NodePtr node);

  std::function<NodeBlock(uint32_t index)> load_;
  // An entry hides those for the same node in the maps below it.
  std::map<uint32_t, std::shared_ptr<NodeBlock>> changing_;
  std::map<uint32_t, NodePtr> dirty_;
  std::map<uint32_t, NodePtr> clean_;
};

}  // namespace hfsplus
