/*
 * Checks the nodes of an index, reads and writes its blocks, and hands its entries to a traverser.
 * TraverseIndex starts at the resident root, from which CheckIndexRoot takes the geometry and the
 * first node. For a large index it opens an IndexAllocation with that geometry and reads stretches
 * of used blocks in batches. Each block passes CheckIndexBlock, which undoes the sector protection
 * and leaves the entries to CheckIndexBuffer, the check that the root goes through as well.
 * FinishIndexBlock goes the other way and turns a node into a protected block.
 */
#include "resizer/ntfs/index.h"

#include <algorithm>

namespace resizer::ntfs {

FileName IndexEntry::CheckFileName(const Volume& volume) const {
  Require(RecordNumber() < volume.Mft().recordCount, ThrowCorruptIndex);
  return FileName(Key(), ThrowCorruptIndex);
}

IndexNode IndexNode::CheckIndexBuffer(ByteSpan bytes, uint32_t unit, ErrorCallback onDefect) {
  const MutableByteView view(bytes, onDefect);
  auto& header = view.At<IndexNodeHeader>();
  Require(header.allocatedSize == bytes.size() && header.firstEntryOffset >= sizeof(header),
          onDefect);
  // indexLength counts from the node header, and the view ends there, so no entry can reach into
  // the unused part of the node.
  MutableByteView rest = view.Sub(0, header.indexLength).From(header.firstEntryOffset);
  IndexNode node(header, rest);

  const bool hasChildren = (header.flags & kNodeHasChildren) != 0;
  const size_t overhead = sizeof(IndexEntryHeader) + (hasChildren ? sizeof(le64) : 0);
  for (bool last = false; !last;) {
    const auto& entryHeader = rest.At<IndexEntryHeader>();
    // This minimum also keeps the loop moving, as it rules out a length of 0. A 16-byte header
    // with an 82-byte key needs 98 bytes, or 106 with a child VCN.
    Require(entryHeader.length >= entryHeader.keyLength + overhead, onDefect);
    const IndexEntry entry(rest.Sub(0, entryHeader.length));
    Require(entry.HasChild() == hasChildren, onDefect);
    if (hasChildren) {
      Require(entry.ChildVcn() % unit == 0, onDefect);
      ++node.children_;
    }
    last = entry.IsLast();
    rest = rest.From(entryHeader.length);
  }
  // The last entry has to end exactly where the used part ends.
  Require(rest.empty(), onDefect);
  return node;
}

IndexNode IndexNode::CheckIndexBlock(ByteSpan block, uint64_t vcn, uint32_t unit,
                                     ErrorCallback onDefect) {
  const MutableByteView view(block, onDefect);
  const auto& header = view.At<IndexBlockHeader>();
  // firstEntryOffset counts from the node header but the array offset from the start of the block,
  // so the block header is added before the two are compared. Entries must not begin inside the
  // array.
  const uint64_t entriesOffset =
      sizeof(header) + view.At<IndexNodeHeader>(sizeof(header)).firstEntryOffset;
  const uint64_t arrayEnd =
      header.protection.arrayOffset + header.protection.arrayCount * sizeof(le16);
  // TryUnpatchRecord changes the block, so it stands last and runs only once the other conditions
  // hold.
  Require(header.protection.magic == kIndexBlockMagic && header.vcn == vcn &&
              entriesOffset >= arrayEnd && TryUnpatchRecord(block, kIndexBlockArrayOffset),
          onDefect);
  return CheckIndexBuffer(block.subspan(sizeof(header)), unit, onDefect);
}

void FinishIndexBlock(ByteSpan block, uint64_t vcn, ConstByteSpan node) {
  const auto blockSize = static_cast<uint32_t>(block.size());
  const MutableByteView view(block, ThrowCorruptIndex);
  auto& header = view.At<IndexBlockHeader>();
  header.protection.magic = kIndexBlockMagic;
  header.protection.arrayOffset = kIndexBlockArrayOffset;
  header.protection.arrayCount = static_cast<uint16_t>(UpdateSequenceCount(blockSize));
  header.vcn = vcn;
  view.WriteBytes(sizeof(header), node);
  // Set after the node is copied in, which brings its own value. A 4096-byte block with a 24-byte
  // header leaves 4072. PatchRecord follows last because it has to work on the finished bytes.
  view.At<IndexNodeHeader>(sizeof(header)).allocatedSize = blockSize - uint32_t{sizeof(header)};
  PatchRecord(block);
}

IndexRoot CheckIndexRoot(const Volume& volume, const Attribute& root) {
  Ensure(root.Type() == AttributeType::IndexRoot, "not index root");
  Require(root.IsResident(), ThrowCorruptIndex);
  const MutableByteView value(root.Value(), ThrowCorruptIndex);
  const auto& header = value.At<IndexRootHeader>();
  const uint32_t blockSize = header.blockSize;
  const uint32_t sectorsPerBlock = blockSize / volume.SectorSize();
  Require(blockSize % volume.SectorSize() == 0 && IsValidSectorsCount(sectorsPerBlock) &&
              header.vcnsPerBlock == volume.IndexBlockUnit(blockSize),
          ThrowCorruptIndex);
  return {{root.Name(), blockSize, sectorsPerBlock, header.vcnsPerBlock},
          IndexNode::CheckIndexBuffer(value.From(sizeof(header)), header.vcnsPerBlock,
                                      ThrowCorruptIndex)};
}

IndexAllocation::IndexAllocation(File& file, IndexGeometry geometry, ErrorCallback onDefect)
    : volume_(file.GetVolume()), geometry_(std::move(geometry)) {
  Stream stream = file.LoadRunlist(AttributeType::IndexAllocation, geometry_.name, onDefect);
  Require(stream.size != 0 && stream.size % geometry_.blockSize == 0, onDefect);
  runs_ = std::move(stream.runs);
  inUse_ = file.LoadBitmap(stream.size / geometry_.blockSize, /*allowResident=*/true,
                           AttributeType::Bitmap, geometry_.name, onDefect);
  Require(inUse_.FindSet() != kNoBit, onDefect);
  residentBitmap_ = file.FindAttr(AttributeType::Bitmap, geometry_.name)->IsResident();
}

AlignedBuffer IndexAllocation::AllocateBatch() const {
  // One block is the least, even when a block is larger than the read size. A small index gets a
  // buffer for its used blocks only.
  const uint64_t blocks =
      std::max<uint64_t>(1, std::min(inUse_.Count(), kReadBatchBytes / geometry_.blockSize));
  return volume_.AllocateSectors(blocks * geometry_.sectorsPerBlock);
}

// Everything from `first` up to the result is in use and fits the batch. With room for 4 blocks,
// and 3 to 5 in use but 6 clear, a batch from 3 ends at 6.
uint64_t IndexAllocation::EndOfBatch(uint64_t first, const AlignedBuffer& batch) const {
  return inUse_.FindClear(first, first + batch.size() / geometry_.blockSize);
}

SectorArea IndexAllocation::AreaFrom(uint64_t block) const {
  return volume_.GetContinuousArea(runs_, block * geometry_.sectorsPerBlock);
}

void IndexAllocation::Read(uint64_t firstBlock, ByteSpan blocks) const {
  volume_.ReadAttributeSectors(runs_, firstBlock * geometry_.sectorsPerBlock, blocks);
}

void IndexAllocation::Write(uint64_t firstBlock, ConstByteSpan blocks) const {
  volume_.WriteAttributeSectors(runs_, firstBlock * geometry_.sectorsPerBlock, blocks);
}

void TraverseIndex(File& file, std::u16string_view name, IndexTraverser& traverser) {
  const std::optional<Attribute> attribute = file.FindAttr(AttributeType::IndexRoot, name);
  Require(attribute.has_value(), ThrowCorruptIndex);
  const IndexRoot root = CheckIndexRoot(file.GetVolume(), *attribute);
  // Entries come in storage order, the root first and then the blocks by number, not in the order
  // of their keys.
  for (const IndexEntry entry : root.node)
    traverser.ProcessRecord(kRootVcn, entry);
  // With an attribute list the next lookup may replace the record that the root is in.
  if (!root.IsLarge() || file.HasAttributeList())
    traverser.NextBuffer();
  if (!root.IsLarge())
    return;

  const IndexAllocation allocation(file, root.geometry);
  const uint32_t blockSize = root.geometry.blockSize;
  const uint32_t unit = root.geometry.unit;
  AlignedBuffer batch = allocation.AllocateBatch();
  for (uint64_t first = allocation.InUse().FindSet(); first != kNoBit;) {
    const uint64_t end = allocation.EndOfBatch(first, batch);
    allocation.Read(first, batch.Span().first((end - first) * blockSize));
    for (uint64_t block = first; block < end; ++block) {
      const ByteSpan bytes = batch.Span().subspan((block - first) * blockSize, blockSize);
      for (const IndexEntry entry : IndexNode::CheckIndexBlock(bytes, block * unit, unit)) {
        traverser.ProcessRecord(block * unit, entry);
      }
    }
    // The next read overwrites the batch, so the traverser must be done with the entries it still
    // views. For a large root without an attribute list, the first call here also covers the
    // root's entries.
    traverser.NextBuffer();
    first = allocation.InUse().FindSet(end);
  }
}

}  // namespace resizer::ntfs
