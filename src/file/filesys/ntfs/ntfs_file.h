#pragma once

#include <memory>

#include "file/filesys/ntfs/file_object.h"
#include "file/filesys/ntfs/wof.h"
#include "file/filesys/objects.h"

namespace ntfs {

// An open file; its content is the unnamed stream. A WOF-compressed file can only be read, and one
// with any other reparse point can only be backed up: FileError::UnsupportedFileType.
class NTFSFile final : public FileSystemDriver::FileObject {
 public:
  explicit NTFSFile(const NTFSFileObject& object);
  ~NTFSFile() override;

  uint64_t Size() override;
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override;
  void SetTime(const EntryTimes& times) override;
  void Flush() override;
  void IOCTL(ControlRequest& request) override;
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length) override;
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(uint32_t flags) override;
  std::unique_ptr<FileSystemDriver::RestoreObject> Restore(uint32_t flags) override;

 private:
  const Attribute& InitializeData();
  const Attribute& WritableData();

  NTFSFileObject object_;
  const Attribute data_;
  std::unique_ptr<ResourceReader> wofReader_;
  bool written_ = false;
  bool restoring_ = false;
};

}  // namespace ntfs
