/*
 * Holds the bytes of one node and edits its records in place. Records are packed behind the
 * descriptor, and a table of 16-bit offsets grows back from the end of the block, with one extra
 * entry for the start of the free space. A record's length is the difference between neighbouring
 * offsets, so an insertion or deletion moves the bytes behind it and then rewrites the later
 * entries. Stored bytes have their table checked on construction, and the accessors rely on that.
 */
#include "file/filesys/hfsplus/btree_node.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/byte_view.h"
#include "common/file_error.h"

namespace hfsplus {
namespace {

constexpr size_t kOffsetSize = sizeof(be16);

size_t Padded(size_t size) {
  return size + size % 2;
}

}  // namespace

NodeBlock::NodeBlock(Bytes stored, const KeyFormat& keys) : bytes_(std::move(stored)) {
  CheckOffsets();
  const NodeKind kind = Descriptor().kind;
  // Nodes of other kinds hold records without keys, so only their offsets are checked.
  if (kind != NodeKind::Leaf && kind != NodeKind::Index) {
    return;
  }
  for (size_t i = 0; i < NumRecords(); ++i) {
    const ConstByteSpan key = Key(i);
    // The padding must fit as well: a 7-byte key in a 7-byte record would put the data at byte 8,
    // past the end.
    if (!keys.isValid(key) || Padded(key.size()) > Record(i).size()) {
      throw MakeError(FileError::Corrupted);
    }
  }
}

NodeBlock::NodeBlock(size_t nodeSize, NodeKind kind, uint8_t height) : bytes_(nodeSize) {
  NodeDescriptor descriptor{};
  descriptor.kind = kind;
  descriptor.height = height;
  MutableByteView(bytes_).Write(0, descriptor);
  SetOffset(0, sizeof(NodeDescriptor));
}

void NodeBlock::CheckOffsets() const {
  const size_t count = NumRecords();
  const size_t tableSize = (count + 1) * kOffsetSize;
  if (tableSize > bytes_.size()) {
    throw MakeError(FileError::Corrupted);
  }
  size_t previous = sizeof(NodeDescriptor);
  for (size_t i = 0; i <= count; ++i) {
    const size_t offset = Offset(i);
    // The free-space entry is checked too. Offsets may repeat, which makes an empty record, but
    // may not fall or reach into the table.
    if (offset < previous || offset > bytes_.size() - tableSize) {
      throw MakeError(FileError::Corrupted);
    }
    previous = offset;
  }
}

Bytes NodeBlock::MakeRecord(ConstByteSpan key, ConstByteSpan data) {
  // A 7-byte key with 4 bytes of data makes a 12-byte record with the data at byte 8.
  Bytes record(Padded(key.size()) + Padded(data.size()));
  std::ranges::copy(key, record.data());
  std::ranges::copy(data, record.data() + Padded(key.size()));
  return record;
}

NodeDescriptor NodeBlock::Descriptor() const {
  return ByteView(bytes_).Read<NodeDescriptor>(0);
}

void NodeBlock::SetNextNodeIndex(uint32_t index) {
  MutableByteView(bytes_).Write(offsetof(NodeDescriptor, fLink), be32(index));
}

void NodeBlock::SetPreviousNodeIndex(uint32_t index) {
  MutableByteView(bytes_).Write(offsetof(NodeDescriptor, bLink), be32(index));
}

void NodeBlock::SetNumRecords(size_t count) {
  MutableByteView(bytes_).Write(offsetof(NodeDescriptor, numRecords),
                                be16(static_cast<uint16_t>(count)));
}

size_t NodeBlock::Offset(size_t index) const {
  return ByteView(bytes_).Read<be16>(bytes_.size() - (index + 1) * kOffsetSize);
}

void NodeBlock::SetOffset(size_t index, size_t offset) {
  MutableByteView(bytes_).Write(bytes_.size() - (index + 1) * kOffsetSize,
                                be16(static_cast<uint16_t>(offset)));
}

ConstByteSpan NodeBlock::Record(size_t index) const {
  if (index >= NumRecords()) {
    throw MakeError(FileError::Corrupted);
  }
  const size_t offset = Offset(index);
  return ConstByteSpan(bytes_).subspan(offset, Offset(index + 1) - offset);
}

ByteSpan NodeBlock::MutableRecord(size_t index) {
  const size_t size = Record(index).size();
  return ByteSpan(bytes_).subspan(Offset(index), size);
}

ConstByteSpan NodeBlock::Key(size_t index) const {
  const ConstByteSpan record = Record(index);
  // The stored length leaves out its own two bytes, so a length of 6 gives an 8-byte key.
  const size_t size = sizeof(be16) + ByteView(record).Read<be16>(0);
  if (size > record.size()) {
    throw MakeError(FileError::Corrupted);
  }
  return record.first(size);
}

ConstByteSpan NodeBlock::Data(size_t index) const {
  return Record(index).subspan(Padded(Key(index).size()));
}

ByteSpan NodeBlock::MutableData(size_t index) {
  return MutableRecord(index).last(Data(index).size());
}

uint32_t NodeBlock::ChildNodeIndex(size_t index) const {
  return ByteView(Data(index)).Read<be32>(0);
}

size_t NodeBlock::LowerBound(ConstByteSpan key, const KeyFormat& keys) const {
  size_t low = 0;
  size_t high = NumRecords();
  // Records before low are below the key, and those from high on are not; when all are below it,
  // the result is the record count.
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (keys.compare(Key(middle), key) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool NodeBlock::HasRoomFor(size_t bytes, size_t count) const {
  const size_t records = NumRecords();
  // The table grows along with the records. With 3 records ending at 400 in a 512-byte node, a
  // record of 102 bytes just fits: 400 + 102 + 5 * 2 = 512.
  return Offset(records) + bytes + (records + count + 1) * kOffsetSize <= bytes_.size();
}

void NodeBlock::InsertRecord(size_t index, ConstByteSpan record) {
  const size_t count = NumRecords();
  if (index > count || !HasRoomFor(record.size())) {
    throw MakeError(FileError::Corrupted);
  }
  uint8_t* place = bytes_.data() + Offset(index);
  // The record must not be a view into this node, because this move would shift its bytes before
  // they are copied.
  std::memmove(place + record.size(), place, Offset(count) - Offset(index));
  std::ranges::copy(record, place);
  // Going down, each entry is built from a neighbour that has not changed yet. Inserting 10 bytes
  // at index 1 turns offsets 14, 30, 50 into 14, 30, 40, 60.
  for (size_t i = count + 1; i > index; --i) {
    SetOffset(i, Offset(i - 1) + record.size());
  }
  SetNumRecords(count + 1);
}

void NodeBlock::DeleteRecord(size_t index) {
  const ByteSpan record = MutableRecord(index);
  const size_t count = NumRecords();
  uint8_t* end = bytes_.data() + Offset(count);
  std::fill(std::copy(record.data() + record.size(), end, record.data()), end, uint8_t{0});
  // Here the order is upwards, for the same reason. The old free-space entry is then left over and
  // cleared, as it now lies in the free space.
  for (size_t i = index + 1; i < count; ++i) {
    SetOffset(i, Offset(i + 1) - record.size());
  }
  SetOffset(count, 0);
  SetNumRecords(count - 1);
}

void NodeBlock::Erase() {
  // A zeroed block fails CheckOffsets when loaded, since its first offset lies inside the
  // descriptor, so a stale link to a freed node is noticed.
  std::ranges::fill(bytes_, uint8_t{0});
}

}  // namespace hfsplus
