#include "file/filesys/xfs/xfs_dir.h"

#include <cstddef>

#include "common/arithmetic.h"
#include "common/text.h"
#include "file/filesys/xfs/xfs_backup.h"
#include "file/filesys/xfs/xfs_file.h"
#include "file/filesys/xfs/xfs_layout.h"

namespace xfs {

namespace {

constexpr uint32_t kBlockMagic = 0x58443242;    // "XD2B"
constexpr uint32_t kBlockMagicV5 = 0x58444233;  // "XDB3"
constexpr uint32_t kDataMagic = 0x58443244;     // "XD2D"
constexpr uint32_t kDataMagicV5 = 0x58444433;   // "XDD3"
constexpr uint32_t kLinkMagic = 0x58534C4D;     // "XSLM"
constexpr uint64_t kMaxLinkBytes = 1024;
constexpr uint64_t kLinkHeaderBytes = sizeof(RemoteBlockHeader);
// Directory data lies below this file offset; the hashed index above it is not read.
constexpr uint64_t kDataSpaceBytes = 0x800000000;

bool IsDotName(std::string_view name) {
  return name == "." || name == "..";
}

std::u16string NameOf(std::string_view bytes) {
  return Utf8ToUtf16(UpToNul(bytes));
}

[[noreturn]] void ThrowReadOnly() {
  throw MakeError(FileError::ReadOnly);
}

// The short form, kept in the inode.
class LocalIterator final : public StatIterator {
 public:
  LocalIterator(XFSDriver& driver, const Ref<Inode>& directory)
      : StatIterator(driver), directory_(directory) {
    const ByteView fork = directory->DataFork();
    const uint64_t length = static_cast<uint32_t>(directory->Size());
    Check(length >= sizeof(ShortDirectoryHeader));
    const auto header = fork.Read<ShortDirectoryHeader>();
    wideNumbers_ = header.wideNumbers != 0;
    const uint64_t start = sizeof(ShortDirectoryHeader) + NumberBytes();
    Check(length >= start && length <= fork.size());
    left_ = fork.Sub(start, length - start);
    entries_ = header.count;
  }

  bool Next() override {
    if (entries_ == 0) {
      return false;
    }
    Check(left_.size() >= sizeof(ShortDirectoryEntry) + sizeof(be32));
    const uint64_t nameLength = left_.Read<ShortDirectoryEntry>().nameLength;
    const uint64_t typeBytes = Driver().HasFileType() ? 1 : 0;
    const uint64_t after = sizeof(ShortDirectoryEntry) + nameLength;
    const uint64_t size = after + typeBytes + NumberBytes();
    Check(size <= left_.size());
    const uint8_t type = typeBytes != 0 ? left_.Read<uint8_t>(after) : 0;
    const uint64_t number =
        wideNumbers_ ? Be64(left_, after + typeBytes) : Be32(left_, after + typeBytes);
    MoveTo(AsText(left_.Sub(sizeof(ShortDirectoryEntry), nameLength).Span()), number, type);
    left_ = left_.From(size);
    --entries_;
    return true;
  }

 private:
  uint64_t NumberBytes() const { return wideNumbers_ ? sizeof(be64) : sizeof(be32); }

  const Ref<Inode> directory_;
  ByteView left_;
  uint32_t entries_ = 0;
  bool wideNumbers_ = false;
};

// Walks the entries of one directory block copied into its own buffer.
class BlockIteratorBase : public StatIterator {
 public:
  BlockIteratorBase(XFSDriver& driver, const Ref<Inode>& directory)
      : StatIterator(driver),
        directory_(directory),
        buffer_(uint64_t{driver.DirectoryBlocks()} * driver.BlockSize()) {}

  bool Next() override {
    const ByteView area = ByteView(buffer_).Sub(0, end_);
    while (position_ < end_) {
      const uint64_t left = end_ - position_;
      if (const auto unused = area.Read<DirectoryUnused>(position_); unused.freeTag == kFreeTag) {
        const uint16_t length = unused.length;
        Check(length != 0 && length % kDirectoryEntryAlignment == 0 && length <= left);
        position_ += length;
        continue;
      }
      const auto entry = area.Read<DirectoryEntry>(position_);
      const uint64_t nameStart = position_ + sizeof(DirectoryEntry);
      const uint64_t typeBytes = Driver().HasFileType() ? 1 : 0;
      const uint64_t size =
          AlignUp(sizeof(DirectoryEntry) + entry.nameLength + typeBytes + kDirectoryEntryTrailer,
                  kDirectoryEntryAlignment);
      Check(size <= left);
      const std::string_view name = AsText(area.Sub(nameStart, entry.nameLength).Span());
      const uint64_t number = entry.inode;
      const uint8_t type = typeBytes != 0 ? area.Read<uint8_t>(nameStart + entry.nameLength) : 0;
      position_ += size;
      if (!IsDotName(name)) {
        MoveTo(name, number, type);
        return true;
      }
    }
    return false;
  }

