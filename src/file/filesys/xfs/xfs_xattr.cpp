/*
 * Turns the extended attributes of an inode into a backup stream of records, each an encoded name
 * followed by its value. The factory at the end picks a reader by the format of the attribute
 * fork: one emits the whole in-inode list in a single read, the other walks the leaf blocks and
 * keeps its place between reads. A value stored outside its leaf is announced at the end of one
 * read and delivered at the start of the next. Access-control lists are converted to the POSIX
 * form on the way, and a stream kind of `None` marks the end.
 */
#include <algorithm>
#include <cstddef>

#include "file/filesys/posix_backup.h"
#include "file/filesys/xfs/xfs_backup.h"
#include "file/filesys/xfs/xfs_layout.h"

namespace xfs {

namespace {

using Kind = BackupStreamKind;

// Bits of an entry's `flags`: the first tells that the value lies in the leaf, the other two
// select the namespace. With neither of those two set, the name is a user attribute.
constexpr uint8_t kLocalValue = 0x01;
constexpr uint8_t kRootNamespace = 0x02;
constexpr uint8_t kSecureNamespace = 0x04;
constexpr uint16_t kNodeMagic = 0xFEBE;
constexpr uint16_t kNodeMagicV5 = 0x3EBE;
constexpr uint16_t kLeafMagic = 0xFBEE;
constexpr uint16_t kLeafMagicV5 = 0x3BEE;
constexpr uint32_t kRemoteMagic = 0x5841524D;  // "XARM"
constexpr uint64_t kRemoteHeaderBytes = sizeof(RemoteBlockHeader);
// The read buffer of the block reader is sized for a value of this length, so the two must change
// together.
constexpr uint64_t kMaxRemoteValue = 0x10000;
constexpr uint32_t kMaxNodeLevel = 5;
constexpr uint64_t kAclEntryBytes = sizeof(AclEntry);
// What a record may add to a stored entry: its header, the longest prefix and a NUL.
constexpr uint64_t kRecordSlack = 22;

// The name with its namespace, and whether the value is an access-control list.
std::pair<std::string, bool> FullName(std::string_view name, uint8_t flags) {
  // Tested first, so this namespace wins if both bits are set.
  if ((flags & kSecureNamespace) != 0) {
    return {"security." + std::string(name), false};
  }
  if ((flags & kRootNamespace) != 0) {
    // Only the root namespace gives these names their meaning; a user attribute called the same
    // stays an ordinary one.
    if (name == "SGI_ACL_FILE") {
      return {std::string(kPosixAccessAclName), true};
    }
    if (name == "SGI_ACL_DEFAULT") {
      return {std::string(kPosixDefaultAclName), true};
    }
    return {"trusted." + std::string(name), false};
  }
  return {"user." + std::string(name), false};
}

// Returns the position after the written bytes, so that calls can be chained.
uint64_t PutBytes(ByteSpan out, uint64_t position, ConstByteSpan bytes) {
  MutableByteView(out).WriteBytes(position, bytes);
  return position + bytes.size();
}

// The attributes kept in the inode.
class LocalXAttrBackupper final : public FileSystemDriver::BackupObject {
 public:
  explicit LocalXAttrBackupper(const Ref<Inode>& inode) : inode_(inode) {
    const auto header = inode->AttributeFork().Read<ShortAttributeHeader>();
    streamKind_ = static_cast<uint32_t>(Kind::PosixExtendedAttributes);
    // The stored size already counts 3 header bytes per entry; 19 more make up the 22 of
    // `kRecordSlack`. Two entries in a fork of 60 bytes give 60 - 4 + 38 = 94.
    blockSize_ = header.totalSize - sizeof(ShortAttributeHeader) + 19 * uint64_t{header.count};
  }

