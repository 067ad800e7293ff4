#include "file/filesys/xfs/xfs_backup.h"

#include <algorithm>

#include "file/filesys/posix_backup.h"
#include "file/filesys/xfs/xfs_file.h"

namespace xfs {

namespace {

using Kind = BackupStreamKind;

constexpr uint16_t kBackedUpFlags = 0x00F8;
constexpr uint64_t kMaxLinkBytes = 1024;

// The items of any inode, without file data.
class Backupper : public FileSystemDriver::BackupObject {
 public:
  Backupper(XFSDriver& driver, const Ref<Inode>& inode)
      : entry_(driver, u"", inode->Number()),
        inode_(inode),
        attributes_(CreateAttributeReader(driver, inode)) {
    Begin(Kind::Attributes, sizeof(le32));
  }

  uint64_t Read(ByteSpan block) override;

 protected:
  Kind Current() const { return static_cast<Kind>(streamKind_); }
  void Begin(Kind kind, uint64_t capacity, uint64_t alignment = 1) {
    streamKind_ = static_cast<uint32_t>(kind);
    blockSize_ = capacity;
    blockAlignment_ = alignment;
  }
  const Ref<Inode>& GetInode() const { return inode_; }

 private:
  uint64_t Put(ByteSpan block, ConstByteSpan item) {
    MutableByteView(block).WriteBytes(0, item);
    return item.size();
  }
  void AfterRecord();
  void AfterTimes();

  StatIterator entry_;
  const Ref<Inode> inode_;
  const std::unique_ptr<FileSystemDriver::BackupObject> attributes_;
};

uint64_t Backupper::Read(ByteSpan block) {
  if (Current() == kInodeFlagsStream) {
    Begin(Kind::None, 0);
    return Put(block, AsBytes(le32(ExtFlagsOf(inode_->Flags()))));
  }
  switch (Current()) {
    case Kind::Attributes: {
      const uint16_t type = inode_->Type();
      if (type == kCharDevice || type == kBlockDevice) {
        Begin(Kind::PosixAttributes, sizeof(PosixAttributesRecord) + sizeof(PosixDeviceNumbers));
      } else if (type == kSymLink) {
        Check(inode_->Size() <= kMaxLinkBytes);
        Begin(Kind::PosixAttributes, 2 * inode_->Size() + 24);
      } else {
        Begin(Kind::PosixAttributes, sizeof(PosixAttributesRecord));
      }
      return Put(block, AsBytes(le32(type == kDirectory ? kBackupDirectoryAttribute : 0)));
    }
    case Kind::PosixAttributes: {
      const std::u16string target = entry_.SymbolicLinkTarget();
      const Bytes record =
          EncodePosixAttributes({.kind = entry_.FileType(),
                                 .ownerId = entry_.OwnerID(),
                                 .groupId = entry_.GroupID(),
                                 .permissions = entry_.UnixPermissions(),
                                 .device = {entry_.DeviceMajor(), entry_.DeviceMinor()},
                                 .linkTarget = target});
      AfterRecord();
      return Put(block, record);
    }
    case Kind::PosixExtendedAttributes: {
      const uint64_t written = attributes_->Read(block);
      AfterRecord();
      return written;
    }
    case Kind::Times: {
      const BackupTimes times{entry_.ModificationTime(), entry_.CreationTime()};
      AfterTimes();
      return Put(block, AsBytes(times));
    }
    default:
      return 0;
  }
}

// After the POSIX record and after each chunk of extended attributes.
void Backupper::AfterRecord() {
  if (attributes_ &&
      attributes_->StreamKind() == static_cast<uint32_t>(Kind::PosixExtendedAttributes)) {
    Begin(Kind::PosixExtendedAttributes, attributes_->BlockSize(), attributes_->BlockAlignment());
  } else {
    Begin(Kind::Times, sizeof(BackupTimes));
  }
}

void Backupper::AfterTimes() {
  if ((inode_->Flags() & kBackedUpFlags) != 0) {
    Begin(kInodeFlagsStream, sizeof(le32));
  } else {
    Begin(Kind::None, 0);
  }
}

// A regular file with its data, in the sub-streams of the Win32 backup format.
class FileBackupper final : public Backupper {
 public:
  FileBackupper(XFSDriver& driver, const Ref<Inode>& inode)
      : Backupper(driver, inode),
        driver_(driver),
        locator_(CreateExtentLocator(driver, inode)),
        size_(inode->Size()),
        blocks_(DivideRoundingUp(size_, driver.BlockSize())) {
    // The extents of realtime files address another device.
    if ((inode->Flags() & kRealtimeFlag) != 0) {
      throw MakeError(FileError::NotSupported);
    }
  }

