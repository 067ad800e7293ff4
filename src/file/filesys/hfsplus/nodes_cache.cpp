/*
 * Moves the nodes of a tree through three maps: a loaded node starts clean, a change works on a
 * copy in `changing_`, Commit passes that copy to `dirty_`, and a successful Flush makes it clean
 * again. Lookups search in the order changing, dirty, clean, so the newest content wins.
 */
#include "file/filesys/hfsplus/nodes_cache.h"

#include <utility>

#include "common/first_failure.h"

namespace hfsplus {

NodesCache::NodesCache(std::function<NodeBlock(uint32_t index)> load) : load_(std::move(load)) {}

NodesCache::NodePtr NodesCache::Get(uint32_t index) {
  if (const auto found = changing_.find(index); found != changing_.end()) {
    return found->second;
  }
  for (const auto* nodes : {&dirty_, &clean_}) {
    if (const auto found = nodes->find(index); found != nodes->end()) {
      return found->second;
    }
  }
  const auto node = std::make_shared<const NodeBlock>(load_(index));
  KeepClean(index, node);
  return node;
}

NodeBlock& NodesCache::Modify(uint32_t index) {
  const auto found = changing_.find(index);
  // Copies the node, so holders of the old pointer see no change and RollBack has only to drop the
  // copy.
  return found != changing_.end() ? *found->second : Replace(index, *Get(index));
}

NodeBlock& NodesCache::Replace(uint32_t index, NodeBlock node) {
  if (const auto found = changing_.find(index); found != changing_.end()) {
    // Assigns into the existing copy, so references handed out earlier in this change stay valid.
    return *found->second = std::move(node);
  }
  return *changing_.emplace(index, std::make_shared<NodeBlock>(std::move(node))).first->second;
}

void NodesCache::Commit() {
  for (auto& [index, node] : changing_) {
    dirty_[index] = std::move(node);
  }
  changing_.clear();
}

void NodesCache::RollBack() {
  changing_.clear();
}

void NodesCache::Flush(const std::function<void(uint32_t index, const NodeBlock& node)>& write) {
  FirstFailure failure;
  for (auto next = dirty_.begin(); next != dirty_.end();) {
    // Steps on before the erase below, which invalidates the iterator to the erased entry.
    const auto entry = next++;
    failure.Attempt([&] {
      write(entry->first, *entry->second);
      KeepClean(entry->first, entry->second);
      dirty_.erase(entry);
    });
  }
  failure.ThrowIfAny();
}

void NodesCache::KeepClean(uint32_t index, NodePtr node) {
  // Starting afresh costs little: the few nodes in steady use come back from the sector cache.
  if (clean_.size() >= kCapacity) {
    clean_.clear();
  }
  clean_[index] = std::move(node);
}

}  // namespace hfsplus