  // Emits all entries in one call. `left` counts the stored bytes not yet consumed and is tested
  // before each header and again before the name and value are taken.
  uint64_t Read(ByteSpan block) override {
    const ByteView fork = inode_->AttributeFork();
    const auto header = fork.Read<ShortAttributeHeader>();
    uint64_t left = header.totalSize - sizeof(ShortAttributeHeader);
    uint64_t at = sizeof(ShortAttributeHeader);
    uint64_t position = 0;
    for (uint32_t count = header.count; count > 0; --count) {
      Check(left >= sizeof(ShortAttributeEntry));
      const auto entry = fork.Read<ShortAttributeEntry>(at);
      const uint64_t nameAt = at + sizeof(ShortAttributeEntry);
      const uint64_t size = sizeof(ShortAttributeEntry) + entry.nameLength + entry.valueLength;
      Check(left >= size);
      const auto [name, acl] =
          FullName(AsText(fork.Sub(nameAt, entry.nameLength).Span()), entry.flags);
      const ByteView stored = fork.Sub(nameAt + entry.nameLength, entry.valueLength);
      const Bytes value = acl ? ConvertACL(stored) : Bytes(stored.begin(), stored.end());
      position = PutBytes(block, position, EncodeExtendedAttributeName(name, value.size()));
      position = PutBytes(block, position, value);
      left -= size;
      at += size;
    }
    // The entries must use up the stored size exactly; a remainder means that count and size
    // disagree.
    Check(left == 0);
    streamKind_ = static_cast<uint32_t>(Kind::None);
    return position;
  }

 private:
  const Ref<Inode> inode_;
};

// The attributes kept in blocks: leaves found from the first block, and remote values.
class BTreeXAttrBackupper final : public FileSystemDriver::BackupObject {
 public:
  BTreeXAttrBackupper(XFSDriver& driver, const Ref<Inode>& inode)
      : driver_(driver),
        inode_(inode),
        locator_(CreateExtentLocator(driver, inode, /*attributeFork=*/true)),
        payload_(driver.IsVersion5() ? driver.BlockSize() - kRemoteHeaderBytes
                                     : driver.BlockSize()) {
    streamKind_ = static_cast<uint32_t>(Kind::PosixExtendedAttributes);
    // Room for a value of 65536 bytes in whole blocks, headers included. With 4096-byte blocks,
    // version 4 needs 16 blocks; version 5 has 4040 bytes of payload in each and needs 17.
    blockSize_ = (65535 + payload_) / payload_ * driver.BlockSize();
  }

  uint64_t Read(ByteSpan block) override;

 private:
  uint64_t HeaderBytes() const {
    return driver_.IsVersion5() ? sizeof(AttributeBlockInfoV5) : sizeof(AttributeBlockInfo);
  }
  // The volume block of attribute block `block`.
  uint64_t Locate(uint64_t block);
  FileSystemDriver::Buffer ReadChecked(uint64_t volumeBlock, uint16_t magic, uint16_t magicV5);
  void OpenFirstLeaf();
  // The leaf's entries from the saved index; false when the buffer is full or a value is due.
  bool WriteEntries(ByteSpan out, uint64_t& position);
  uint64_t ReadRemoteValue(ByteSpan out);

