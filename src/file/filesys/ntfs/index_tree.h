#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/non_copyable.h"
#include "file/filesys/ntfs/attribute.h"
#include "file/filesys/ntfs/index_node.h"

namespace ntfs {

// An index of a file record: a B-tree of entries in key order. Nodes are read once and kept, and
// every change is written through as one transaction. Siblings are never merged; a node goes when
// it becomes empty. An index must have only one tree object that changes it.
class ITree : public Common::NonCopyable {
  // An entry of a node or, further up in a path, the child that the path goes on through.
  struct Position {
    uint64_t vcn = 0;
    size_t index = 0;
  };
  using Path = std::vector<Position>;

 public:
  // A place in the tree, good until the tree next gains or loses an entry.
  class Iterator {
   public:
    // Stands before the first entry.
    explicit Iterator(ITree& tree) : tree_(&tree) {}

    // False at the end.
    bool Next();
    ConstByteSpan Entry() const;

   private:
    friend class ITree;

    IndexNode& Enter(uint64_t vcn);
    void DescendLeftmost(uint64_t vcn);
    void DescendRightmost(uint64_t vcn);
    bool FindNode(ConstByteSpan key, bool exact);
    bool IsOnEntry() const;

    ITree* tree_;
    Path path_;
    std::set<uint64_t> entered_;  // No walk enters a node twice, unless the tree is damaged.
  };

  // The record outlives the tree. FileError::Corrupted unless it has such an index.
  ITree(BaseFileRecord& record, std::u16string_view name, const Collator& collator);

  // Gives the record a new, empty index.
  static void Create(BaseFileRecord& record, std::u16string_view name, const Collator& collator,
                     AttributeType indexedType);

  std::optional<Iterator> Find(ConstByteSpan key);
  std::optional<Iterator> Last();

  // The first entry not below the key, provided that it lies in the node where the search ends.
  std::optional<Iterator> LowerBound(ConstByteSpan key);

  // FileError::AlreadyExists when the key is there.
  void Insert(Bytes entry);
  void Delete(Iterator at);

  // The new key has the length and the place in the order that the old one has.
  void ReplaceKey(const Iterator& at, ConstByteSpan key);

 private:
  static constexpr uint64_t kRootVcn = ~uint64_t{0};

  void Initialize();
  IndexNode& GetNode(uint64_t vcn);
  void CheckBlockGeometry() const;
  uint64_t BlockOffset(uint64_t vcn) const;

  void InsertAt(Path path, Bytes entry);
  void StoreGrownNode(Path path);
  void SplitIndexBuffer(uint64_t vcn, Position parent);
  uint64_t PushIndexRoot();
  std::optional<Bytes> PruneIndex(Path& path);

  uint64_t CreateIndexBuffer();
  void FreeIndexBuffer(uint64_t vcn);
  void WriteNode(uint64_t vcn);

  BaseFileRecord& record_;
  const Collator collator_;
  const Attribute root_;
  const Attribute allocation_;
  const Attribute bitmap_;
  uint64_t generation_ = 0;  // That of the store when the root was read.
  IndexRootHeader rootHeader_{};
  std::map<uint64_t, IndexNode> nodes_;
};

}  // namespace ntfs
