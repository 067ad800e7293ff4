// Checked views of index nodes, and a walk over all entries of an index.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "formats/ntfs/index_layout.h"
#include "resizer/ntfs/file.h"

namespace resizer::ntfs {

// Stands for the VCN of the root, which is in no block.
inline constexpr uint64_t kRootVcn = UINT64_MAX;

class IndexEntry {
 public:
  explicit IndexEntry(ByteSpan bytes) : bytes_(bytes, ThrowCorruptIndex) {}

  MutableByteView View() const { return bytes_; }
  IndexEntryHeader& Header() const { return bytes_.At<IndexEntryHeader>(); }
  bool IsLast() const { return (Header().flags & kEntryIsEnd) != 0; }
  bool HasChild() const { return (Header().flags & kEntryHasChild) != 0; }
  le64& ChildVcn() const { return bytes_.At<le64>(bytes_.size() - sizeof(le64)); }
  ByteView Key() const { return bytes_.Sub(sizeof(IndexEntryHeader), Header().keyLength); }
  size_t SizeWithoutChild() const { return bytes_.size() - (HasChild() ? sizeof(le64) : 0); }

  // For an entry of a directory: its key, once the record that it names is known to exist.
  FileName CheckFileName(const Volume& volume) const;
  uint64_t RecordNumber() const { return RecordNumberOf(Header().fileReference); }

 private:
  MutableByteView bytes_;
};

// The header and the entries of a root or a block. Iterating includes the last, keyless entry.
class IndexNode {
 public:
  class Iterator {
   public:
    explicit Iterator(ByteSpan rest) : rest_(rest) {}
    IndexEntry operator*() const { return IndexEntry(rest_.first(Length())); }
    Iterator& operator++() {
      rest_ = rest_.subspan(Length());
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return rest_.empty(); }

   private:
    size_t Length() const { return ByteView(rest_).At<IndexEntryHeader>().length; }

    ByteSpan rest_;
  };

  // `bytes` runs from the node's header to the end of its space; `unit` is the VCNs of one block.
  static IndexNode CheckIndexBuffer(ByteSpan bytes, uint32_t unit, ErrorCallback onDefect);
  // The same for a block as it was read, whose protection this removes.
  static IndexNode CheckIndexBlock(ByteSpan block, uint64_t vcn, uint32_t unit,
                                   ErrorCallback onDefect = ThrowCorruptIndex);

  IndexNodeHeader& Header() const { return *header_; }
  // The entries with a subnode: all of them, or none in a leaf.
  uint32_t Children() const { return children_; }
  ByteSpan EntryBytes() const { return entries_; }
  Iterator begin() const { return Iterator(entries_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  IndexNode(IndexNodeHeader& header, ByteSpan entries) : header_(&header), entries_(entries) {}

  IndexNodeHeader* header_;
  ByteSpan entries_;
  uint32_t children_ = 0;
};

// Makes a zeroed `block` the stored form of `node`, a header and entries laid out for a block.
void FinishIndexBlock(ByteSpan block, uint64_t vcn, ConstByteSpan node);

// What a root says about the blocks of its index. Unlike the root it survives further lookups.
struct IndexGeometry {
  std::u16string name;
  uint32_t blockSize = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t unit = 0;  // Block b has the VCN b * unit.
};

struct IndexRoot {
  IndexGeometry geometry;
  IndexNode node;

  bool IsLarge() const { return node.Children() != 0; }
};

IndexRoot CheckIndexRoot(const Volume& volume, const Attribute& root);

// The blocks of a large index.
class IndexAllocation {
 public:
  IndexAllocation(File& file, IndexGeometry geometry, ErrorCallback onDefect = ThrowCorruptIndex);

  const IndexGeometry& Geometry() const { return geometry_; }
  uint64_t BlockCount() const { return inUse_.Size(); }
  const Bitmap& InUse() const { return inUse_; }
  bool IsInUse(uint64_t block) const { return block < BlockCount() && inUse_.Test(block); }
  bool HasResidentBitmap() const { return residentBitmap_; }

  // A buffer for as many blocks as one request should take.
  AlignedBuffer AllocateBatch() const;
  // The end of the blocks in use from `first` on that fit `batch`.
  uint64_t EndOfBatch(uint64_t first, const AlignedBuffer& batch) const;
  SectorArea AreaFrom(uint64_t block) const;

  // Whole blocks in their stored form.
  void Read(uint64_t firstBlock, ByteSpan blocks) const;
  void Write(uint64_t firstBlock, ConstByteSpan blocks) const;

 private:
  const Volume& volume_;
  IndexGeometry geometry_;
  StoredRunlist runs_;
  Bitmap inUse_;
  bool residentBitmap_ = false;
};

class IndexTraverser {
 public:
  virtual ~IndexTraverser() = default;

  // The entry stays valid until the next NextBuffer.
  virtual void ProcessRecord(uint64_t vcn, const IndexEntry& entry) = 0;
  virtual void NextBuffer() {}
};

// Shows the entries of the root, then those of every block in use in the order of their VCNs.
void TraverseIndex(File& file, std::u16string_view name, IndexTraverser& traverser);

}  // namespace resizer::ntfs
