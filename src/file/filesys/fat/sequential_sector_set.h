#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The FAT sectors in which every entry points to the cluster after its own. A scapegoat tree with
// alpha = 2/3 over pooled nodes, so that the set of a large FAT costs no allocation per sector.
class SequentialSectorSet {
 public:
  bool Contains(uint32_t key) const;

  // The key must not be present.
  void Insert(uint32_t key);

  // Does nothing for an absent key.
  void Remove(uint32_t key);

  // Keeps the nodes for reuse.
  void Clear();

 private:
  struct Node {
    Node* left = nullptr;
    Node* right = nullptr;
    uint32_t key = 0;
  };
  using NodeBlock = std::array<Node, 1024>;

  Node* TakeNode();
  void RecycleNode(Node* node);
  void RebuildScapegoat(std::span<Node**> path);
  void RebuildAll();

  static void TreeRemove(Node** link);
  static uint64_t TreeCount(const Node* subtree);
  static void TreeRebuild(Node** link, uint64_t count);
  static void FlattenToVine(Node** link);
  static void RotateVineLeft(Node** link, uint64_t rotations);

  Node* root_ = nullptr;
  uint64_t size_ = 0;
  uint64_t maximumSize_ = 0;  // Since the whole tree was last rebuilt.
  std::vector<std::unique_ptr<NodeBlock>> blocks_;
  Node* freeNodes_ = nullptr;  // Chained through `left`.
};
