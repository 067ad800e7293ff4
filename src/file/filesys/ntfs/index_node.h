// One node of an index tree, and the orders that trees keep their keys in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "formats/ntfs/index_layout.h"

namespace ntfs {

class Collator {
 public:
  // File names, without regard to case.
  static Collator FileNamesCollator(std::span<const char16_t> upcase) {
    return {kCollationFileName, 0, upcase};
  }
  static Collator SecurityIdCollator();
  static Collator SecurityHashCollator();
  static Collator ObjectIdCollator();
  static Collator ReparsePointCollator();

  uint32_t Rule() const { return rule_; }

  // Throws FileError::Corrupted for a key that is too short to be compared.
  void CheckKey(ConstByteSpan key) const;

  // Negative, 0 or positive. Other systems store POSIX names that differ in case alone; the exact
  // comparison puts those in their order.
  int Compare(ConstByteSpan a, ConstByteSpan b, bool exact) const;

 private:
  Collator(uint32_t rule, size_t keySize, std::span<const char16_t> upcase = {})
      : rule_(rule), keySize_(keySize), upcase_(upcase) {}

  uint32_t rule_;
  size_t keySize_;
  std::span<const char16_t> upcase_;
};

// Entries are handled as they would stand in a leaf: header, key and data, without a child.
Bytes MakeFileNameEntry(uint64_t fileReference, ConstByteSpan key);
Bytes MakeViewEntry(ConstByteSpan key, ConstByteSpan data);
ConstByteSpan KeyOf(ConstByteSpan entry);

struct IndexNode {
  // An $INDEX_ROOT value, and an index block whose protection has been removed.
  // FileError::Corrupted for anything that leaves the node.
  static IndexNode ParseRoot(ConstByteSpan value, const Collator& collator);
  static IndexNode ParseBlock(ConstByteSpan block, const Collator& collator);

  static IndexNode EmptyRoot(const IndexRootHeader& header);
  static IndexNode EmptyBlock(uint64_t vcn, uint32_t blockSize);

  bool IsLeaf() const { return children.empty(); }

  // These three are for blocks. The median is the entry in which the block's first half ends, but
  // never the first or the last entry.
  bool FitsBlock() const;
  size_t Median() const;
  Bytes EncodeProtectedBlock(uint32_t blockSize);

  Bytes EncodeRoot() const;

  Bytes header;  // Everything before the first entry.
  std::vector<Bytes> entries;
  std::vector<uint64_t> children;  // VCNs: none, or one before each entry and one after the last.
};

}  // namespace ntfs
