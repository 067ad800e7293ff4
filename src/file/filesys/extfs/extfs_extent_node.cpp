/*
 * Reads and edits one tree node in place: a header, then an array of equal-sized entries that are
 * extents in a leaf and child references above it. Constructors check the header first, because
 * every later index and count relies on it. Insertions, removals and moves all end in Replace,
 * which runs inside Change so that a buffered node is prepared before its bytes are touched and
 * marked dirty afterwards. The tree around the node is the callers' concern.
 */
#include "file/filesys/extfs/extfs_extent_node.h"

#include <algorithm>

namespace extfs {
namespace {

constexpr uint64_t kEntrySize = sizeof(ExtentRecord);

ExtentRecord ConvertExt(const Extent& extent) {
  RequireSound(extent.length <= extent.MaxLength());
  ExtentRecord record{};
  record.firstLogicalBlock = extent.logical;
  // The unwritten state is carried by the length: 5 unwritten blocks are stored as
  // kMaxWrittenLength + 5.
  record.length = extent.length + (extent.unwritten ? ExtentRecord::kMaxWrittenLength : 0);
  Split(extent.physical, record.startLow, record.startHigh);
  return record;
}

Extent ConvertExtFromDisk(const ExtentRecord& record) {
  // The comparison is strict because exactly kMaxWrittenLength denotes a full written extent.
  const bool unwritten = record.length > ExtentRecord::kMaxWrittenLength;
  return {record.firstLogicalBlock, Join(record.startLow, record.startHigh),
          record.length - (unwritten ? ExtentRecord::kMaxWrittenLength : 0), unwritten};
}

}  // namespace

Extent Extent::Within(uint64_t first, uint64_t end) const {
  // Clamping `end` to the new `first` gives an empty result instead of a wrapped length: for
  // blocks 10 to 19, Within(0, 5) has length 0 and Within(15, 30) has length 5.
  first = std::clamp(first, logical, End());
  return {first, PhysicalOf(first), std::clamp(end, first, End()) - first, unwritten};
}

ExtentNode::ExtentNode(MapArea& root) : bytes_(root) {
  ValidateHeader();
}

ExtentNode::ExtentNode(const Buffer& block, uint32_t level)
    : bytes_(block.MutableView()), buffer_(block), level_(level) {
  ValidateHeader();
}

void ExtentNode::Format(MutableByteView bytes) {
  const uint16_t capacity = (bytes.size() - sizeof(ExtentHeader)) / kEntrySize;
  bytes.Write(0, ExtentHeader{.magic = ExtentHeader::kMagic, .capacity = capacity});
}

void ExtentNode::ValidateHeader() const {
  const ExtentHeader& header = Header();
  // An index node must have an entry, so a descent through Choose finds a child in it.
  RequireSound(header.magic == ExtentHeader::kMagic && header.count <= header.capacity &&
               sizeof(header) + header.capacity * kEntrySize <= bytes_.size() &&
               (IsLeaf() || header.count != 0));
}

MutableByteView ExtentNode::Entries(uint32_t index, uint32_t count) const {
  return bytes_.Sub(sizeof(ExtentHeader) + index * kEntrySize, count * kEntrySize);
}

uint64_t ExtentNode::Key(uint32_t index) const {
  return Entries(index, 1).Read<le32>();
}

uint32_t ExtentNode::LowerBound(uint64_t logical) const {
  uint32_t low = 0;
  for (uint32_t high = Count(); low < high;) {
    const uint32_t middle = (low + high) / 2;
    if (Key(middle) < logical) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

uint32_t ExtentNode::Choose(uint64_t logical) const {
  // Counts the keys up to and including the block, then steps back one. With keys 10 and 20, block
  // 25 gives 1 and block 5 gives 0. An empty node also gives 0, so callers must compare with
  // Count().
  return std::max(LowerBound(logical + 1), 1U) - 1;
}

uint64_t ExtentNode::ChildAt(uint32_t index) const {
  const auto record = Entries(index, 1).Read<ExtentIndexRecord>();
  return Join(record.childLow, record.childHigh);
}

Extent ExtentNode::ExtentAt(uint32_t index) const {
  return ConvertExtFromDisk(Entries(index, 1).Read<ExtentRecord>());
}

template <class Action>
void ExtentNode::Change(Action action) const {
  if (buffer_) {
    buffer_.PrepareToWrite();
  }
  action();
  if (buffer_) {
    buffer_.MarkDirty();
  }
}

void ExtentNode::Replace(uint32_t index, uint32_t count, ConstByteSpan entries) const {
  const uint32_t added = entries.size() / kEntrySize;
  RequireSound(index + count <= Count() && added <= count + Room());
  const uint32_t following = Count() - index - count;
  const uint32_t newCount = index + added + following;
  Change([&] {
    // The tail moves first, since new entries that outnumber the old ones would overwrite it.
    CopyBytes(Entries(index + added, following), Entries(index + count, following));
    CopyBytes(Entries(index, added), entries);
    // Clears the slots given up at the end: replacing 3 of 5 entries by 1 leaves 3 and zeroes
    // slots 3 and 4.
    FillBytes(Entries(newCount, count - std::min(count, added)), 0);
    Header().count = newCount;
  });
}

void ExtentNode::ReplaceExtents(uint32_t index, uint32_t count,
                                std::span<const Extent> extents) const {
  Bytes records;
  for (const Extent& extent : extents) {
    Append(records, AsBytes(ConvertExt(extent)));
  }
  Replace(index, count, records);
}

void ExtentNode::InsertChild(uint32_t index, uint64_t key, uint64_t block) const {
  ExtentIndexRecord record{};
  record.firstLogicalBlock = key;
  Split(block, record.childLow, record.childHigh);
  Replace(index, 0, AsBytes(record));
}

void ExtentNode::SetKey(uint32_t index, uint64_t key) const {
  Change([&] { Entries(index, 1).Write(0, le32(key)); });
}

void ExtentNode::SetDepth(uint16_t depth) const {
  Change([&] { Header().depth = depth; });
}

void ExtentNode::MoveEntries(uint32_t index, const ExtentNode& target) const {
  const uint32_t count = Count() - index;
  // The source is emptied only after the copy, because the span passed here views its own bytes.
  target.Replace(0, 0, Entries(index, count));
  target.SetDepth(Depth());
  Replace(index, count, {});
}

}  // namespace extfs
