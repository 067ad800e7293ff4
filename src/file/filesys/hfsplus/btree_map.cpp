// The map of used nodes: one bit per node, in pieces that lie in the header node and in the chain
// of map nodes that starts there.
#include <algorithm>

#include "common/file_error.h"
#include "file/filesys/hfsplus/bitmap.h"
#include "file/filesys/hfsplus/btree.h"

namespace hfsplus {
namespace {

constexpr size_t kHeaderMapRecord = 2;

// A map node's descriptor and two offsets, and two unused bytes that keep its record a multiple
// of four bytes long.
constexpr size_t kMapNodeOverhead = 20;

}  // namespace

void BTree::LoadBTreeMap() {
  NodesCache::NodePtr node = cache_.Get(0);
  map_ = {{0, kHeaderMapRecord, 0, node->Record(kHeaderMapRecord).size() * 8}};
  while (const uint32_t index = node->NextNodeIndex()) {
    node = cache_.Get(index);
    if (node->Descriptor().kind != NodeKind::Map || map_.size() >= TotalNodes()) {
      throw MakeError(FileError::Corrupted);
    }
    const uint64_t firstBit = map_.back().firstBit + map_.back().bitCount;
    map_.push_back({index, 0, firstBit, node->Record(0).size() * 8});
  }
}

uint32_t BTree::AllocateNode() {
  while (map_.back().firstBit + map_.back().bitCount < TotalNodes()) {
    AddMapNode();
  }
  if (header_.freeNodes <= spareNodes_) {
    throw OutOfNodes();
  }
  for (const MapPiece& piece : map_) {
    const uint64_t bit =
        FindBit(cache_.Get(piece.node)->Record(piece.record), 0, piece.bitCount, false);
    if (bit < piece.bitCount && piece.firstBit + bit < TotalNodes()) {
      const auto index = static_cast<uint32_t>(piece.firstBit + bit);
      RequireNotPartOfMap(index);
      SetInBTreeMap(index, true);
      return index;
    }
  }
  throw MakeError(FileError::Corrupted);
}

// The new map node is the first node that the map did not cover, which cannot be in use.
void BTree::AddMapNode() {
  const MapPiece last = map_.back();
  const auto index = static_cast<uint32_t>(last.firstBit + last.bitCount);
  RequireNotPartOfMap(index);
  const Bytes record(NodeSize() - kMapNodeOverhead);
  map_.push_back({index, 0, index, record.size() * 8});
  cache_.Replace(index, NodeBlock(NodeSize(), NodeKind::Map, 0)).InsertRecord(0, record);
  SetInBTreeMap(index, true);
  cache_.Modify(last.node).SetNextNodeIndex(index);
}

void BTree::RequireNotPartOfMap(uint32_t index) const {
  if (std::ranges::find(map_, index, &MapPiece::node) != map_.end()) {
    throw MakeError(FileError::Corrupted);
  }
}

void BTree::SetInBTreeMap(uint32_t index, bool used) {
  const auto piece = std::ranges::find_if(map_, [index](const MapPiece& candidate) {
    return index < candidate.firstBit + candidate.bitCount;
  });
  if (piece == map_.end() || (used && header_.freeNodes == 0)) {
    throw MakeError(FileError::Corrupted);
  }
  const ByteSpan bits = cache_.Modify(piece->node).MutableRecord(piece->record);
  if (TestBit(bits, index - piece->firstBit) == used) {
    throw MakeError(FileError::Corrupted);
  }
  SetBit(bits, index - piece->firstBit, used);
  header_.freeNodes = used ? header_.freeNodes - 1 : header_.freeNodes + 1;
}

}  // namespace hfsplus
