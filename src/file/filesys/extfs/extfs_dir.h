#pragma once

#include <optional>
#include <string_view>

#include "file/filesys/extfs/extfs_entries.h"

namespace extfs {

// A directory. Its hashed index, if it has one, serves lookups until the first insertion.
class ExtfsDirectory final : public FileSystemDriver::DirectoryObject {
 public:
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;
  using Name = std::u16string_view;

  ExtfsDirectory(ExtfsDriver& driver, uint64_t id);

  std::unique_ptr<IteratorObject> GetIterator(const file_identifier& identifier) override;
  std::unique_ptr<IteratorObject> GetIterator(Name name) override;
  std::unique_ptr<IteratorObject> GetIterator() override;
  uint64_t FindSubdir(Name name) override;

  Ref<FileObject> Open(const file_identifier& identifier) override;
  Ref<FileObject> Open(IteratorObject& entry) override;
  Ref<FileObject> Open(Name name) override;
  // Refuses a file that is open.
  Ref<FileObject> Create(Name name) override;

  void CreateDir(Name name) override;
  void CreateHardLink(Name linkName, DirectoryObject& existingParent, Name existingName) override;
  // An existing link gets the new target.
  void CreateSymLink(Name name, Name target) override;
  void CreateDeviceNode(Name name, EntryKind kind, uint16_t permissions, int32_t major,
                        int32_t minor) override;
  // An inode that is in use is FileError::AccessDenied.
  void Remove(Name name) override;
  void RemoveDir(Name name) override;
  // Never replaces an entry.
  void Rename(Name oldName, DirectoryObject& newParent, Name newName) override;

  void SetDOSAttributes(Name name, uint32_t attributes) override;
  void SetUnixPermissions(Name name, uint32_t mode) override;
  void SetUnixOwner(Name name, uint32_t ownerId, uint32_t groupId) override;
  void SetTime(Name name, const EntryTimes& times) override;

  std::unique_ptr<FileSystemDriver::BackupObject> Backup(IteratorObject* entry,
                                                         uint32_t flags) override;

 private:
  // These take names in UTF-8.
  std::optional<DirEntry> FindByName(std::string_view name);
  DirEntry GetByName(std::string_view name, FileError whenMissing = FileError::NotFound);
  std::unique_ptr<IteratorObject> IteratorOn(const std::string& name);
  Ref<ExtfsInode> CreateInode(std::string_view name, const NewInode& wanted,
                              std::string_view linkTarget = {});
  void DoRemove(std::string_view name, bool directoryWanted);

  DirEntry EntryOf(IteratorObject& iterator);
  Ref<ExtfsInode> OpenInode(const DirEntry& entry);
  Ref<ExtfsInode> OpenByName(Name name);
  // Null for an entry of another kind.
  Ref<ExtfsInode> OpenIfKind(const DirEntry& entry, EntryKind kind);
  Ref<FileObject> OpenFile(const DirEntry& entry);
  void HandOver(ExtfsInode& subdirectory, ExtfsDirectory& newParent);

  ExtfsDriver& driver_;
  const Ref<ExtfsInode> inode_;
};

}  // namespace extfs
