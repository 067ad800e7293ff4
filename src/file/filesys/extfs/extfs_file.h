#pragma once

#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// An open regular file. Whole blocks go past the buffer cache, parts of blocks through it.
class ExtfsFile final : public FileSystemDriver::FileObject {
 public:
  // The one object of that inode. An inode of another type is FileError::Corrupted.
  static Ref<ExtfsFile> Open(ExtfsDriver& driver, ExtfsInode& inode);
  ~ExtfsFile() override;

  uint64_t Size() override { return inode_->Size(); }
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  // Writes what fits on a full volume. A gap before `offset` stays a hole.
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override { inode_->Truncate(size); }
  void SetTime(const EntryTimes& times) override;
  void Flush() override;
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length) override;
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(uint32_t flags) override;

 private:
  ExtfsFile(ExtfsDriver& driver, ExtfsInode& inode);

  uint64_t PieceLength(uint64_t offset, uint64_t remaining, const BlockRun& run) const;
  void Advance(BlockRun& run, uint64_t pieceLength) const;
  bool HoldsData(uint64_t logical);
  void WritePartOfBlock(ConstByteSpan piece, uint64_t offset, uint64_t physical, bool heldData);

  ExtfsDriver& driver_;
  const Ref<ExtfsInode> inode_;
  const uint64_t blockSize_;
  bool modified_ = false;  // Since the times were last set.
};

}  // namespace extfs
