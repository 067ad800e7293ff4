#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "common/file_error.h"
#include "file/filesys/hfsplus/file_object.h"
#include "file/filesys/hfsplus/metadata.h"
#include "file/filesys/objects.h"

namespace hfsplus {

// One catalog folder. It decides what may be changed; the catalog makes the change. Every attempt
// at a change sets the folder's access date, even one that is then refused.
class HFSPlusDirectoryObject final : public FileSystemDriver::DirectoryObject {
 public:
  using BackupObject = FileSystemDriver::BackupObject;
  using FileObject = FileSystemDriver::FileObject;
  using IteratorObject = FileSystemDriver::IteratorObject;

  // `id` is a folder's catalog node id, or 0 for the root.
  HFSPlusDirectoryObject(FileSystemDriver& driver, uint64_t id, HFSPlusMetadata& metadata,
                         OpenedFiles& opened);

  std::unique_ptr<IteratorObject> GetIterator(const file_identifier& identifier) override;
  std::unique_ptr<IteratorObject> GetIterator(std::u16string_view name) override;
  std::unique_ptr<IteratorObject> GetIterator() override;
  uint64_t FindSubdir(std::u16string_view name) override;
  Ref<FileObject> Open(const file_identifier& identifier) override;
  Ref<FileObject> Open(IteratorObject& entry) override;
  Ref<FileObject> Open(std::u16string_view name) override;
  Ref<FileObject> Create(std::u16string_view name) override;
  void Remove(std::u16string_view name) override;
  void RemoveDir(std::u16string_view name) override;
  void CreateDir(std::u16string_view name) override;
  void Rename(std::u16string_view oldName, DirectoryObject& newParent,
              std::u16string_view newName) override;
  void CreateHardLink(std::u16string_view linkName, DirectoryObject& existingParent,
                      std::u16string_view existingName) override;
  void CreateSymLink(std::u16string_view name, std::u16string_view target) override;
  void SetRawSecurity(std::u16string_view name, ConstByteSpan descriptor) override;
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;
  void SetUnixPermissions(std::u16string_view name, uint32_t mode) override;
  void SetUnixOwner(std::u16string_view name, uint32_t ownerId, uint32_t groupId) override;
  void SetTime(std::u16string_view name, const EntryTimes& times) override;
  std::unique_ptr<BackupObject> Backup(IteratorObject* entry, uint32_t flags) override;

 private:
  CatalogEntry Find(std::u16string_view name);
  std::optional<CatalogEntry> TryFind(std::u16string_view name);

  // Throws FileError::ReadOnly on a read-only volume, and `refusal` for the names "." and "..".
  void BeginChange(std::initializer_list<std::u16string_view> names, FileError refusal);
  bool CanDelete(const CatalogEntry& file);
  void ChangeRecord(std::u16string_view name, const std::function<void(CatalogRecord&)>& change);

  HFSPlusMetadata& metadata_;
  CatalogFile& catalog_;
  OpenedFiles& opened_;
  const uint32_t folderId_;
};

}  // namespace hfsplus
