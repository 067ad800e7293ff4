/*
 * Checks and copies an inode, and maps the blocks of its forks to blocks of the volume. The Inode
 * constructor does the checking once, including the bounds of both forks, and the locators rely on
 * it when they read extent counts and tree roots. A fork holds either a plain list of extent
 * records or the root of a B-tree. The tree locator descends to a leaf and hands its records to
 * FindInExtentList(), the same search that serves the plain list, so both forms give the same kind
 * of piece.
 */
#include "file/filesys/xfs/xfs_inode.h"

#include <algorithm>
#include <cstddef>

namespace xfs {

namespace {

constexpr uint16_t kInodeMagic = 0x494E;       // "IN"
constexpr uint32_t kBmapMagic = 0x424D4150;    // "BMAP"
constexpr uint32_t kBmapMagicV5 = 0x424D4133;  // "BMA3"
constexpr uint64_t kRecordBytes = sizeof(ExtentRecord);
constexpr uint64_t kNoSibling = UINT64_MAX;

struct Extent {
  uint64_t offset;
  uint64_t start;
  uint64_t count;
  bool unwritten;

  uint64_t End() const { return offset + count; }
};

// A record of no blocks is rejected, so a piece found through it always covers at least one block.
Extent ExtentAt(ByteView records, uint64_t index) {
  const auto record = records.Read<ExtentRecord>(index * kRecordBytes);
  const Extent extent = {.offset = record.FileBlock(),
                         .start = record.StartBlock(),
                         .count = record.Count(),
                         .unwritten = record.IsUnwritten()};
  Check(extent.count != 0);
  return extent;
}

// The tree search depends on all of this: at level 0 it would never read a node, with no keys it
// would still look at the first one, and a count above the capacity would run past the keys into
// the pointers.
bool RootIsSound(ByteView root) {
  if (root.size() < sizeof(BTreeRoot)) {
    return false;
  }
  const auto header = root.Read<BTreeRoot>();
  return header.level != 0 && header.count != 0 && header.count <= RootCapacity(root);
}

class ListExtentLocator final : public ExtentLocator {
 public:
  ListExtentLocator(const Ref<Inode>& inode, ByteView records, uint64_t count)
      : inode_(inode), records_(records), count_(count) {}

  bool Find(uint64_t start, uint64_t end, Piece& piece) override {
    return FindInExtentList(records_, count_, start, end, piece);
  }

 private:
  // Keeps alive the bytes that records_ points into.
  const Ref<Inode> inode_;
  const ByteView records_;
  const uint64_t count_;
};

class BTreeExtentLocator final : public ExtentLocator {
 public:
  BTreeExtentLocator(XFSDriver& driver, const Ref<Inode>& inode, ByteView root)
      : driver_(driver), inode_(inode), root_(root) {}

  bool Find(uint64_t start, uint64_t end, Piece& piece) override;

 private:
  uint64_t HeaderSize() const {
    return driver_.IsVersion5() ? sizeof(BTreeBlockV5) : sizeof(BTreeBlock);
  }
  // A block of the tree at `level`; its records follow the header.
  FileSystemDriver::Buffer ReadNode(uint64_t block, uint32_t level);

