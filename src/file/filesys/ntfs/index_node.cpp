#include "file/filesys/ntfs/index_node.h"

#include <algorithm>
#include <array>

#include "common/byte_view.h"
#include "formats/ntfs/attribute_values.h"
#include "formats/ntfs/collation.h"
#include "formats/ntfs/security.h"

namespace ntfs {
namespace {

constexpr size_t kEntryAlignment = 8;
constexpr size_t kRootNodeOffset = sizeof(IndexRootHeader);
constexpr size_t kBlockNodeOffset = sizeof(IndexBlockHeader);

using NameBuffer = std::array<char16_t, kMaxNameLength>;

ByteView StoredNameOf(ByteView key) {
  return key.Sub(sizeof(FileNameHeader), key.At<FileNameHeader>().nameLength * sizeof(char16_t));
}

std::u16string_view NameOf(ByteView key, NameBuffer& buffer) {
  const ByteView name = StoredNameOf(key);
  CopyBytes(AsWritableBytes(buffer), name);
  return {buffer.data(), name.size() / sizeof(char16_t)};
}

Bytes MakeEntry(ConstByteSpan header, ConstByteSpan key, ConstByteSpan data) {
  Bytes entry(header.begin(), header.end());
  Append(entry, key);
  Append(entry, data);
  entry.resize(AlignUp(entry.size(), kEntryAlignment));
  auto& stored = MutableByteView(entry).At<IndexEntryHeader>();
  stored.length = static_cast<uint16_t>(entry.size());
  stored.keyLength = static_cast<uint16_t>(key.size());
  return entry;
}

IndexNode ParseNode(ByteView bytes, size_t nodeOffset, size_t minimumHeaderSize,
                    const Collator& collator) {
  const auto& header = bytes.At<IndexNodeHeader>(nodeOffset);
  ByteView rest = bytes.Sub(nodeOffset, header.indexLength).From(header.firstEntryOffset);
  if (nodeOffset + header.firstEntryOffset < minimumHeaderSize)
    ThrowCorrupted();
  const bool hasChildren = (header.flags & kNodeHasChildren) != 0;

  IndexNode node{.header = Bytes(bytes.begin(), rest.begin())};
  while (true) {
    const auto& stored = rest.At<IndexEntryHeader>();
    if (stored.length % kEntryAlignment != 0 ||
        ((stored.flags & kEntryHasChild) != 0) != hasChildren) {
      ThrowCorrupted();
    }
    const ByteView whole = rest.Sub(0, stored.length);
    const ByteView body = whole.Sub(0, whole.size() - (hasChildren ? sizeof(le64) : 0));
    if (hasChildren)
      node.children.push_back(whole.Read<le64>(body.size()));
    if (body.At<IndexEntryHeader>().flags & kEntryIsEnd)
      return node;

    collator.CheckKey(KeyOf(body));
    node.entries.emplace_back(body.begin(), body.end());
    rest = rest.From(whole.size());
  }
}

size_t ChildFieldSize(const IndexNode& node) {
  return node.IsLeaf() ? 0 : sizeof(le64);
}

void AppendEntry(const IndexNode& node, size_t index, Bytes& out) {
  const size_t start = out.size();
  const bool isEnd = index == node.entries.size();
  const IndexEntryHeader end{};
  Append(out, isEnd ? AsBytes(end) : ConstByteSpan(node.entries[index]));
  if (!node.IsLeaf())
    Append(out, AsBytes(le64(node.children[index])));
  auto& header = MutableByteView(out).At<IndexEntryHeader>(start);
  header.length = static_cast<uint16_t>(out.size() - start);
  header.flags = (isEnd ? kEntryIsEnd : 0) | (node.IsLeaf() ? 0 : kEntryHasChild);
}

Bytes EncodeNode(const IndexNode& node, size_t nodeOffset) {
  Bytes out = node.header;
  for (size_t index = 0; index <= node.entries.size(); ++index)
    AppendEntry(node, index, out);
  auto& header = MutableByteView(out).At<IndexNodeHeader>(nodeOffset);
  header.firstEntryOffset = static_cast<uint32_t>(node.header.size() - nodeOffset);
  header.indexLength = static_cast<uint32_t>(out.size() - nodeOffset);
  header.flags = node.IsLeaf() ? 0 : kNodeHasChildren;
  return out;
}

size_t CapacityOfBlock(const IndexNode& node) {
  return ByteView(node.header).At<IndexNodeHeader>(kBlockNodeOffset).allocatedSize;
}

}  // namespace

Collator Collator::SecurityIdCollator() {
  return {kCollationWord, sizeof(le32)};
}

Collator Collator::SecurityHashCollator() {
  return {kCollationSecurityHash, sizeof(SecurityHashKey)};
}

Collator Collator::ObjectIdCollator() {
  return {kCollationWords, sizeof(ObjectId)};
}

Collator Collator::ReparsePointCollator() {
  return {kCollationWords, sizeof(ReparseIndexKey)};
}

void Collator::CheckKey(ConstByteSpan key) const {
  if (rule_ == kCollationFileName ? StoredNameOf(key).empty() : key.size() < keySize_) {
    ThrowCorrupted();
  }
}

int Collator::Compare(ConstByteSpan a, ConstByteSpan b, bool exact) const {
  if (rule_ != kCollationFileName)
    return CompareWords(a.first(keySize_), b.first(keySize_));
  NameBuffer first;
  NameBuffer second;
  const auto compare = exact ? CompareAttributeNames : CompareNames;
  return compare(NameOf(a, first), NameOf(b, second), upcase_);
}

Bytes MakeFileNameEntry(uint64_t fileReference, ConstByteSpan key) {
  return MakeEntry(AsBytes(IndexEntryHeader{.fileReference = fileReference}), key, {});
}

Bytes MakeViewEntry(ConstByteSpan key, ConstByteSpan data) {
  const ViewIndexEntryHeader header{
      .dataOffset = static_cast<uint16_t>(sizeof(ViewIndexEntryHeader) + key.size()),
      .dataLength = static_cast<uint16_t>(data.size())};
  return MakeEntry(AsBytes(header), key, data);
}

ConstByteSpan KeyOf(ConstByteSpan entry) {
  const ByteView view(entry);
  return view.Sub(sizeof(IndexEntryHeader), view.At<IndexEntryHeader>().keyLength);
}

IndexNode IndexNode::ParseRoot(ConstByteSpan value, const Collator& collator) {
  return ParseNode(value, kRootNodeOffset, kRootNodeOffset + sizeof(IndexNodeHeader), collator);
}

IndexNode IndexNode::ParseBlock(ConstByteSpan block, const Collator& collator) {
  const ByteView view(block);
  const auto& protection = view.At<MultiSectorHeader>();
  const uint32_t capacity = view.At<IndexNodeHeader>(kBlockNodeOffset).allocatedSize;
  return ParseNode(view.Sub(0, kBlockNodeOffset + capacity), kBlockNodeOffset,
                   protection.arrayOffset + protection.arrayCount * sizeof(le16), collator);
}

IndexNode IndexNode::EmptyRoot(const IndexRootHeader& header) {
  IndexNode node{.header = Bytes(kRootNodeOffset + sizeof(IndexNodeHeader))};
  MutableByteView(node.header).Write(0, header);
  return node;
}

IndexNode IndexNode::EmptyBlock(uint64_t vcn, uint32_t blockSize) {
  IndexNode node{.header = Bytes(kBlockNodeOffset + FirstEntryOffset(blockSize))};
  const MutableByteView view(node.header);
  const MultiSectorHeader protection{kIndexBlockMagic, kIndexBlockArrayOffset,
                                     static_cast<uint16_t>(UpdateSequenceCount(blockSize))};
  view.Write(0, IndexBlockHeader{.protection = protection, .vcn = vcn});
  view.At<IndexNodeHeader>(kBlockNodeOffset).allocatedSize =
      static_cast<uint32_t>(blockSize - kBlockNodeOffset);
  view.Write(kIndexBlockArrayOffset, le16(1));
  return node;
}

bool IndexNode::FitsBlock() const {
  size_t length = header.size() - kBlockNodeOffset + sizeof(IndexEntryHeader);
  for (const Bytes& entry : entries)
    length += entry.size();
  return length + children.size() * sizeof(le64) <= CapacityOfBlock(*this);
}

size_t IndexNode::Median() const {
  if (entries.size() < 3)
    throw MakeError(FileError::DiskFull);
  size_t end = header.size() - kBlockNodeOffset + entries[0].size() + ChildFieldSize(*this);
  size_t median = 1;
  for (; median + 2 < entries.size(); ++median) {
    end += entries[median].size() + ChildFieldSize(*this);
    if (end >= CapacityOfBlock(*this) / 2)
      break;
  }
  return median;
}

Bytes IndexNode::EncodeProtectedBlock(uint32_t blockSize) {
  if (!FitsBlock())
    throw MakeError(FileError::DiskFull);
  Bytes block = EncodeNode(*this, kBlockNodeOffset);
  block.resize(blockSize);
  PatchRecord(block);
  // Keeps the new update sequence number for the next write.
  const size_t array = ByteView(block).At<MultiSectorHeader>().arrayOffset;
  MutableByteView(header).Write(array, ByteView(block).Read<le16>(array));
  return block;
}

Bytes IndexNode::EncodeRoot() const {
  Bytes value = EncodeNode(*this, kRootNodeOffset);
  auto& node = MutableByteView(value).At<IndexNodeHeader>(kRootNodeOffset);
  node.allocatedSize = node.indexLength;
  return value;
}

}  // namespace ntfs