  uint64_t Read(ByteSpan block) override {
    if (Current() != Kind::NtStream) {
      const bool first = Current() == Kind::Attributes;
      const uint64_t written = Backupper::Read(block);
      if (first) {
        savedCapacity_ = BlockSize();
        Begin(Kind::NtStream, 48);
      }
      return written;
    }
    return runLeft_ == 0 ? WriteHeader(block) : WriteData(block);
  }

 private:
  static constexpr uint64_t kChunkBytes = 0x40000;

  uint64_t WriteHeader(ByteSpan block);
  uint64_t WriteData(ByteSpan block);
  uint64_t Put(ByteSpan block, std::initializer_list<ConstByteSpan> parts) {
    uint64_t position = 0;
    for (const ConstByteSpan part : parts) {
      MutableByteView(block).WriteBytes(position, part);
      position += part.size();
    }
    return position;
  }
  void EndData() { Begin(Kind::PosixAttributes, savedCapacity_); }

  XFSDriver& driver_;
  const std::unique_ptr<ExtentLocator> locator_;
  const uint64_t size_;
  const uint64_t blocks_;
  uint64_t savedCapacity_ = 0;
  Piece piece_;            // What is left of the piece being read.
  uint64_t runLeft_ = 0;   // Blocks.
  uint64_t position_ = 0;  // Where the next run is looked for.
};

uint64_t FileBackupper::WriteHeader(ByteSpan block) {
  const uint64_t blockSize = driver_.BlockSize();
  const NtStreamHeader sparseData{NtStreamId::kData, kSparseStreamAttribute, 0, 0};
  if (position_ >= blocks_) {
    EndData();
    if (position_ == 0) {
      return Put(block, {AsBytes(MakeDataHeader(0))});
    }
    return Put(block, {AsBytes(MakeSparseBlockHeader(size_, 0))});
  }
  const bool first = position_ == 0;
  Piece found;
  if (!locator_->Find(position_, blocks_, found)) {
    Check(first);
    EndData();
    return Put(block, {AsBytes(sparseData), AsBytes(MakeSparseBlockHeader(size_, 0))});
  }
  piece_ = found;
  const uint64_t runStart = found.fileBlock;
  uint64_t runBlocks = found.count;
  position_ = blocks_;
  for (Piece next; locator_->Find(runStart + runBlocks, blocks_, next);) {
    if (next.fileBlock != runStart + runBlocks) {
      position_ = next.fileBlock;
      break;
    }
    runBlocks += next.count;
  }
  runLeft_ = runBlocks;
  Begin(Kind::NtStream, std::min(runBlocks * blockSize, kChunkBytes), driver_.SectorSize());
  const uint64_t length = std::min(size_ - runStart * blockSize, runBlocks * blockSize);
  if (first && runStart == 0 && runBlocks == blocks_) {
    return Put(block, {AsBytes(MakeDataHeader(size_))});
  }
  const SparseBlockHeader header = MakeSparseBlockHeader(runStart * blockSize, length);
  if (first) {
    return Put(block, {AsBytes(sparseData), AsBytes(header)});
  }
  return Put(block, {AsBytes(header)});
}

uint64_t FileBackupper::WriteData(ByteSpan block) {
  const uint64_t blockSize = driver_.BlockSize();
  const uint64_t count = std::min(runLeft_, block.size() / blockSize);
  for (uint64_t done = 0; done < count;) {
    if (piece_.count == 0) {
      const uint64_t next = piece_.fileBlock;
      Check(locator_->Find(next, blocks_, piece_) && piece_.fileBlock == next);
    }
    const uint64_t take = std::min(piece_.count, count - done);
    const ByteSpan target = block.subspan(done * blockSize, take * blockSize);
    if (piece_.unwritten) {
      FillBytes(target, 0);
    } else {
      driver_.ReadBlocks(target, piece_.startBlock);
    }
    done += take;
    piece_.fileBlock += take;
    piece_.startBlock += take;
    piece_.count -= take;
  }
  runLeft_ -= count;
  uint64_t length = count * blockSize;
  if (piece_.fileBlock == blocks_ && runLeft_ == 0) {
    if (size_ % blockSize != 0) {
      length -= blockSize - size_ % blockSize;
    }
    EndData();
  } else if (runLeft_ == 0) {
    Begin(Kind::NtStream, sizeof(SparseBlockHeader));
  } else {
    Begin(Kind::NtStream, std::min(runLeft_ * blockSize, kChunkBytes), driver_.SectorSize());
  }
  return length;
}

}  // namespace

std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupper(XFSDriver& driver,
                                                                const Ref<Inode>& inode,
                                                                bool withData) {
  if (withData && inode->Type() == kRegular) {
    return std::make_unique<FileBackupper>(driver, inode);
  }
  return std::make_unique<Backupper>(driver, inode);
}

}  // namespace xfs
