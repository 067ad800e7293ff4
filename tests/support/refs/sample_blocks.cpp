/*
 * Builds single ReFS blocks in memory, with each field written at a literal offset. Blocks of
 * version 3 end in SealV3 and those of version 1 in SealV1; both put the block's own number in its
 * header and then checksum the whole block, so the other fields must be in place by then. Rows go
 * into a node and the node into a tree page, which holds no checksum of itself: Refer computes
 * that for whoever points to the page.
 */
#include "support/refs/sample_blocks.h"

#include <algorithm>
#include <bit>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "common/checksum.h"
#include "formats/refs/checksums.h"
#include "support/data.h"

namespace refs_samples {
namespace {

constexpr uint32_t kCrc32cKind = 0x08010000;
constexpr uint32_t kCrc64Kind = 0x08020000;
constexpr uint32_t kPaddedSlot = 0x68;
constexpr uint32_t kV1Reference = 0x18;

// Clusters at +0x00, kind at +0x20, length at +0x24 and the checksum at +0x28.
void WriteReference(const MutableByteView& block, size_t at, const refs::PageReference& reference) {
  for (size_t i = 0; i < reference.clusters.size(); ++i) {
    block.Write(at + 8 * i, le64(reference.clusters[i]));
  }
  block.Write(at + 0x20, le32(reference.checksumKind));
  block.Write(at + 0x24, le32(reference.checksumLength));
  block.Write(at + 0x28, le64(reference.checksum));
}

// Zeroes the slot, then writes there a reference to `cluster` with the CRC-32C of the block.
void SealV3(Bytes& block, uint64_t cluster, uint32_t at, uint32_t slot) {
  const MutableByteView view(block);
  // The cluster number goes in first because the checksum covers it.
  view.Write(0x20, le64(cluster));
  FillBytes(view.Sub(at, slot).Span(), 0);
  // Crc32c runs while the arguments are built, before WriteReference touches the slot, so it still
  // sees zeros there. The reference takes 0x30 bytes; in a slot of 0x68 the other 0x38 stay zero.
  WriteReference(view, at,
                 {.clusters = {cluster, 0, 0, 0},
                  .checksumKind = kCrc32cKind,
                  .checksumLength = 4,
                  .checksum = Crc32c(block)});
}

// Page number at +0x00, kind at +0x08, length at +0x0C, the CRC-64 of the page at +0x10.
void SealV1(Bytes& page, uint64_t number, uint32_t at) {
  const MutableByteView view(page);
  view.Write(0x00, le64(number));
  FillBytes(view.Sub(at, kV1Reference).Span(), 0);
  // Taken before the reference is written, since the checksum counts its own 24 bytes as zero.
  const uint64_t checksum = resizer::TableChecksum64(page);
  view.Write(at, le64(number));
  view.Write(at + 0x08, le32(kCrc64Kind));
  view.Write(at + 0x0C, le32(8));
  view.Write(at + 0x10, le64(checksum));
}

// What no reader looks at still varies, as on a volume: an identifier of the volume.
void WriteVolumeId(const MutableByteView& block, size_t at) {
  for (size_t i = 0; i < 16; ++i) {
    block.data()[at + i] = static_cast<uint8_t>(0x3D + 29 * i);
  }
}

}  // namespace

Bytes BootSector(const BootFields& fields) {
  Bytes sector(kSectorSize);
  const MutableByteView view(sector);
  view.WriteBytes(0x00, Bytes{0xEB, 0x52, 0x90});
  view.WriteBytes(0x03, ToBytes("ReFS"));
  view.WriteBytes(0x10, ToBytes("FSRS"));
  view.Write(0x14, le16(kSectorSize));
  view.Write(0x18, le64(fields.sectorCount));
  view.Write(0x20, le32(kSectorSize));
  view.Write(0x24, le32(fields.sectorsPerCluster));
  view.Write(0x28, fields.majorVersion);
  view.Write(0x29, fields.minorVersion);
  view.Write(0x38, le64(0x5E7A11D0C0FFEE21));
  uint16_t checksum = 0;
  for (size_t i = 0x03; i < sector.size(); ++i) {
    // Skipping the two bytes is not the same as summing them as zeros: each summed byte also
    // rotates the checksum.
    if (i != 0x16 && i != 0x17) {
      // The rotation is of 16 bits and the cast drops any carry. From zero, the bytes of "ReFS"
      // give 0x0052, 0x008E, 0x008D and then 0x8099, where the low bit of 0x008D has moved to the
      // top.
      checksum = static_cast<uint16_t>(std::rotr(checksum, 1) + sector[i]);
    }
  }
  view.Write(0x16, le16(checksum));
  return sector;
}

Bytes Superblock(uint64_t cluster, uint32_t slot, const std::array<uint64_t, 2>& checkpoints) {
  Bytes block(kCluster);
  const MutableByteView view(block);
  view.WriteBytes(0x00, ToBytes("SUPB"));
  view.Write(0x04, le32(2));
  WriteVolumeId(view, 0x50);
  view.Write(0x68, le64(1));
  view.Write(0x70, le32(0xC0));
  view.Write(0x74, le32(2));
  view.Write(0x78, le32(kSuperblockSelf));
  view.Write(0x7C, le32(slot));
  // The two entries fill 0xC0 to 0xCF, right up to the self reference at 0xD0; the words at 0x70
  // and 0x74 give their offset and count.
  view.Write(0xC0, le64(checkpoints[0]));
  view.Write(0xC8, le64(checkpoints[1]));
  SealV3(block, cluster, kSuperblockSelf, slot);
  return block;
}

Bytes Checkpoint(uint64_t cluster, uint64_t sequence,
                 const std::vector<refs::PageReference>& roots) {
  Bytes block(kCluster);
  const MutableByteView view(block);
  view.WriteBytes(0x00, ToBytes("CHKP"));
  view.Write(0x04, le32(2));
  view.Write(0x54, le16(3));
  view.Write(0x56, le16(1));
  view.Write(0x58, le32(kCheckpointSelf));
  view.Write(0x5C, le32(kPaddedSlot));
  view.Write(0x60, le64(sequence));
  view.Write(0x90, le32(static_cast<uint32_t>(roots.size())));
  for (size_t i = 0; i < roots.size(); ++i) {
    // The first slot belongs to the self reference, hence i + 1: root 0 lies at 0x138 and root 12
    // at 0x618. The list of offsets from 0x94 has room for 15 entries before it would run into the
    // self reference.
    const auto at = static_cast<uint32_t>(kCheckpointSelf + kPaddedSlot * (i + 1));
    view.Write(0x94 + 4 * i, le32(at));
    WriteReference(view, at, roots[i]);
    // Volumes leave other bytes in the rest of a root's slot, which its checksum covers.
    for (uint32_t pad = sizeof(refs::PageReference); pad < kPaddedSlot; ++pad) {
      // With 13 roots pad + i is at most 0x73, so no byte comes out as zero, and a checksum that
      // takes the padding for zeros differs.
      block[at + pad] = static_cast<uint8_t>(0xA5 ^ (pad + i));
    }
  }
  SealV3(block, cluster, kCheckpointSelf, kPaddedSlot);
  return block;
}

refs::PageReference Refer(uint64_t first, ConstByteSpan page) {
  // The checksum is of the page as it stands, so a page must be complete before it is referred to,
  // and a tree is made from its leaves up.
  return {.clusters = {first, first + 1, first + 2, first + 3},
          .checksumKind = kCrc64Kind,
          .checksumLength = 8,
          .checksum = resizer::TableChecksum64(page)};
}

Bytes Row(uint16_t flags, uint16_t keyOffset, ConstByteSpan key, uint16_t valueOffset,
          ConstByteSpan value) {
  // The larger end counts because the value may end inside the key. A key of 0x30 bytes at 0x10
  // with a value of 8 bytes at 0x20 ends at 0x40, not 0x28.
  const size_t end = std::max(keyOffset + key.size(), valueOffset + value.size());
  Bytes row(AlignUp(end, 8));
  const MutableByteView view(row);
  view.Write(0x00, le32(static_cast<uint32_t>(row.size())));
  view.Write(0x04, le16(keyOffset));
  view.Write(0x06, le16(static_cast<uint16_t>(key.size())));
  view.Write(0x08, le16(flags));
  view.Write(0x0A, le16(valueOffset));
  view.Write(0x0C, le32(static_cast<uint32_t>(value.size())));
  // Both offsets must be 0x10 or more, or the header just written is overwritten. Where key and
  // value overlap, the value's bytes remain.
  view.WriteBytes(keyOffset, key);
  view.WriteBytes(valueOffset, value);
  return row;
}

// The index header's offsets count from its start: the data start at +0x00, the data end at +0x04,
// the index at +0x10, the row count at +0x14 and the node's end at +0x20. The data begins at 0x28.
// Each index entry keeps the row's offset in its low half; the high half is all ones.
Bytes Node(const NodeFields& fields) {
  constexpr uint32_t kDataStart = 0x28;
  std::vector<uint32_t> offsets;
  Bytes data;
  for (const Bytes& row : fields.rows) {
    offsets.push_back(kDataStart + static_cast<uint32_t>(data.size()));
    Append(data, row);
  }
  // Two rows of 0x28 and 0x30 bytes start at 0x28 and 0x50. With 8 free bytes in the data and 0x10
  // before the index, the data ends at 0x88, the index starts at 0x98 and the node ends at 0xA0.
  const auto dataEnd = static_cast<uint32_t>(kDataStart + data.size() + fields.freeInData);
  const uint32_t indexOffset = dataEnd + fields.freeBeforeIndex;
  const auto rowCount = static_cast<uint32_t>(fields.rows.size());
  const uint32_t nodeEnd = indexOffset + 4 * rowCount;

  Bytes body(fields.headerOffset + nodeEnd);
  const MutableByteView view(body);
  view.Write(0x00, le32(fields.headerOffset));
  for (size_t at = 4; at < fields.headerOffset; ++at) {
    body[at] = static_cast<uint8_t>(at * 7);
  }
  const MutableByteView header = view.From(fields.headerOffset);
  header.Write(0x00, le32(kDataStart));
  header.Write(0x04, le32(dataEnd));
  header.Write(0x08, le32(0x1A0));
  header.Write(0x0C, le32(0x200));
  header.Write(0x10, le32(indexOffset));
  header.Write(0x14, le32(rowCount));
  header.Write(0x20, le32(nodeEnd));
  header.WriteBytes(kDataStart, data);
  for (uint32_t i = 0; i < rowCount; ++i) {
    // A key order of {2, 0, 1} makes the first entry name the third stored row. It needs an entry
    // for each row; at() throws for a row that does not exist.
    const uint16_t stored = fields.keyOrder.empty() ? static_cast<uint16_t>(i) : fields.keyOrder[i];
    // A row at 0x50 is stored as 0xFFFF0050, so offsets must stay below 0x10000.
    header.Write(indexOffset + 4 * i, le32(0xFFFF0000 | offsets.at(stored)));
  }
  return body;
}

Bytes TreePage(uint64_t first, const refs::ObjectId& tree, ConstByteSpan node) {
  Bytes page(4 * kCluster);
  const MutableByteView view(page);
  view.WriteBytes(0x00, ToBytes("MSB+"));
  view.Write(0x04, le32(2));
  for (uint64_t i = 0; i < 4; ++i) {
    view.Write(0x20 + 8 * i, le64(first + i));
  }
  view.Write(0x40, le64(tree.first));
  view.Write(0x48, le64(tree.second));
  // The node may take up to 16304 bytes, the four clusters less the 0x50 before it.
  view.WriteBytes(0x50, node);
  return page;
}

Bytes ObjectTableValue(const refs::PageReference& root, size_t length) {
  Bytes value(length);
  const MutableByteView view(value);
  view.Write(0x00, le64(2));
  view.Write(0x08, le32(0x18));
  view.Write(0x0C, le32(0x30));
  view.Write(0x10, le32(0x50));
  // The reference fills 0x20 to 0x4F, which is why a value needs at least 80 bytes.
  WriteReference(view, 0x20, root);
  return value;
}

Bytes V1Superblock(uint64_t page, const std::array<uint64_t, 2>& checkpoints) {
  Bytes block(kV1Page);
  const MutableByteView view(block);
  view.Write(0x20, le64(1));
  WriteVolumeId(view, 0x30);
  view.Write(0x48, le64(1));
  view.Write(0x50, le32(0xA0));
  view.Write(0x54, le32(2));
  view.Write(0x58, le32(kV1SuperblockSelf));
  view.Write(0x5C, le32(kV1Reference));
  view.Write(0xA0, le64(checkpoints[0]));
  view.Write(0xA8, le64(checkpoints[1]));
  SealV1(block, page, kV1SuperblockSelf);
  return block;
}

Bytes V1Checkpoint(uint64_t page, uint64_t sequence, const std::array<uint64_t, 6>& roots) {
  Bytes block(kV1Page);
  const MutableByteView view(block);
  // The sequence is stored twice, here and at 0x40.
  view.Write(0x08, le64(sequence));
  view.Write(0x20, le64(1));
  view.Write(0x34, le16(1));
  view.Write(0x36, le16(2));
  view.Write(0x38, le32(kV1CheckpointSelf));
  view.Write(0x3C, le32(kV1Reference));
  view.Write(0x40, le64(sequence));
  view.Write(0x58, le32(static_cast<uint32_t>(roots.size())));
  for (size_t i = 0; i < roots.size(); ++i) {
    const auto at = static_cast<uint32_t>(kV1CheckpointSelf + kV1Reference * (i + 1));
    view.Write(0x5C + 4 * i, le32(at));
    view.Write(at, le64(roots[i]));
    view.Write(at + 0x08, le32(kCrc64Kind));
    view.Write(at + 0x0C, le32(8));
    // Not the checksum of any page, as only page numbers are given here: an arbitrary value that
    // differs for each root, the product wrapping at 64 bits.
    view.Write(at + 0x10, le64(0x9E3779B97F4A7C15 * (i + 1)));
  }
  SealV1(block, page, kV1CheckpointSelf);
  return block;
}

}  // namespace refs_samples
