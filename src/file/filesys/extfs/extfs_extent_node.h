#pragma once

#include <cstdint>
#include <span>

#include "file/filesys/extfs/extfs_supp.h"
#include "file/filesys/extfs/layout.h"

namespace extfs {

struct Extent {
  uint64_t End() const { return logical + length; }
  bool Contains(uint64_t block) const { return block >= logical && block < End(); }
  uint64_t PhysicalOf(uint64_t block) const { return physical + (block - logical); }
  uint64_t MaxLength() const { return ExtentRecord::kMaxWrittenLength - (unwritten ? 1 : 0); }
  // What lies within the logical blocks [first, end); its length may be 0.
  Extent Within(uint64_t first, uint64_t end) const;

  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;
  bool unwritten = false;
};

// A handle on one node of an extent tree. Its entries are sorted by their first logical block, the
// key. Every change leaves a valid node and marks its buffer dirty.
class ExtentNode {
 public:
  // These two throw FileError::Corrupted for a bad header.
  explicit ExtentNode(MapArea& root);
  ExtentNode(const Buffer& block, uint32_t level);

  // Writes the header of an empty leaf into zeros.
  static void Format(MutableByteView bytes);

  uint32_t Level() const { return level_; }  // 0 for the root.
  uint16_t Depth() const { return Header().depth; }
  bool IsLeaf() const { return Depth() == 0; }
  uint32_t Count() const { return Header().count; }
  uint32_t Room() const { return Header().capacity - Count(); }

  uint64_t Key(uint32_t index) const;
  // The number of entries whose key is below the block.
  uint32_t LowerBound(uint64_t logical) const;
  // The last entry whose key is not above the block, or else the first.
  uint32_t Choose(uint64_t logical) const;

  uint64_t ChildAt(uint32_t index) const;
  Extent ExtentAt(uint32_t index) const;

  // Puts extents in the place of `count` entries.
  void ReplaceExtents(uint32_t index, uint32_t count, std::span<const Extent> extents) const;
  void InsertChild(uint32_t index, uint64_t key, uint64_t block) const;
  void Erase(uint32_t index) const { Replace(index, 1, {}); }
  void SetKey(uint32_t index, uint64_t key) const;
  void SetDepth(uint16_t depth) const;
  // Moves the entries from `index` on into an empty node, which takes this one's depth.
  void MoveEntries(uint32_t index, const ExtentNode& target) const;

 private:
  ExtentHeader& Header() const { return bytes_.At<ExtentHeader>(); }
  void ValidateHeader() const;
  MutableByteView Entries(uint32_t index, uint32_t count) const;
  void Replace(uint32_t index, uint32_t count, ConstByteSpan entries) const;
  template <class Action>
  void Change(Action action) const;

  MutableByteView bytes_;
  Buffer buffer_;  // Null for the root.
  uint32_t level_ = 0;
};

}  // namespace extfs
