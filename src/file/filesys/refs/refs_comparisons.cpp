#include "file/filesys/refs/refs_comparisons.h"

namespace refs {

uint32_t SearchNode(const TreeNode& node, const KeyComparison& compare) {
  uint32_t low = 0;
  uint32_t high = node.RowCount() - 1;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const int order = compare(node.GetRow(middle).key);
    if (order == 0) {
      return middle;
    }
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

int QWordComparison::operator()(ByteView key) const {
  if (key.size() != sizeof(le64)) {
    ThrowCorrupted();
  }
  const uint64_t stored = key.Read<le64>();
  return sought_ < stored ? -1 : sought_ > stored ? 1 : 0;
}

int TreeIdComparison::operator()(ByteView key) const {
  if (key.size() != sizeof(ObjectId)) {
    ThrowCorrupted();
  }
  const auto stored = key.Read<ObjectId>();
  return sought_ < stored ? -1 : stored < sought_ ? 1 : 0;
}

int DirectorySelfComparison::operator()(ByteView key) const {
  constexpr uint16_t kSelfRow = 0x10;
  if (key.size() < 4) {
    ThrowCorrupted();
  }
  const uint16_t type = key.Read<le16>(0);
  return type == kSelfRow ? 0 : type > kSelfRow ? -1 : 1;
}

}  // namespace refs
