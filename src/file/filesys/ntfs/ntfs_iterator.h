#pragma once

#include "file/filesys/ntfs/ntfs_directory.h"

namespace ntfs {

// Walks a directory in the order of its index and answers from the index entry where it can, even
// when that is stale. After a change of the directory it goes on from its entry's name, or fails
// with FileError::NotFound when that name is gone.
class NTFSIterator final : public FileSystemDriver::IteratorObject {
 public:
  // Before the first entry, and on the named one.
  explicit NTFSIterator(NTFSDirectory& directory);
  NTFSIterator(NTFSDirectory& directory, std::u16string_view name);

  const DirectoryEntry& Entry();

  bool Next() override;
  std::unique_ptr<the_identifier> GetIdentifier() override;
  std::u16string FileName() override { return Entry().key.name; }
  uint64_t Size() override { return Header().dataSize; }
  uint64_t SizeOnDisk() override { return Header().allocatedSize; }
  EntryKind FileType() override;
  uint64_t ModificationTime() override { return ToFrameworkTime(Header().times.modification); }
  uint64_t StatusChangeTime() override { return ToFrameworkTime(Header().times.recordChange); }
  uint64_t CreationTime() override { return ToFrameworkTime(Header().times.creation); }
  uint64_t AccessTime() override { return ToFrameworkTime(Header().times.access); }
  bool IsHidden() override { return (Header().fileAttributes & kFileHidden) != 0; }
  uint64_t InodeId() override { return Entry().reference; }
  uint64_t StartSector() override;
  std::u16string ShortName() override;
  uint32_t DOSAttributes() override;
  Bytes GetRawSecurity() override;
  uint32_t HardLinkCount() override;
  std::u16string SymbolicLinkTarget() override;

 private:
  const FileNameHeader& Header() { return Entry().key.header; }
  NTFSFileObject OpenRecord() { return {directory_->Owner(), Entry().reference}; }
  void MoveTo(std::u16string_view name);

  const Pin<NTFSDirectory> directory_;
  ITree::Iterator position_;
  uint64_t changeCount_;  // That of the directory when the position was taken.
  DirectoryEntry entry_;
};

}  // namespace ntfs