  XFSDriver& driver_;
  const Ref<Inode> inode_;
  const std::unique_ptr<ExtentLocator> locator_;
  // Value bytes in each block of a remote value: the block size, less the header on version 5.
  const uint64_t payload_;
  FileSystemDriver::Buffer leaf_;
  uint64_t leafBlock_ = 0;  // The volume block of the leaf.
  // Leaves opened so far, compared with the inode's block count to stop a looping chain.
  uint64_t leaves_ = 0;
  // The next entry of the leaf to write. It survives between reads, so a full buffer resumes here.
  uint32_t entry_ = 0;
  // The remote value that the next read must deliver, valid while `pending_` is set. The length is
  // the stored one, before any conversion, and the block is counted within the attribute fork, not
  // the volume.
  uint32_t pendingLength_ = 0;
  uint32_t pendingBlock_ = 0;
  bool pendingAcl_ = false;
  bool pending_ = false;
};

// Tree pointers count blocks of the attribute fork, so each goes through here before it is read. A
// block that is not mapped counts as damage.
uint64_t BTreeXAttrBackupper::Locate(uint64_t block) {
  Piece piece;
  Check(locator_->Find(block, block + 1, piece) && piece.fileBlock == block);
  return piece.startBlock;
}

// The caller passes the magics of both versions and the volume's version decides which one
// applies. Version 5 blocks must also pass the checksum and name this inode and this address.
FileSystemDriver::Buffer BTreeXAttrBackupper::ReadChecked(uint64_t volumeBlock, uint16_t magic,
                                                          uint16_t magicV5) {
  FileSystemDriver::Buffer buffer = driver_.ReadBlock(volumeBlock);
  const ByteView view = buffer.View().Sub(0, driver_.BlockSize());
  const uint16_t stored = view.Read<AttributeBlockInfo>().magic;
  if (driver_.IsVersion5()) {
    Check(stored == magicV5);
    Check(VerifyChecksum(view.Span(), offsetof(AttributeBlockInfoV5, crc)));
    driver_.CheckBlockHeader(view, volumeBlock, offsetof(AttributeBlockInfoV5, uuid),
                             offsetof(AttributeBlockInfoV5, owner),
                             offsetof(AttributeBlockInfoV5, diskAddress), inode_->Number());
  } else {
    Check(stored == magic);
  }
  return buffer;
}

// Fork block 0 is either the only leaf or the root of the tree. The descent takes the first child
// at each level, which leads to the leftmost leaf; the forward links reach the others. The leaf
// itself is checked by the caller.
void BTreeXAttrBackupper::OpenFirstLeaf() {
  uint64_t volumeBlock = Locate(0);
  FileSystemDriver::Buffer buffer = driver_.ReadBlock(volumeBlock);
  const uint16_t nodeMagic = driver_.IsVersion5() ? kNodeMagicV5 : kNodeMagic;
  // This first look only tells node from leaf; the loop reads a node again with all checks.
  if (buffer.View().Read<AttributeBlockInfo>().magic == nodeMagic) {
    const uint64_t entries = driver_.IsVersion5() ? kAttributeNodeEntriesV5 : kAttributeNodeEntries;
    uint32_t level = buffer.View().Read<AttributeNodeHeader>(HeaderBytes()).level;
    Check(level >= 1 && level <= kMaxNodeLevel);
    for (; level > 0; --level) {
      buffer = ReadChecked(volumeBlock, kNodeMagic, kNodeMagicV5);
      const ByteView node = buffer.View().Sub(0, driver_.BlockSize());
      const auto header = node.Read<AttributeNodeHeader>(HeaderBytes());
      // Each node must lie exactly one level below its parent, so damaged pointers cannot keep the
      // descent going round.
      Check(header.level == level);
      // The first entry is read below, so an empty node is refused. A 4096-byte block holds at
      // most 510 entries on version 4 and 504 on version 5.
      Check(header.count != 0 &&
            header.count <= (driver_.BlockSize() - entries) / sizeof(AttributeNodeEntry));
      volumeBlock = Locate(node.Read<AttributeNodeEntry>(entries).child);
    }
  }
  leafBlock_ = volumeBlock;
  entry_ = 0;
}

bool BTreeXAttrBackupper::WriteEntries(ByteSpan out, uint64_t& position) {
  const uint64_t blockSize = driver_.BlockSize();
  const ByteView leaf = leaf_.View().Sub(0, blockSize);
  const uint64_t table = driver_.IsVersion5() ? kAttributeLeafEntriesV5 : kAttributeLeafEntries;
  const uint16_t count = leaf.Read<AttributeLeafHeader>(HeaderBytes()).count;
  const uint64_t tableEnd = table + count * sizeof(AttributeLeafEntry);
  Check(count != 0 && tableEnd <= blockSize);
  for (; entry_ < count; ++entry_) {
    const auto entry = leaf.Read<AttributeLeafEntry>(table + entry_ * sizeof(AttributeLeafEntry));
    const uint64_t nameOffset = entry.nameOffset;
    const uint8_t flags = entry.flags;
    // Names and values lie behind the entry table; an offset into the table would read entries as
    // names.
    Check(nameOffset >= tableEnd);
    if ((flags & kLocalValue) != 0) {
      Check(nameOffset <= blockSize - sizeof(LocalAttributeName));
      const auto local = leaf.Read<LocalAttributeName>(nameOffset);
      const uint64_t valueLength = local.valueLength;
      const uint64_t nameLength = local.nameLength;
      const uint64_t nameAt = nameOffset + sizeof(LocalAttributeName);
      Check(nameAt + nameLength + valueLength <= blockSize);
      // Tested before anything is written and with `entry_` unchanged, so the next read starts
      // again with this same entry.
      if (position + valueLength + nameLength + kRecordSlack > out.size()) {
        return false;
      }
      const auto [name, acl] = FullName(AsText(leaf.Sub(nameAt, nameLength).Span()), flags);
      const ByteView stored = leaf.Sub(nameAt + nameLength, valueLength);
      const Bytes value = acl ? ConvertACL(stored) : Bytes(stored.begin(), stored.end());
      position = PutBytes(out, position, EncodeExtendedAttributeName(name, value.size()));
      position = PutBytes(out, position, value);
      continue;
    }
    Check(nameOffset <= blockSize - sizeof(RemoteAttributeName));
    const auto remote = leaf.Read<RemoteAttributeName>(nameOffset);
    const uint32_t valueBlock = remote.valueBlock;
    const uint32_t valueLength = remote.valueLength;
    const uint64_t nameLength = remote.nameLength;
    const uint64_t nameAt = nameOffset + sizeof(RemoteAttributeName);
    Check(nameAt + nameLength <= blockSize);
    Check(valueLength <= kMaxRemoteValue);
    if (position + nameLength + kRecordSlack > out.size()) {
      return false;
    }
    const auto [name, acl] = FullName(AsText(leaf.Sub(nameAt, nameLength).Span()), flags);
    uint64_t announced = valueLength;
    if (acl) {
      // A stored list is 4 bytes plus 12 per entry: 40 bytes leave a remainder of 4 and hold 3
      // entries. The converted length has to be worked out now, because the name record that
      // states it goes out before the value is read.
      Check(valueLength % kAclEntryBytes == sizeof(be32));
      announced = valueLength / kAclEntryBytes * sizeof(PosixAclEntry) + sizeof(le32);
    }
    position = PutBytes(out, position, EncodeExtendedAttributeName(name, announced));
    // An empty value has no blocks to fetch, so its record is already complete and the loop goes
    // on.
    if (valueLength != 0) {
      pending_ = true;
      pendingLength_ = valueLength;
      pendingBlock_ = valueBlock;
      pendingAcl_ = acl;
      // The value is read past the cache straight into the caller's next buffer, hence the sector
      // alignment until that is done.
      blockAlignment_ = driver_.SectorSize();
      // The early return skips the loop's own increment; without this the entry would be announced
      // twice.
      ++entry_;
      return false;
    }
  }
  return true;
}

// Reads whole blocks into `out` and closes the gaps left by their headers in place. On version 5
// with 4096-byte blocks, a value of 10000 bytes takes 3 blocks holding 4040, 4040 and 1920 bytes.
// On version 4 the bytes already lie end to end.
uint64_t BTreeXAttrBackupper::ReadRemoteValue(ByteSpan out) {
  const uint64_t blockSize = driver_.BlockSize();
  const uint64_t blocks = DivideRoundingUp(pendingLength_, payload_);
  for (uint64_t i = 0; i < blocks;) {
    Piece piece;
    // Each piece must start at the very next block of the value, so a gap in the mapping is
    // refused.
    Check(locator_->Find(pendingBlock_ + i, pendingBlock_ + blocks, piece) &&
          piece.fileBlock == pendingBlock_ + i);
    const ByteSpan target = out.subspan(i * blockSize, piece.count * blockSize);
    driver_.ReadBlocks(target, piece.startBlock);
    for (uint64_t j = 0; j < piece.count; ++j, ++i) {
      if (driver_.IsVersion5()) {
        const ByteView remote(out.subspan(i * blockSize, blockSize));
        const uint64_t bytes = std::min<uint64_t>(payload_, pendingLength_ - i * payload_);
        // Has to come before the move, which can overwrite part of the block being checked.
        driver_.CheckRemoteBlock(remote, kRemoteMagic, piece.startBlock + j, i * payload_, bytes,
                                 inode_->Number());
        // Source and target can overlap: the second block's bytes move from 4152 to 4040. The
        // target never reaches past the current block, so blocks still to be handled stay intact.
        std::memmove(out.data() + i * payload_, out.data() + i * blockSize + kRemoteHeaderBytes,
                     bytes);
      }
    }
  }
  uint64_t length = pendingLength_;
  // A list can be converted only once all its blocks are joined. The result is built in a buffer
  // of its own and then copied over the stored form.
  if (pendingAcl_) {
    const Bytes converted = ConvertACL(ByteView(out.first(length)));
    CopyBytes(out, converted);
    length = converted.size();
  }
  pending_ = false;
  blockAlignment_ = 1;
  return length;
}

// A pending value comes first, since its name record ended the previous read; further records then
// follow it in the same buffer. Without one, the first call opens the leftmost leaf and later
// calls go on in the current leaf.
uint64_t BTreeXAttrBackupper::Read(ByteSpan block) {
  uint64_t position = 0;
  if (pending_) {
    position = ReadRemoteValue(block);
  } else if (!leaf_) {
    OpenFirstLeaf();
    leaf_ = ReadChecked(leafBlock_, kLeafMagic, kLeafMagicV5);
    leaves_ = 1;
  }
  while (WriteEntries(block, position)) {
    const uint32_t forward = leaf_.View().Read<AttributeBlockInfo>().forward;
    if (forward == 0) {
      leaf_ = {};
      // No forward link means the last leaf is done; the kind is changed in the same call that
      // returns the final records.
      streamKind_ = static_cast<uint32_t>(Kind::None);
      return position;
    }
    // Forward links that loop would never end.
    Check(++leaves_ <= inode_->BlockCount());
    leafBlock_ = Locate(forward);
    leaf_ = ReadChecked(leafBlock_, kLeafMagic, kLeafMagicV5);
    // The index still stands at the end of the finished leaf and would skip entries of the new
    // one.
    entry_ = 0;
  }
  return position;
}

}  // namespace

// Serves values from the inode, a leaf and remote blocks alike. The result is a little-endian
// version followed by one entry for each stored one; a list of no entries gives the version alone.
Bytes ConvertACL(ByteView value) {
  // Also refuses an empty value, so the count can be read.
  Check(value.size() % kAclEntryBytes == sizeof(be32));
  const uint64_t count = value.Read<be32>();
  // The stored count must match the length: 40 bytes require a count of 3.
  Check(count == value.size() / kAclEntryBytes);
  Bytes converted;
  Append(converted, AsBytes(le32(kPosixAclVersion)));
  for (uint64_t i = 0; i < count; ++i) {
    const auto stored = value.Read<AclEntry>(sizeof(be32) + i * kAclEntryBytes);
    const PosixAclEntry entry{static_cast<uint16_t>(stored.tag), stored.permissions.Value(),
                              stored.id.Value()};
    Append(converted, AsBytes(entry));
  }
  return converted;
}

// Null means that the inode has no attributes to back up. Extent lists and B-trees share one
// reader, because the locator resolves fork blocks for both. Another fork format is treated as
// damage.
std::unique_ptr<FileSystemDriver::BackupObject> CreateAttributeReader(XFSDriver& driver,
                                                                      const Ref<Inode>& inode) {
  if (!inode->HasAttributeFork()) {
    return nullptr;
  }
  switch (inode->AttributeFormat()) {
    case ForkFormat::Local:
      return std::make_unique<LocalXAttrBackupper>(inode);
    case ForkFormat::Extents:
      // A fork of no extents holds no attributes.
      if (inode->AttributeExtents() == 0) {
        return nullptr;
      }
      return std::make_unique<BTreeXAttrBackupper>(driver, inode);
    case ForkFormat::BTree:
      return std::make_unique<BTreeXAttrBackupper>(driver, inode);
    default:
      ThrowCorrupted();
  }
}

}  // namespace xfs
