#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "common/bytes.h"
#include "file/filesys/hfsplus/btree_node.h"
#include "file/filesys/hfsplus/keys.h"
#include "file/filesys/hfsplus/nodes_cache.h"

namespace hfsplus {

// The engine under the catalog, the extents overflow file and the attributes file. Whatever does
// not fit a sound tree throws FileError::Corrupted.
class BTree {
 public:
  // Stands on a leaf record and walks on in key order. It shows the tree as it was when the
  // cursor was made: seek again after a change.
  class Cursor {
   public:
    bool AtEnd() const { return !node_; }
    ConstByteSpan Key() const { return node_->Key(record_); }
    ConstByteSpan Data() const { return node_->Data(record_); }
    void Next();

   private:
    friend class BTree;

    Cursor(BTree& tree, NodesCache::NodePtr node, size_t record);
    void SkipFinishedNodes();

    BTree* tree_;
    NodesCache::NodePtr node_;
    size_t record_;
    uint32_t nodesPassed_ = 0;
  };

  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  virtual ~BTree() = default;

  // At the first record whose key is not below `key`.
  Cursor Seek(ConstByteSpan key);
  // At the first record whose key is above `key`.
  Cursor SeekAfter(ConstByteSpan key);
  // At the record with an equal key, or at the end.
  Cursor Find(ConstByteSpan key);

  // Differs after every change.
  uint64_t Generation() const { return generation_; }

  // Makes all of `steps`' changes to this tree or, when it throws, none. When the tree runs out of
  // nodes the changes are dropped, the file grows and `steps` runs again, so whatever else it does
  // must come after its last change to this tree. A call within `steps` joins the outer change.
  void Change(const std::function<void()>& steps);

 protected:
  BTree();

  // Reads the header node of a file of `fileSize` bytes. An HFSX catalog passes the format that
  // holds if its header asks for binary comparison.
  void Open(uint64_t fileSize, const KeyFormat& keys, const KeyFormat* binaryKeys = nullptr);

  uint32_t NodeSize() const { return header_.nodeSize; }
  uint32_t TotalNodes() const { return header_.totalNodes; }

  // Only within Change. AddRecord wants a key that is absent, the others one that is present.
  void AddRecord(ConstByteSpan key, ConstByteSpan data);
  void UpdateRecord(ConstByteSpan key, ConstByteSpan data);
  void DeleteRecord(ConstByteSpan key);

  void WriteDirtyNodes();

 private:
  struct RecordPosition {
    uint32_t node;
    size_t record;
  };

  // Leaves Change's steps so that the file can grow.
  struct OutOfNodes {};

  static constexpr unsigned kLeafHeight = 1;

  // The file that holds the tree.
  virtual void ReadTreeBytes(uint64_t offset, ByteSpan bytes) = 0;
  virtual void WriteTreeBytes(uint64_t offset, ConstByteSpan bytes) = 0;
  // Called before every change; throws to forbid it.
  virtual void BeginTreeChange() = 0;
  // Calls WriteDirtyNodes, and writes whatever else must agree with the nodes.
  virtual void FlushMetadata() = 0;
  // Appends zeroed nodes after the last one and returns their number.
  virtual uint32_t AllocateNewUnusedNodesBunch() = 0;

  // Reading: btree.cpp.
  NodeBlock LoadNode(uint32_t index);
  // An index or leaf node, which must be of that height.
  NodesCache::NodePtr Node(uint32_t index, unsigned height);
  // The node of that height under which the key belongs.
  uint32_t Descend(ConstByteSpan key, unsigned height);
  // The last record whose key is not above `key`, or the first.
  size_t FloorRecord(const NodeBlock& node, ConstByteSpan key) const;

  // Changing: btree_changes.cpp.
  bool TryChange(const std::function<void()>& steps);
  RecordPosition FindPositionByKey(ConstByteSpan key, unsigned height);
  RecordPosition PositionOfLeafRecord(ConstByteSpan key);
  RecordPosition PositionOfIndexRecord(uint32_t child, unsigned height, ConstByteSpan firstKey);
  NodeBlock& ModifyNode(uint32_t index, unsigned height);
  void InsertRecord(RecordPosition position, unsigned height, Bytes record, bool replace = false);
  void AddRestOfRecords(uint32_t index, unsigned height, std::deque<Bytes> rest);
  void RemoveRecord(RecordPosition position, unsigned height);
  Bytes IndexRecordFor(uint32_t index, unsigned height);
  void CorrectIndexRecordsForNode(uint32_t index, unsigned height, ConstByteSpan oldFirstKey);
  void MakeRootNode();
  uint32_t AddNode(unsigned height);
  uint32_t InsertNodeAfter(uint32_t index, unsigned height);
  void DeleteNode(uint32_t index, unsigned height);

  // The map of used nodes: btree_map.cpp.
  struct MapPiece {
    uint32_t node;
    size_t record;
    uint64_t firstBit;
    uint64_t bitCount;
  };
  void LoadBTreeMap();
  uint32_t AllocateNode();
  void AddMapNode();
  void RequireNotPartOfMap(uint32_t index) const;
  void SetInBTreeMap(uint32_t index, bool used);

  const KeyFormat* keys_ = nullptr;
  BTreeHeaderRecord header_{};
  std::vector<MapPiece> map_;
  NodesCache cache_;
  uint64_t generation_ = 0;
  bool changing_ = false;
  // How many free nodes the running operation must leave.
  uint32_t spareNodes_ = 0;
};

}  // namespace hfsplus