 protected:
  // Checks the header of the block now in the buffer and opens its entry area up to `end`.
  void Begin(uint64_t firstBlock, uint32_t magic, uint32_t magicV5, bool single) {
    const ByteView block(buffer_);
    if (Driver().IsVersion5()) {
      Check(block.Read<DirectoryBlockHeaderV5>().magic == magicV5);
      Check(VerifyChecksum(buffer_, offsetof(DirectoryBlockHeaderV5, crc)));
      Driver().CheckBlockHeader(block, firstBlock, offsetof(DirectoryBlockHeaderV5, uuid),
                                offsetof(DirectoryBlockHeaderV5, owner),
                                offsetof(DirectoryBlockHeaderV5, diskAddress),
                                directory_->Number());
      position_ = sizeof(DirectoryBlockHeaderV5);
    } else {
      Check(block.Read<DirectoryBlockHeader>().magic == magic);
      position_ = sizeof(DirectoryBlockHeader);
    }
    end_ = buffer_.size();
    if (single) {
      const uint64_t tail = end_ - sizeof(DirectoryBlockTail);
      const uint64_t leaves = block.Read<DirectoryBlockTail>(tail).leafCount;
      Check(leaves <= (tail - position_) / kDirectoryLeafBytes);
      end_ = tail - leaves * kDirectoryLeafBytes;
    }
  }

  const Ref<Inode> directory_;
  Bytes buffer_;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

// A directory of one directory block, with its index inside.
class BlockIterator final : public BlockIteratorBase {
 public:
  BlockIterator(XFSDriver& driver, const Ref<Inode>& directory)
      : BlockIteratorBase(driver, directory) {
    const ByteView fork = directory->DataFork();
    uint64_t first = 0;
    for (uint64_t i = 0; i < driver.DirectoryBlocks(); ++i) {
      Piece piece;
      Check(FindInExtentList(fork, directory->DataExtents(), i, i + 1, piece) &&
            piece.fileBlock == i);
      const FileSystemDriver::Buffer block = driver.ReadBlock(piece.startBlock);
      CopyBytes(ByteSpan(buffer_).subspan(i * driver.BlockSize(), driver.BlockSize()),
                block.Data().first(driver.BlockSize()));
      if (i == 0) {
        first = piece.startBlock;
      }
    }
    Begin(first, kBlockMagic, kBlockMagicV5, /*single=*/true);
  }
};

// The data blocks of a directory of many blocks.
class LeafIterator final : public BlockIteratorBase {
 public:
  LeafIterator(XFSDriver& driver, const Ref<Inode>& directory)
      : BlockIteratorBase(driver, directory), locator_(CreateExtentLocator(driver, directory)) {}

  bool Next() override {
    const uint64_t span = Driver().DirectoryBlocks();
    const uint64_t max = kDataSpaceBytes / buffer_.size();
    while (!BlockIteratorBase::Next()) {
      if (index_ >= max) {
        return false;
      }
      Piece piece;
      if (!locator_->Find(index_ * span, span * max, piece)) {
        index_ = max;
        return false;
      }
      Check(piece.fileBlock % span == 0);
      index_ = piece.fileBlock / span;
      uint64_t first = piece.startBlock;
      for (uint64_t i = 0; i < span; ++i) {
        if (piece.count == 0) {
          Check(locator_->Find(index_ * span + i, span * max, piece) &&
                piece.fileBlock == index_ * span + i);
        }
        const FileSystemDriver::Buffer block = Driver().ReadBlock(piece.startBlock);
        CopyBytes(ByteSpan(buffer_).subspan(i * Driver().BlockSize(), Driver().BlockSize()),
                  block.Data().first(Driver().BlockSize()));
        ++piece.startBlock;
        --piece.count;
      }
      Begin(first, kDataMagic, kDataMagicV5, /*single=*/false);
      ++index_;
    }
    return true;
  }

