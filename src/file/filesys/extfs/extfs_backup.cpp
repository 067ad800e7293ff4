/*
 * Turns an inode into a sequence of backup streams, one block per call of Read. The current stream
 * kind, block size and alignment form a small state machine: Begin sets them, Read dispatches on
 * them, and NextID moves on once a stream has given its last block, passing over streams with
 * nothing to give. File data is delivered run by run, so that holes are left out and described by
 * headers instead.
 */
#include "file/filesys/extfs/extfs_backup.h"

#include <algorithm>

#include "common/text.h"
#include "file/filesys/extfs/extfs_super.h"
#include "file/filesys/extfs/extfs_xattr.h"
#include "file/filesys/posix_backup.h"

namespace extfs {
namespace {

using Kind = BackupStreamKind;

class ExtfsBackupObject final : public FileSystemDriver::BackupObject {
 public:
  // fileBlocks_ is computed from fileSize_ and relies on that member being declared first. A size
  // of 0 stands for an empty file, for kNoData and for anything but a regular file, and makes
  // NextID skip the data stream.
  ExtfsBackupObject(ExtfsDriver& driver, ExtfsInode& inode, uint32_t flags)
      : driver_(driver),
        inode_(inode),
        attributes_(driver, inode),
        fileSize_(inode.IsRegularFile() && (flags & BackupFlag::kNoData) == 0 ? inode.Size() : 0),
        fileBlocks_(DivideRoundingUp(fileSize_, driver.BlockSize())) {
    Begin(Kind::Attributes, sizeof(le32));
  }

  uint64_t Read(ByteSpan block) override;

 private:
  Kind Current() const { return static_cast<Kind>(streamKind_); }
  void Begin(Kind kind, uint64_t blockSize, uint64_t alignment = 1);
  void NextID();
  // Gives a stream that takes one block.
  uint64_t Finish(ByteSpan block, ConstByteSpan stream);

  Bytes DescribePosixAttributes();
  uint64_t BackupPosixEA(ByteSpan block);
  uint64_t BackupData(ByteSpan block);
  Bytes StartRun();
  uint64_t SkipWhile(bool hasData, uint64_t logical);
  // Clamped to the file size, as the last block is seldom full: with 4096-byte blocks and 10000
  // bytes, block 3 maps to 10000 and not 12288.
  uint64_t OffsetOf(uint64_t logical) const {
    return std::min(logical * driver_.BlockSize(), fileSize_);
  }

  ExtfsDriver& driver_;
  const Ref<ExtfsInode> inode_;
  XAttrReader attributes_;
  Bytes pendingAttribute_;  // It did not fit into the last block.