  XFSDriver& driver_;
  const Ref<Inode> inode_;
  const ByteView root_;
};

// Checks a node before its contents are used. Since the level must be the expected one, each step
// of the descent goes down by exactly one, and a pointer back up the tree is rejected. The count
// is neither 0 nor beyond the block, so callers may read the first and the last record.
FileSystemDriver::Buffer BTreeExtentLocator::ReadNode(uint64_t block, uint32_t level) {
  FileSystemDriver::Buffer buffer = driver_.ReadBlock(block);
  const ByteView node = buffer.View().Sub(0, driver_.BlockSize());
  const auto header = node.Read<BTreeBlock>();
  if (driver_.IsVersion5()) {
    Check(header.magic == kBmapMagicV5);
    Check(VerifyChecksum(node.Span(), offsetof(BTreeBlockV5, crc)));
    driver_.CheckBlockHeader(node, block, offsetof(BTreeBlockV5, uuid),
                             offsetof(BTreeBlockV5, owner), offsetof(BTreeBlockV5, diskAddress),
                             inode_->Number());
  } else {
    Check(header.magic == kBmapMagic);
  }
  const uint16_t count = header.count;
  Check(header.level == level);
  Check(count != 0 && count <= (driver_.BlockSize() - HeaderSize()) / kRecordBytes);
  return buffer;
}

bool BTreeExtentLocator::Find(uint64_t start, uint64_t end, Piece& piece) {
  if (start >= end) {
    return false;
  }
  const auto root = root_.Read<BTreeRoot>();
  ByteView keys = root_.From(sizeof(BTreeRoot));
  uint64_t count = root.count;
  uint32_t level = root.level;
  uint64_t maxRecords = RootCapacity(root_);
  FileSystemDriver::Buffer buffer;
  ByteView node;
  while (level > 0) {
    // The last key at or before `start`.
    uint64_t low = 0;
    uint64_t high = count;
    // Ends with `low` as the number of keys at or before `start`: keys 0, 100, 200 and start 150
    // give 2, the second child.
    while (low < high) {
      const uint64_t middle = (low + high) / 2;
      if (Be64(keys, middle * kKeyBytes) > start) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    // `start` lies in a hole before the first key. Nothing is mapped until that key, so the search
    // either ends there or moves on to it.
    if (low == 0) {
      if (end <= Be64(keys, 0)) {
        return false;
      }
      start = Be64(keys, 0);
      low = 1;
    }
    // Pointers follow the room for all possible keys, not just the used ones: with room for 10
    // keys and low 3, the third child is in slot 12. It is read before `buffer` is replaced,
    // because `keys` points into the old one.
    const uint64_t child = Be64(keys, (maxRecords + low - 1) * kKeyBytes);
    --level;
    buffer = ReadNode(child, level);
    node = buffer.View().Sub(0, driver_.BlockSize());
    count = node.Read<BTreeBlock>().count;
    keys = node.From(HeaderSize());
    // A key with its pointer takes as much room as one extent record, so this capacity fits inner
    // nodes as well as leaves.
    maxRecords = (driver_.BlockSize() - HeaderSize()) / kRecordBytes;
  }

  // Leaves are chained left to right; a chain longer than the inode's blocks is a loop.
  for (uint64_t leaves = 0;; ++leaves) {
    const ByteView records = node.From(HeaderSize());
    const Extent last = ExtentAt(records, count - 1);
    // The descent picks the leaf by its first key, so `start` can lie in the hole behind its last
    // extent. If one leaf ends at block 500 and the next begins at 600, a search of [550, 700)
    // moves right and finds the piece at 600.
    if (start < last.End()) {
      return FindInExtentList(records, count, start, end, piece);
    }
    const uint64_t sibling = node.Read<BTreeBlock>().rightSibling;
    if (sibling == kNoSibling) {
      return false;
    }
    Check(leaves < inode_->BlockCount());
    buffer = ReadNode(sibling, 0);
    node = buffer.View().Sub(0, driver_.BlockSize());
    count = node.Read<BTreeBlock>().count;
    // Leaves must ascend without overlap; extents that just touch are fine.
    Check(ExtentAt(node.From(HeaderSize()), 0).offset >= last.End());
  }
}

}  // namespace

Inode::Inode(XFSDriver& driver, uint64_t number) : number_(number) {
  // The low bits of the number select the inode within its block: with 8 inodes per block, number
  // 131 is inode 3 of block 16.
  const uint64_t block = number >> driver.InodesPerBlockLog();
  const uint64_t index = number & ((uint64_t{1} << driver.InodesPerBlockLog()) - 1);
  const FileSystemDriver::Buffer buffer = driver.ReadBlock(block);
  const ByteView inode = buffer.View().Sub(index * driver.InodeSize(), driver.InodeSize());
  const auto core = inode.Read<InodeCore>();
  Check(core.magic == kInodeMagic);
  const uint8_t version = core.version;
  if (driver.IsVersion5()) {
    Check(version == 3);
    const auto core3 = inode.Read<InodeCoreV3>();
    Check(VerifyChecksum(inode.Span(), offsetof(InodeCoreV3, crc)));
    Check(core3.uuid == driver.MetadataUuid());
    Check(core3.number == number);
  } else {
    Check(version == 1 || version == 2);
  }
  coreSize_ = version == 3 ? sizeof(InodeCoreV3) : sizeof(InodeCore);
  const uint32_t literal = driver.InodeSize() - coreSize_;
  const uint32_t attributeOffset = core.forkOffset * 8u;
  const uint32_t dataExtents = core.dataExtents;
  const uint16_t attributeExtents = core.attributeExtents;
  // Each extent covers at least one block, so there cannot be more extents than blocks.
  Check(core.blockCount >= uint64_t{dataExtents} + attributeExtents);
  // forkOffset counts units of 8 bytes from the end of the core, and 0 means no attribute fork. Of
  // 336 bytes behind the core, a value of 35 gives 280 to the data fork and 56 to the attributes.
  // The check leaves the attribute fork at least 8 bytes.
  Check(attributeOffset / 8 < literal / 8);
  // Sizes are signed on disk.
  Check(core.size < uint64_t{1} << 63);
  dataForkSize_ = attributeOffset != 0 ? attributeOffset : literal;
  const ByteView dataFork = inode.Sub(coreSize_, dataForkSize_);
  const auto format = static_cast<ForkFormat>(core.format);
  const uint16_t type = core.mode & kTypeMask;
  switch (type) {
    case kFifo:
    case kCharDevice:
    case kBlockDevice:
    case kSocket:
      Check(format == ForkFormat::Device);
      break;
    case kDirectory:
    case kRegular:
    case kSymLink:
      if (format == ForkFormat::Local) {
        // Regular files never keep their data inside the inode, so File can count on getting a
        // locator.
        Check(type != kRegular && core.size <= dataForkSize_);
      } else if (format == ForkFormat::Extents) {
        Check(dataExtents <= dataForkSize_ / kRecordBytes);
      } else {
        Check(format == ForkFormat::BTree);
        // A tree is accepted only when the extents would not fit in the fork as a list.
        Check(dataExtents > dataForkSize_ / kRecordBytes && RootIsSound(dataFork));
      }
      break;
    default:
      ThrowCorrupted();
  }
  if (attributeOffset != 0) {
    const ByteView fork = inode.From(coreSize_ + attributeOffset);
    switch (static_cast<ForkFormat>(core.attributeFormat)) {
      case ForkFormat::Local: {
        const uint16_t total = fork.Read<ShortAttributeHeader>().totalSize;
        Check(total >= sizeof(ShortAttributeHeader) && total <= fork.size());
        break;
      }
      case ForkFormat::Extents:
        Check(attributeExtents <= fork.size() / kRecordBytes);
        break;
      case ForkFormat::BTree:
        Check(attributeExtents > fork.size() / kRecordBytes && RootIsSound(fork));
        break;
      default:
        ThrowCorrupted();
    }
  }
  // The buffer is released on return, so the bytes are copied. Accessors built on Raw() work only
  // from here on.
  raw_.assign(inode.Span().begin(), inode.Span().end());
}

ByteView Inode::AttributeFork() const {
  if (!HasAttributeFork()) {
    return {};
  }
  return Raw().From(coreSize_ + dataForkSize_);
}

// Needs records sorted by offset and free of overlap. With extents of 5 blocks at file blocks 10
// and 20, the first starting at volume block 100, a search of [12, 30) gives file block 12, volume
// block 102, count 3. From 16 it gives the piece at 20, and [16, 20) finds nothing. `piece` is
// left alone on failure.
bool FindInExtentList(ByteView records, uint64_t count, uint64_t start, uint64_t end,
                      Piece& piece) {
  if (start >= end) {
    return false;
  }
  // The first record that begins after `start`.
  uint64_t low = 0;
  uint64_t high = count;
  while (low < high) {
    const uint64_t middle = (low + high) / 2;
    if (ExtentAt(records, middle).offset > start) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  if (low > 0) {
    const Extent before = ExtentAt(records, low - 1);
    if (start < before.End()) {
      piece = {.fileBlock = start,
               .startBlock = before.start + (start - before.offset),
               .count = std::min(before.End(), end) - start,
               .unwritten = before.unwritten};
      return true;
    }
  }
  if (low == count) {
    return false;
  }
  const Extent after = ExtentAt(records, low);
  if (after.offset >= end) {
    return false;
  }
  piece = {.fileBlock = after.offset,
           .startBlock = after.start,
           .count = std::min(after.End(), end) - after.offset,
           .unwritten = after.unwritten};
  return true;
}

// Forks in Local or Device format have no extents and are rejected, so callers must handle those
// themselves. Ask for the attribute fork only if HasAttributeFork() holds: without one, its format
// and extent count were not checked.
std::unique_ptr<ExtentLocator> CreateExtentLocator(XFSDriver& driver, const Ref<Inode>& inode,
                                                   bool attributeFork) {
  const ForkFormat format = attributeFork ? inode->AttributeFormat() : inode->DataFormat();
  const ByteView fork = attributeFork ? inode->AttributeFork() : inode->DataFork();
  const uint64_t extents = attributeFork ? inode->AttributeExtents() : inode->DataExtents();
  if (format == ForkFormat::Extents) {
    return std::make_unique<ListExtentLocator>(inode, fork, extents);
  }
  Check(format == ForkFormat::BTree);
  return std::make_unique<BTreeExtentLocator>(driver, inode, fork);
}

}  // namespace xfs
