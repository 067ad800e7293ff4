/*
 * Gives access to one directory by name or identifier, and describes single entries through their
 * inodes. Directory hands out iterators and opened files, while StatIterator answers for the entry
 * it stands on. The name and the inode number are kept in the iterator itself, so asking for them
 * reads nothing; sizes, times, owners and modes go through Load(), which brings in the inode at
 * the first such question.
 */
#pragma once

#include <memory>
#include <string>

#include "file/filesys/xfs/xfs_inode.h"

namespace xfs {

class Directory final : public FileSystemDriver::DirectoryObject {
 public:
  // Id 0 is the root.
  Directory(XFSDriver& driver, uint64_t id);

  std::unique_ptr<FileSystemDriver::IteratorObject> GetIterator(
      const file_identifier& identifier) override;
  std::unique_ptr<FileSystemDriver::IteratorObject> GetIterator(std::u16string_view name) override;
  std::unique_ptr<FileSystemDriver::IteratorObject> GetIterator() override;
  uint64_t FindSubdir(std::u16string_view name) override;
  Ref<FileSystemDriver::FileObject> Open(const file_identifier& identifier) override;
  Ref<FileSystemDriver::FileObject> Open(FileSystemDriver::IteratorObject& entry) override;
  Ref<FileSystemDriver::FileObject> Open(std::u16string_view name) override;

  Ref<FileSystemDriver::FileObject> Create(std::u16string_view name) override;
  void Remove(std::u16string_view name) override;
  void RemoveDir(std::u16string_view name) override;
  void CreateDir(std::u16string_view name) override;
  void Rename(std::u16string_view oldName, DirectoryObject& newParent,
              std::u16string_view newName) override;
  void CreateHardLink(std::u16string_view linkName, DirectoryObject& existingParent,
                      std::u16string_view existingName) override;
  void CreateSymLink(std::u16string_view name, std::u16string_view target) override;
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(FileSystemDriver::IteratorObject* entry,
                                                         uint32_t flags) override;

 private:
  // A new iterator that stands before the first entry.
  std::unique_ptr<FileSystemDriver::IteratorObject> DoGetIterator();

  XFSDriver& driver_;
  // Held for the life of the object, so the inode's private copy stays valid while the directory
  // is in use.
  const Ref<Inode> inode_;
};

// Stands on one entry; the subclasses walk the forms of directory. The entry's inode is loaded
// when first asked about.
class StatIterator : public FileSystemDriver::IteratorObject {
 public:
  // Given a name and a number, the object is complete as it stands: it describes that one entry,
  // and Next() ends at once.
  StatIterator(XFSDriver& driver, std::u16string name = {}, uint64_t inode = 0)
      : driver_(driver), name_(std::move(name)), number_(inode) {}

  bool Next() override { return false; }
  std::unique_ptr<the_identifier> GetIdentifier() override;
  std::u16string FileName() override { return name_; }
  uint64_t Size() override { return Load().Size(); }
  // Counts allocated blocks, not length: a sparse file with 3 blocks of 4096 bytes yields 12288,
  // whatever Size() says.
  uint64_t SizeOnDisk() override { return Load().BlockCount() * driver_.BlockSize(); }
  EntryKind FileType() override;
  uint64_t ModificationTime() override { return Load().ModificationTime(); }
  uint64_t StatusChangeTime() override { return Load().ChangeTime(); }
  // The creation time lies in the longer version 3 core. In an older inode those bytes belong to
  // the forks, so the answer is 0 and the inode is not even loaded.
  uint64_t CreationTime() override { return driver_.IsVersion5() ? Load().CreationTime() : 0; }
  uint64_t AccessTime() override { return Load().AccessTime(); }
  bool IsHidden() override { return name_.starts_with(u'.'); }
  uint64_t InodeId() override { return number_; }
  uint64_t StartSector() override;
  // Drops the four type bits: mode 0x81A4 gives 0x1A4, which is 0644 in octal.
  uint32_t UnixPermissions() override { return Load().Mode() & 0xFFF; }
  uint32_t HardLinkCount() override { return Load().LinkCount(); }
  uint32_t OwnerID() override { return Load().OwnerId(); }
  uint32_t GroupID() override { return Load().GroupId(); }
  uint32_t DeviceMajor() override;
  uint32_t DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;

  // The entry's inode, loaded once.
  const Ref<Inode>& LoadedInode();
  Ref<FileSystemDriver::FileObject> OpenFile();

 protected:
  void MoveTo(std::string_view name, uint64_t inode, uint8_t fileType);
  XFSDriver& Driver() const { return driver_; }

 private:
  const Inode& Load() { return *LoadedInode(); }
  bool IsDevice();

  XFSDriver& driver_;
  std::u16string name_;
  std::u16string linkTarget_;
  uint64_t number_ = 0;
  uint8_t fileType_ = 0;
  // Belongs to number_. The two have to change together, or the getters would report the former
  // entry under the new name.
  Ref<Inode> inode_;
};

EntryKind KindOfMode(uint16_t mode);

}  // namespace xfs