  const uint64_t fileSize_;  // 0 when there is no data to give.
  const uint64_t fileBlocks_;
  uint64_t nextBlock_ = 0;
  uint64_t runEnd_ = 0;  // Of the blocks without a hole that the last header announced.
};

uint64_t ExtfsBackupObject::Read(ByteSpan block) {
  if (Current() == kInodeFlagsStream) {
    return Finish(block, AsBytes(le32(inode_->Flags())));
  }
  switch (Current()) {
    case Kind::Attributes:
      return Finish(block, AsBytes(le32(inode_->IsDirectory() ? kBackupDirectoryAttribute : 0)));
    case Kind::PosixAttributes:
      return Finish(block, DescribePosixAttributes());
    case Kind::PosixExtendedAttributes:
      return BackupPosixEA(block);
    case Kind::NtStream:
      return BackupData(block);
    case Kind::Times:
      return Finish(block, AsBytes(BackupTimes{inode_->GetTime(InodeTime::Modification),
                                               inode_->GetTime(InodeTime::Creation)}));
    // Reached when Read is called after the last stream, with the kind already None.
    default:
      ThrowCorrupted();
  }
}

void ExtfsBackupObject::Begin(Kind kind, uint64_t blockSize, uint64_t alignment) {
  streamKind_ = static_cast<uint32_t>(kind);
  blockSize_ = blockSize;
  blockAlignment_ = alignment;
}

void ExtfsBackupObject::NextID() {
  switch (Current()) {
    case Kind::Attributes:
      return Begin(Kind::PosixAttributes, kPosixBackupChunkSize);
    case Kind::PosixAttributes:
      // The cases fall through to the next stream that has content. An empty file without room for
      // extended attributes goes straight from the POSIX attributes to the times.
      if (attributes_.IsPresent()) {
        return Begin(Kind::PosixExtendedAttributes, kPosixBackupChunkSize);
      }
      [[fallthrough]];
    case Kind::PosixExtendedAttributes:
      if (fileSize_ != 0) {
        // The block has room for a header on top of a full chunk, and is aligned to sectors
        // because the data is read into it without the cache.
        return Begin(Kind::NtStream, kPosixBackupChunkSize + sizeof(SparseBlockHeader),
                     driver_.SectorSize());
      }
      [[fallthrough]];
    case Kind::NtStream:
      return Begin(Kind::Times, sizeof(BackupTimes));
    case Kind::Times:
      return Begin(kInodeFlagsStream, sizeof(le32));
    default:
      return Begin(Kind::None, 0);
  }
}

// `stream` often views a temporary of the caller, which lives until this call returns; it must not
// be kept.
uint64_t ExtfsBackupObject::Finish(ByteSpan block, ConstByteSpan stream) {
  MutableByteView(block).WriteBytes(0, stream);
  NextID();
  return stream.size();
}

Bytes ExtfsBackupObject::DescribePosixAttributes() {
  const DeviceNumbers device = inode_->Device();
  const std::u16string target = Utf8ToUtf16(inode_->GetSymbolicLinkTarget());
  return EncodePosixAttributes({.kind = inode_->Kind(),
                                .ownerId = inode_->OwnerId(),
                                .groupId = inode_->GroupId(),
                                .permissions = uint32_t{inode_->Mode()} & kPermissionBits,
                                .device = {device.majorNumber, device.minorNumber},
                                .linkTarget = target});
}

uint64_t ExtfsBackupObject::BackupPosixEA(ByteSpan block) {
  uint64_t used = 0;
  // Records are not split between blocks. On the first call nothing is pending, so the loop copies
  // nothing and fetches the first record. With a block of 100 and records of 60 and 50 bytes, this
  // call returns 60 and the next one starts with the 50.
  while (used + pendingAttribute_.size() <= block.size()) {
    CopyBytes(block.subspan(used), pendingAttribute_);
    used += pendingAttribute_.size();
    pendingAttribute_ = attributes_.NextRecord();
    if (pendingAttribute_.empty()) {
      NextID();
      break;
    }
  }
  return used;
}

// The data is read to the aligned start of the block, and then makes way for the header.
uint64_t ExtfsBackupObject::BackupData(ByteSpan block) {
  // Both counters start at 0, so the first call begins a run, as does each call after a run is
  // used up. StartRun moves nextBlock_ past a hole, so `first` must be taken after it.
  const Bytes header = nextBlock_ == runEnd_ ? StartRun() : Bytes();
  const uint64_t blockSize = driver_.BlockSize();
  const uint64_t first = nextBlock_;
  const uint64_t end = std::min(runEnd_, first + kPosixBackupChunkSize / blockSize);
  while (nextBlock_ < end) {
    const BlockRun run = inode_->Lookup(nextBlock_);
    // One run of the file may be scattered over the disk, so each contiguous piece is looked up
    // and read separately, bounded by the end of this chunk.
    const uint64_t count = std::min(run.count, end - nextBlock_);
    driver_.ReadBlocksNoCache(block.subspan((nextBlock_ - first) * blockSize, count * blockSize),
                              run.physical);
    nextBlock_ += count;
  }
  // Whole blocks were read, but only bytes within the file count; the rest of the last block is
  // not reported.
  const uint64_t length = OffsetOf(end) - OffsetOf(first);
  if (!header.empty()) {
    // The data has to move before the header is written, or the header would overwrite its first
    // bytes.
    CopyBytes(block.subspan(header.size()), block.first(length));
    CopyBytes(block, header);
  }
  if (end == fileBlocks_) {
    NextID();
  }
  return header.size() + length;
}

// A file with holes consists of sparse blocks alone, without a data header before them.
Bytes ExtfsBackupObject::StartRun() {
  // If five blocks end in a hole at blocks 3 and 4, the first run is 0 to 3. The next call skips
  // to 5 and finds an empty run, which gives a sparse header at the file size with length 0 and so
  // still conveys the full size.
  nextBlock_ = SkipWhile(/*hasData=*/false, nextBlock_);
  runEnd_ = SkipWhile(/*hasData=*/true, nextBlock_);
  Bytes header;
  if (nextBlock_ == 0 && runEnd_ == fileBlocks_) {
    Append(header, AsBytes(MakeDataHeader(fileSize_)));
  } else {
    const uint64_t offset = OffsetOf(nextBlock_);
    Append(header, AsBytes(MakeSparseBlockHeader(offset, OffsetOf(runEnd_) - offset)));
  }
  return header;
}

// Passes over runs whose HasData equals `hasData` and answers the first block of the other sort.
// The last run may reach beyond the file, hence fileBlocks_ is returned at the end and not
// `logical`.
uint64_t ExtfsBackupObject::SkipWhile(bool hasData, uint64_t logical) {
  while (logical < fileBlocks_) {
    const BlockRun run = inode_->Lookup(logical);
    if (run.HasData() != hasData) {
      return logical;
    }
    logical += run.count;
  }
  return fileBlocks_;
}

}  // namespace

std::unique_ptr<FileSystemDriver::BackupObject> CreateBackupObject(ExtfsDriver& driver,
                                                                   ExtfsInode& inode,
                                                                   uint32_t flags) {
  return std::make_unique<ExtfsBackupObject>(driver, inode, flags);
}

}  // namespace extfs
