/*
 * Keeps a set of sector numbers in a binary search tree that stores no balance data in its nodes.
 * Insert compares the depth of a new leaf with the size of the tree and has a subtree rebuilt if
 * the leaf lies too deep; Remove rebuilds the whole tree once it has shrunk enough. Rebuilding
 * relinks the existing nodes in place. Nodes come from blocks that the set owns and return to a
 * free list.
 */
#include "file/filesys/fat/sequential_sector_set.h"

#include <algorithm>
#include <bit>
#include <ranges>

namespace {

// The last power in the table, 1.5^109, is about 1.56e19 and still fits into 64 bits; the next one
// would not.
constexpr size_t kMaxDepth = 110;

// Entry d is 1.5^d rounded up: the smallest tree in which a node may lie at depth d.
constexpr auto kMinimumSizeAtDepth = [] {
  // The table begins 1, 2, 3, 4, 6, 8, 12.
  std::array<uint64_t, kMaxDepth> sizes{};
  double power = 1;
  for (uint64_t& size : sizes) {
    size = static_cast<uint64_t>(power);
    size += static_cast<double>(size) < power ? 1 : 0;
    power *= 1.5;
  }
  return sizes;
}();

}  // namespace

bool SequentialSectorSet::Contains(uint32_t key) const {
  const Node* node = root_;
  while (node != nullptr && node->key != key) {
    node = key < node->key ? node->left : node->right;
  }
  return node != nullptr;
}

void SequentialSectorSet::Insert(uint32_t key) {
  // The path records links instead of nodes, so that a rebuild can hang a new subtree root into
  // its parent.
  std::array<Node**, kMaxDepth> path;
  size_t depth = 0;
  path[0] = &root_;
  while (Node* node = *path[depth]) {
    path[++depth] = key < node->key ? &node->left : &node->right;
  }
  Node* leaf = TakeNode();
  *leaf = {.key = key};
  *path[depth] = leaf;
  maximumSize_ = std::max(maximumSize_, ++size_);
  // Inserting 1 to 5 in ascending order puts the 5 at depth 4, which needs at least 6 nodes, so
  // the tree is rebuilt.
  if (size_ < kMinimumSizeAtDepth[depth]) {
    RebuildScapegoat(std::span(path).first(depth + 1));
  }
}

void SequentialSectorSet::Remove(uint32_t key) {
  Node** link = &root_;
  while (*link != nullptr && (*link)->key != key) {
    link = key < (*link)->key ? &(*link)->left : &(*link)->right;
  }
  Node* node = *link;
  if (node == nullptr) {
    return;
  }
  // The node must leave the tree first, because RecycleNode overwrites its left link.
  TreeRemove(link);
  RecycleNode(node);
  // Removals do not check depths, so the tree may be too deep for its size. After a maximum of
  // 100, the rebuild comes when 50 keys are left.
  if (--size_ != 0 && size_ <= maximumSize_ / 2) {
    RebuildAll();
  }
}

void SequentialSectorSet::Clear() {
  FlattenToVine(&root_);
  while (Node* node = root_) {
    root_ = node->right;
    RecycleNode(node);
  }
  size_ = 0;
  maximumSize_ = 0;
}

SequentialSectorSet::Node* SequentialSectorSet::TakeNode() {
  if (freeNodes_ == nullptr) {
    // The free list hands out the node added last, so adding them in reverse gives the nodes of a
    // block out in ascending order.
    for (Node& node : *blocks_.emplace_back(std::make_unique<NodeBlock>()) | std::views::reverse) {
      RecycleNode(&node);
    }
  }
  Node* node = freeNodes_;
  freeNodes_ = node->left;
  return node;
}

void SequentialSectorSet::RecycleNode(Node* node) {
  node->left = freeNodes_;
  freeNodes_ = node;
}

// `path` holds the links from the root down to a leaf that lies too deep.
void SequentialSectorSet::RebuildScapegoat(std::span<Node**> path) {
  // Climbs from the leaf and stops at the lowest ancestor with too few nodes for its height above
  // the leaf. `count` covers the subtree climbed so far, so that just the sibling side has to be
  // counted at each step. The root is left to RebuildAll, as Insert has already found it too
  // small.
  const size_t depth = path.size() - 1;
  uint64_t count = 1;
  for (size_t height = 1; height < depth; ++height) {
    Node** link = path[depth - height];
    const Node* child = *path[depth - height + 1];
    count += 1 + TreeCount((*link)->left == child ? (*link)->right : (*link)->left);
    if (count < kMinimumSizeAtDepth[height]) {
      TreeRebuild(link, count);
      return;
    }
  }
  RebuildAll();
}

void SequentialSectorSet::RebuildAll() {
  TreeRebuild(&root_, size_);
  maximumSize_ = size_;
}

void SequentialSectorSet::TreeRemove(Node** link) {
  Node* node = *link;
  if (node->right == nullptr) {
    *link = node->left;
    return;
  }
  Node** successorLink = &node->right;
  while ((*successorLink)->left != nullptr) {
    successorLink = &(*successorLink)->left;
  }
  Node* successor = *successorLink;
  *successorLink = successor->right;
  successor->left = node->left;
  // The successor may be the right child itself. It is unlinked before this copy, as it would
  // otherwise become its own child.
  successor->right = node->right;
  *link = successor;
}

uint64_t SequentialSectorSet::TreeCount(const Node* subtree) {
  // Holds the nodes whose right side is still to be visited, at most one per level.
  std::array<const Node*, kMaxDepth> pending;
  size_t depth = 0;
  uint64_t count = 0;
  while (subtree != nullptr || depth != 0) {
    if (subtree != nullptr) {
      pending[depth++] = subtree;
      subtree = subtree->left;
    } else {
      subtree = pending[--depth]->right;
      ++count;
    }
  }
  return count;
}

// `count` must be the exact number of nodes, or a rotation would run off the chain. For 5 nodes,
// `complete` is 3: two rotations move the surplus nodes to the bottom level, and one more leaves a
// tree of three levels.
void SequentialSectorSet::TreeRebuild(Node** link, uint64_t count) {
  FlattenToVine(link);
  uint64_t complete = std::bit_floor(count + 1) - 1;
  RotateVineLeft(link, count - complete);
  while (complete > 1) {
    complete /= 2;
    RotateVineLeft(link, complete);
  }
}

// Leaves a chain of right links in key order.
void SequentialSectorSet::FlattenToVine(Node** link) {
  // Each rotation lifts a left child above its parent; the link moves down once no left child
  // remains.
  while (Node* node = *link) {
    if (Node* left = node->left) {
      node->left = left->right;
      left->right = node;
      *link = left;
    } else {
      link = &node->right;
    }
  }
}

// Rotates at every second node from the top.
void SequentialSectorSet::RotateVineLeft(Node** link, uint64_t rotations) {
  for (; rotations != 0; --rotations) {
    Node* node = *link;
    Node* right = node->right;
    // The subtree between the two nodes changes parents here, which keeps the key order.
    node->right = right->left;
    right->left = node;
    *link = right;
    link = &right->right;
  }
}
