#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "file/filesys/hfsplus/keys.h"
#include "file/filesys/hfsplus/layout.h"

namespace hfsplus {

// One B-tree node, byte for byte as it is stored. Its record offsets are always sound, and so are
// the keys of an index or leaf node. Asking for a record that it lacks throws
// FileError::Corrupted.
class NodeBlock {
 public:
  // Takes a node read from the volume. Throws FileError::Corrupted when it is not sound.
  NodeBlock(Bytes stored, const KeyFormat& keys);

  // A node without records or links.
  NodeBlock(size_t nodeSize, NodeKind kind, uint8_t height);

  // An index or leaf record: the key and the data, each padded to an even length.
  static Bytes MakeRecord(ConstByteSpan key, ConstByteSpan data);

  ConstByteSpan RawData() const { return bytes_; }

  NodeDescriptor Descriptor() const;
  size_t NumRecords() const { return Descriptor().numRecords; }
  uint32_t NextNodeIndex() const { return Descriptor().fLink; }
  void SetNextNodeIndex(uint32_t index);
  void SetPreviousNodeIndex(uint32_t index);

  ConstByteSpan Record(size_t index) const;
  ByteSpan MutableRecord(size_t index);

  // The parts of an index or leaf record.
  ConstByteSpan Key(size_t index) const;
  ConstByteSpan Data(size_t index) const;
  ByteSpan MutableData(size_t index);
  uint32_t ChildNodeIndex(size_t index) const;

  // The first record whose key is not below `key`, or NumRecords().
  size_t LowerBound(ConstByteSpan key, const KeyFormat& keys) const;

  // Whether `count` more records of `bytes` bytes in all fit.
  bool HasRoomFor(size_t bytes, size_t count = 1) const;

  // Throws FileError::Corrupted when there is no room.
  void InsertRecord(size_t index, ConstByteSpan record);
  void DeleteRecord(size_t index);

  // Leaves nothing but zeros, as a free node is stored.
  void Erase();

 private:
  // The offset of record `index`; that of the free space for NumRecords().
  size_t Offset(size_t index) const;
  void SetOffset(size_t index, size_t offset);
  void SetNumRecords(size_t count);
  void CheckOffsets() const;

  Bytes bytes_;
};

}  // namespace hfsplus
