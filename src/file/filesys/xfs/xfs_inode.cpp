#include "file/filesys/xfs/xfs_inode.h"

#include <algorithm>
#include <cstddef>

namespace xfs {

namespace {

constexpr uint16_t kInodeMagic = 0x494E;       // "IN"
constexpr uint32_t kBmapMagic = 0x424D4150;    // "BMAP"
constexpr uint32_t kBmapMagicV5 = 0x424D4133;  // "BMA3"
constexpr uint64_t kRecordBytes = 16;
constexpr uint64_t kNoSibling = UINT64_MAX;

struct Extent {
  uint64_t offset;
  uint64_t start;
  uint64_t count;
  bool unwritten;

  uint64_t End() const { return offset + count; }
};

Extent ExtentAt(ByteView records, uint64_t index) {
  const uint64_t high = Be64(records, index * kRecordBytes);
  const uint64_t low = Be64(records, index * kRecordBytes + 8);
  const Extent extent = {.offset = (high >> 9) & ((uint64_t{1} << 54) - 1),
                         .start = ((high & 0x1FF) << 43) | (low >> 21),
                         .count = low & 0x1FFFFF,
                         .unwritten = (high >> 63) != 0};
  Check(extent.count != 0);
  return extent;
}

bool RootIsSound(ByteView root) {
  if (root.size() < 4) {
    return false;
  }
  const uint16_t count = Be16(root, 2);
  return Be16(root, 0) != 0 && count != 0 && count <= (root.size() - 4) / kRecordBytes;
}

class ListExtentLocator final : public ExtentLocator {
 public:
  ListExtentLocator(const Ref<Inode>& inode, ByteView records, uint64_t count)
      : inode_(inode), records_(records), count_(count) {}

  bool Find(uint64_t start, uint64_t end, Piece& piece) override {
    return FindInExtentList(records_, count_, start, end, piece);
  }

 private:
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
  uint64_t HeaderSize() const { return driver_.IsVersion5() ? 72 : 24; }
  // A block of the tree at `level`; its records follow the header.
  FileSystemDriver::Buffer ReadNode(uint64_t block, uint32_t level);

  XFSDriver& driver_;
  const Ref<Inode> inode_;
  const ByteView root_;
};

FileSystemDriver::Buffer BTreeExtentLocator::ReadNode(uint64_t block, uint32_t level) {
  FileSystemDriver::Buffer buffer = driver_.ReadBlock(block);
  const ByteView node = buffer.View().Sub(0, driver_.BlockSize());
  if (driver_.IsVersion5()) {
    Check(Be32(node, 0) == kBmapMagicV5);
    Check(VerifyChecksum(node.Span(), 64));
    driver_.CheckBlockHeader(node, block, 40, 56, 24, inode_->Number());
  } else {
    Check(Be32(node, 0) == kBmapMagic);
  }
  const uint16_t count = Be16(node, 6);
  Check(Be16(node, 4) == level);
  Check(count != 0 && count <= (driver_.BlockSize() - HeaderSize()) / kRecordBytes);
  return buffer;
}

bool BTreeExtentLocator::Find(uint64_t start, uint64_t end, Piece& piece) {
  if (start >= end) {
    return false;
  }
  ByteView keys = root_.From(4);
  uint64_t count = Be16(root_, 2);
  uint32_t level = Be16(root_, 0);
  uint64_t maxRecords = (root_.size() - 4) / kRecordBytes;
  FileSystemDriver::Buffer buffer;
  ByteView node;
  while (level > 0) {
    // The last key at or before `start`.
    uint64_t low = 0;
    uint64_t high = count;
    while (low < high) {
      const uint64_t middle = (low + high) / 2;
      if (Be64(keys, middle * 8) > start) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    if (low == 0) {
      if (end <= Be64(keys, 0)) {
        return false;
      }
      start = Be64(keys, 0);
      low = 1;
    }
    const uint64_t child = Be64(keys, maxRecords * 8 + (low - 1) * 8);
    --level;
    buffer = ReadNode(child, level);
    node = buffer.View().Sub(0, driver_.BlockSize());
    count = Be16(node, 6);
    keys = node.From(HeaderSize());
    maxRecords = (driver_.BlockSize() - HeaderSize()) / kRecordBytes;
  }

  // Leaves are chained left to right; a chain longer than the inode's blocks is a loop.
  for (uint64_t leaves = 0;; ++leaves) {
    const ByteView records = node.From(HeaderSize());
    const Extent last = ExtentAt(records, count - 1);
    if (start < last.End()) {
      return FindInExtentList(records, count, start, end, piece);
    }
    const uint64_t sibling = Be64(node, 16);
    if (sibling == kNoSibling) {
      return false;
    }
    Check(leaves < inode_->BlockCount());
    buffer = ReadNode(sibling, 0);
    node = buffer.View().Sub(0, driver_.BlockSize());
    count = Be16(node, 6);
    Check(ExtentAt(node.From(HeaderSize()), 0).offset >= last.End());
  }
}

}  // namespace

Inode::Inode(XFSDriver& driver, uint64_t number) : number_(number) {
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
  Check(core.blockCount >= uint64_t{dataExtents} + attributeExtents);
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
        Check(type != kRegular && core.size <= dataForkSize_);
      } else if (format == ForkFormat::Extents) {
        Check(dataExtents <= dataForkSize_ / kRecordBytes);
      } else {
        Check(format == ForkFormat::BTree);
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
        const uint16_t total = Be16(fork, 0);
        Check(total >= 4 && total <= fork.size());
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
  raw_.assign(inode.Span().begin(), inode.Span().end());
}

ByteView Inode::AttributeFork() const {
  if (!HasAttributeFork()) {
    return {};
  }
  return Raw().From(coreSize_ + dataForkSize_);
}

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
