// The stored forms that the test builders of both versions share: rows, nodes that index them,
// trees split into nodes that fit a page, and the boot sector.
#pragma once

#include <functional>
#include <vector>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "formats/refs/layout.h"

struct RefsRow {
  Bytes key;
  Bytes value;
  uint16_t flags = 0;
  bool keyStartsValue = false;  // The key is stored only as the start of the value.
};
using RefsRows = std::vector<RefsRow>;

template <Storable T>
Bytes StoredBytes(const T& value) {
  const ConstByteSpan bytes = AsBytes(value);
  return Bytes(bytes.begin(), bytes.end());
}

namespace refs_forms {

// Both versions index a row in four bytes.
inline constexpr size_t kIndexEntrySize = 4;

Bytes EncodeRow(const RefsRow& row);

// A node of entries in their stored form. `information` follows the node's first four bytes;
// `indexEntry` gives the stored index entry of a row at an offset from the index header.
template <class IndexHeader, class IndexEntryOf>
Bytes MakeNode(const std::vector<Bytes>& entries, ConstByteSpan information,
               IndexEntryOf indexEntry) {
  Bytes node(sizeof(le32));
  Append(node, information);
  node.resize(AlignUp(node.size(), 8));
  const size_t headerOffset = node.size();
  const auto offset = [&] { return static_cast<uint32_t>(node.size() - headerOffset); };
  IndexHeader header{};
  node.resize(AlignUp(headerOffset + sizeof(header), 8));
  header.dataStart = offset();
  Bytes index;
  for (const Bytes& entry : entries) {
    const auto stored = indexEntry(offset());
    static_assert(sizeof(stored) == kIndexEntrySize);
    Append(index, AsBytes(stored));
    Append(node, entry);
  }
  header.dataEnd = offset();
  header.indexOffset = offset();
  header.rowCount = static_cast<uint32_t>(entries.size());
  Append(node, index);
  header.nodeEnd = offset();
  MutableByteView(node).Write<le32>(0, static_cast<uint32_t>(headerOffset));
  MutableByteView(node).Write(headerOffset, header);
  return node;
}

// Lays out rows in key order as a tree: nodes of at most `room` bytes of rows and index and at
// most `maxRows` rows, each branch row keyed by the last key below it. `writePage` stores a node
// that is not the root and answers the stored reference to it; the root is answered.
Bytes BuildTree(
    RefsRows rows, ConstByteSpan information, size_t room, size_t maxRows,
    const std::function<Bytes(const RefsRows& rows, ConstByteSpan information)>& makeLeaf,
    const std::function<Bytes(ConstByteSpan node)>& writePage);

// Sets the flag of the last row, whose values should then be page references.
RefsRows AsBranch(RefsRows rows);

// One sector holding `boot`, after `edit`, with its checksum.
Bytes SealBootSector(refs::BootSector boot, uint32_t sectorSize,
                     const std::function<void(refs::BootSector& boot)>& edit);

}  // namespace refs_forms