 private:
  const std::unique_ptr<ExtentLocator> locator_;
  uint64_t index_ = 0;
};

}  // namespace

EntryKind KindOfMode(uint16_t mode) {
  switch (mode & kTypeMask) {
    case kFifo:
      return EntryKind::Fifo;
    case kCharDevice:
      return EntryKind::CharacterDevice;
    case kDirectory:
      return EntryKind::Directory;
    case kBlockDevice:
      return EntryKind::BlockDevice;
    case kSymLink:
      return EntryKind::FileSymLink;
    case kSocket:
      return EntryKind::Socket;
    default:
      return EntryKind::File;
  }
}

// ---- Iterators ----

std::unique_ptr<the_identifier> StatIterator::GetIdentifier() {
  return std::make_unique<the_identifier>(name_, AsBytes(le64(number_)));
}

void StatIterator::MoveTo(std::string_view name, uint64_t inode, uint8_t fileType) {
  name_ = NameOf(name);
  number_ = inode;
  fileType_ = fileType;
  linkTarget_.clear();
}

const Ref<Inode>& StatIterator::LoadedInode() {
  if (!inode_ || inode_->Number() != number_) {
    inode_ = MakeRef<Inode>(driver_, number_);
  }
  return inode_;
}

EntryKind StatIterator::FileType() {
  static constexpr EntryKind kByType[] = {
      EntryKind::File, EntryKind::Directory, EntryKind::CharacterDevice, EntryKind::BlockDevice,
      EntryKind::Fifo, EntryKind::Socket,    EntryKind::FileSymLink};
  if ((!inode_ || inode_->Number() != number_) && fileType_ >= 1 && fileType_ <= 7) {
    return kByType[fileType_ - 1];
  }
  return KindOfMode(Load().Mode());
}

uint64_t StatIterator::StartSector() {
  const Inode& inode = Load();
  if (inode.DataFormat() == ForkFormat::Extents && inode.DataExtents() > 0) {
    Piece piece;
    if (FindInExtentList(inode.DataFork(), inode.DataExtents(), 0, UINT64_MAX, piece)) {
      return driver_.BlockToSector(piece.startBlock);
    }
  } else if (inode.DataFormat() == ForkFormat::BTree) {
    const ByteView root = inode.DataFork();
    return driver_.BlockToSector(Be64(root, sizeof(BTreeRoot) + RootCapacity(root) * kKeyBytes));
  }
  return 0;
}

bool StatIterator::IsDevice() {
  const uint16_t type = Load().Type();
  return type == kCharDevice || type == kBlockDevice;
}

uint32_t StatIterator::DeviceMajor() {
  return IsDevice() ? Load().DeviceNumber() >> 18 : 0;
}

uint32_t StatIterator::DeviceMinor() {
  return IsDevice() ? Load().DeviceNumber() & 0x3FFFF : 0;
}

std::u16string StatIterator::SymbolicLinkTarget() {
  if (!linkTarget_.empty()) {
    return linkTarget_;
  }
  const Ref<Inode> inode = LoadedInode();
  if (inode->Type() != kSymLink || inode->Size() == 0) {
    return {};
  }
  const uint64_t size = inode->Size();
  Check(size <= kMaxLinkBytes);
  std::string target;
  if (inode->DataFormat() == ForkFormat::Local) {
    target = AsText(inode->DataFork().Sub(0, size).Span());
  } else {
    Check(inode->DataFormat() == ForkFormat::Extents);
    const uint64_t blockSize = driver_.BlockSize();
    const uint64_t payload = driver_.IsVersion5() ? blockSize - kLinkHeaderBytes : blockSize;
    const uint64_t blocks = DivideRoundingUp(size, payload);
    for (uint64_t i = 0; i < blocks; ++i) {
      Piece piece;
      Check(FindInExtentList(inode->DataFork(), inode->DataExtents(), i, i + 1, piece) &&
            piece.fileBlock == i);
      const FileSystemDriver::Buffer buffer = driver_.ReadBlock(piece.startBlock);
      const ByteView block = buffer.View().Sub(0, blockSize);
      const uint64_t bytes = std::min(payload, size - target.size());
      uint64_t from = 0;
      if (driver_.IsVersion5()) {
        driver_.CheckRemoteBlock(block, kLinkMagic, piece.startBlock, target.size(), bytes,
                                 inode->Number());
        from = kLinkHeaderBytes;
      }
      target += AsText(block.Sub(from, bytes).Span());
    }
  }
  linkTarget_ = Utf8ToUtf16(target);
  return linkTarget_;
}

Ref<FileSystemDriver::FileObject> StatIterator::OpenFile() {
  const Ref<Inode> inode = LoadedInode();
  if (inode->Type() != kRegular) {
    throw MakeError(FileError::Open);
  }
  return File::Open(driver_, inode);
}

// ---- Directory ----

Directory::Directory(XFSDriver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      driver_(driver),
      inode_(MakeRef<Inode>(driver, id == 0 ? driver.RootDirectoryId() : id)) {
  Check(inode_->Type() == kDirectory);
}

std::unique_ptr<FileSystemDriver::IteratorObject> Directory::DoGetIterator() {
  switch (inode_->DataFormat()) {
    case ForkFormat::Local:
      return std::make_unique<LocalIterator>(driver_, inode_);
    case ForkFormat::Extents: {
      const uint64_t extents = inode_->DataExtents();
      if (extents > 0) {
        const ByteView records = inode_->DataFork();
        // The last record decides: one directory block mapped from file block 0.
        const auto last = records.Read<ExtentRecord>((extents - 1) * sizeof(ExtentRecord));
        if (last.FileBlock() + last.Count() == driver_.DirectoryBlocks()) {
          return std::make_unique<BlockIterator>(driver_, inode_);
        }
      }
      return std::make_unique<LeafIterator>(driver_, inode_);
    }
    case ForkFormat::BTree:
      return std::make_unique<LeafIterator>(driver_, inode_);
    default:
      ThrowCorrupted();
  }
}

std::unique_ptr<FileSystemDriver::IteratorObject> Directory::GetIterator(
    const file_identifier& identifier) {
  const ConstByteSpan key = identifier.Extra();
  // An identifier that this driver did not make carries no inode number.
  if (key.size() != sizeof(le64)) {
    return GetIterator(identifier.Name());
  }
  return std::make_unique<StatIterator>(driver_, std::u16string(identifier.Name()),
                                        ByteView(key).Read<le64>());
}

std::unique_ptr<FileSystemDriver::IteratorObject> Directory::GetIterator(std::u16string_view name) {
  auto iterator = DoGetIterator();
  while (iterator->Next()) {
    if (iterator->FileName() == name) {
      return iterator;
    }
  }
  throw MakeError(FileError::NotFound);
}

std::unique_ptr<FileSystemDriver::IteratorObject> Directory::GetIterator() {
  auto iterator = DoGetIterator();
  return iterator->Next() ? std::move(iterator) : nullptr;
}

uint64_t Directory::FindSubdir(std::u16string_view name) {
  const auto entry = GetIterator(name);
  if (entry->FileType() != EntryKind::Directory) {
    throw MakeError(FileError::Open);
  }
  const uint64_t number = entry->InodeId();
  return number == driver_.RootDirectoryId() ? 0 : number;
}

Ref<FileSystemDriver::FileObject> Directory::Open(const file_identifier& identifier) {
  return Open(*GetIterator(identifier));
}

Ref<FileSystemDriver::FileObject> Directory::Open(FileSystemDriver::IteratorObject& entry) {
  return static_cast<StatIterator&>(entry).OpenFile();
}

Ref<FileSystemDriver::FileObject> Directory::Open(std::u16string_view name) {
  return Open(*GetIterator(name));
}

Ref<FileSystemDriver::FileObject> Directory::Create(std::u16string_view) {
  ThrowReadOnly();
}
void Directory::Remove(std::u16string_view) {
  ThrowReadOnly();
}
void Directory::RemoveDir(std::u16string_view) {
  ThrowReadOnly();
}
void Directory::CreateDir(std::u16string_view) {
  ThrowReadOnly();
}
void Directory::Rename(std::u16string_view, DirectoryObject&, std::u16string_view) {
  ThrowReadOnly();
}
void Directory::CreateHardLink(std::u16string_view, DirectoryObject&, std::u16string_view) {
  ThrowReadOnly();
}
void Directory::CreateSymLink(std::u16string_view, std::u16string_view) {
  ThrowReadOnly();
}
void Directory::SetDOSAttributes(std::u16string_view, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<FileSystemDriver::BackupObject> Directory::Backup(
    FileSystemDriver::IteratorObject* entry, uint32_t) {
  if (entry == nullptr) {
    return CreateBackupper(driver_, inode_, /*withData=*/false);
  }
  return CreateBackupper(driver_, static_cast<StatIterator&>(*entry).LoadedInode(),
                         /*withData=*/false);
}

}  // namespace xfs
