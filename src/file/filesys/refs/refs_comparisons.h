// The key orders of ReFS tables, and the search within one node, for both versions.
#pragma once

#include <algorithm>
#include <string_view>

#include "file/filesys/refs/refs_tree_walk.h"

namespace refs {

// The row that a search lands on in one node: the first whose key is not below the sought one, one
// that compares equal on the way, or the last.
uint32_t SearchNode(const TreeNode& node, const KeyComparison& compare);

class QWordComparison final : public KeyComparison {
 public:
  explicit QWordComparison(uint64_t sought) : sought_(sought) {}
  int operator()(ByteView key) const override;

 private:
  uint64_t sought_;
};

class TreeIdComparison final : public KeyComparison {
 public:
  explicit TreeIdComparison(const ObjectId& sought) : sought_(sought) {}
  int operator()(ByteView key) const override;

 private:
  ObjectId sought_;
};

class DirectorySelfComparison final : public KeyComparison {
 public:
  int operator()(ByteView key) const override;
};

// Orders entry names by their upper-case units, then by length. The sought name is upper case
// already; stored names go through the driver's table unit by unit.
template <class Driver>
class FileNameComparison final : public KeyComparison {
 public:
  FileNameComparison(const Driver& driver, std::u16string_view sought)
      : driver_(driver), sought_(sought) {}

  int operator()(ByteView key) const override {
    constexpr uint16_t kEntryRow = 0x30;
    if (key.size() < 4) {
      ThrowCorrupted();
    }
    const uint16_t type = key.Read<le16>(0);
    if (type != kEntryRow) {
      return type > kEntryRow ? -1 : 1;
    }
    const size_t length = key.size() / 2 - 2;
    for (size_t i = 0; i < std::min(length, sought_.size()); ++i) {
      const char16_t stored = driver_.Upcase(key.Read<le16>(4 + 2 * i));
      if (sought_[i] != stored) {
        return int32_t{sought_[i]} - int32_t{stored};
      }
    }
    return sought_.size() == length ? 0 : sought_.size() < length ? -1 : 1;
  }

 private:
  const Driver& driver_;
  std::u16string_view sought_;
};

}  // namespace refs
