/*
 * Encodes rows and gathers them into trees from the leaves upward. BuildTree sizes rows with
 * EncodeRow, passes each group to makeLeaf, stores the nodes through writePage and starts again
 * with one row for each, flagged by AsBranch, until a single node is left as the root.
 */
#include "support/refs/stored_forms.h"

#include <algorithm>

#include "formats/refs/volume.h"

namespace refs_forms {

Bytes EncodeRow(const RefsRow& row) {
  Bytes stored(sizeof(refs::RowHeader));
  // Without a separate key the value begins right after the header, where the key offset points in
  // both cases.
  if (!row.keyStartsValue) {
    Append(stored, row.key);
    stored.resize(AlignUp(stored.size(), 8));
  }
  const auto valueOffset = static_cast<uint16_t>(stored.size());
  Append(stored, row.value);
  stored.resize(AlignUp(stored.size(), 8));
  MutableByteView(stored).Write(
      0, refs::RowHeader{static_cast<uint32_t>(stored.size()), sizeof(refs::RowHeader),
                         static_cast<uint16_t>(row.key.size()), row.flags, valueOffset,
                         static_cast<uint32_t>(row.value.size())});
  return stored;
}

RefsRows AsBranch(RefsRows rows) {
  rows.back().flags |= refs::RowHeader::kLastOfBranch;
  return rows;
}

Bytes BuildTree(
    RefsRows rows, ConstByteSpan information, size_t room, size_t maxRows,
    const std::function<Bytes(const RefsRows& rows, ConstByteSpan information)>& makeLeaf,
    const std::function<Bytes(ConstByteSpan node)>& writePage) {
  for (bool leaves = true;; leaves = false) {
    const auto makeNode = [&](const RefsRows& node, ConstByteSpan about) {
      return makeLeaf(leaves ? node : AsBranch(node), about);
    };
    std::vector<RefsRows> nodes(1);
    size_t filled = 0;
    for (RefsRow& row : rows) {
      const size_t size = EncodeRow(row).size() + kIndexEntrySize;
      // A row larger than the room still gets a node of its own. Seven small rows with maxRows 3
      // make nodes of 3, 3 and 1, then a root of three; unless nodes can hold two rows, the levels
      // never shrink.
      if (filled != 0 && (filled + size > room || nodes.back().size() == maxRows)) {
        nodes.emplace_back();
        filled = 0;
      }
      filled += size;
      nodes.back().push_back(std::move(row));
    }
    // Only the root gets the information; no rows at all give one empty leaf.
    if (nodes.size() == 1) {
      return makeNode(nodes[0], information);
    }
    rows.clear();
    for (const RefsRows& node : nodes) {
      rows.push_back({node.back().key, writePage(makeNode(node, {}))});
    }
  }
}

Bytes SealBootSector(refs::BootSector boot, uint32_t sectorSize,
                     const std::function<void(refs::BootSector& boot)>& edit) {
  Bytes sector(sectorSize);
  if (edit) {
    edit(boot);
  }
  MutableByteView(sector).Write(0, boot);
  auto& stored = MutableByteView(sector).At<refs::BootSector>();
  // Computed after the edit, so edited fields are covered; the clamp keeps an edited length within
  // the sector.
  stored.checksum = refs::BootChecksum(
      sector, std::clamp<size_t>(stored.checksummedLength, sizeof(stored), sector.size()));
  return sector;
}

}  // namespace refs_forms
