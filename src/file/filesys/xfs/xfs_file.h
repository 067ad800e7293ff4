#pragma once

#include <memory>

#include "file/filesys/xfs/xfs_inode.h"

namespace xfs {

// An open regular file. Whole blocks are read past the buffer cache, parts of blocks through it;
// holes and unwritten extents read as zeros.
class File final : public FileSystemDriver::FileObject {
 public:
  // The one object of that inode.
  static Ref<File> Open(XFSDriver& driver, const Ref<Inode>& inode);
  ~File() override;

  uint64_t Size() override { return inode_->Size(); }
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override;
  void SetTime(const EntryTimes& times) override;
  void Flush() override {}
  // Answers "GUFL" with the flags; the framework answers the rest.
  void IOCTL(ControlRequest& request) override;
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length) override;
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(uint32_t flags) override;

  const Ref<Inode>& GetInode() const { return inode_; }
  ExtentLocator& Locator() { return *locator_; }

 private:
  File(XFSDriver& driver, const Ref<Inode>& inode);

  XFSDriver& driver_;
  const Ref<Inode> inode_;
  const std::unique_ptr<ExtentLocator> locator_;
};

// The flags of a file in the form of the ext inode flags word.
uint32_t ExtFlagsOf(uint16_t flags);

}  // namespace xfs
