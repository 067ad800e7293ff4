#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file/filesys/ntfs/file_object.h"
#include "file/filesys/ntfs/index_tree.h"
#include "file/filesys/objects.h"

namespace ntfs {

// A copy of one entry of a directory's index.
struct DirectoryEntry {
  static DirectoryEntry At(const ITree::Iterator& position);

  // A metafile, or a child of a metafile directory other than the root.
  bool IsSystemEntry() const;

  uint64_t reference = 0;
  FileName key;
};

// Names are found without regard to case. Every change is all or nothing.
class NTFSDirectory final : public FileSystemDriver::DirectoryObject, public NTFSFileObject {
  using BackupObject = FileSystemDriver::BackupObject;
  using FileObject = FileSystemDriver::FileObject;
  using IteratorObject = FileSystemDriver::IteratorObject;

 public:
  // `id` is the file reference, or 0 for the root.
  NTFSDirectory(NTFSDriver& driver, uint64_t id);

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

  // Makes a junction.
  void CreateSymLink(std::u16string_view name, std::u16string_view target) override;
  uint32_t GetReparsePoint(std::u16string_view name, ByteSpan buffer) override;
  void SetRawSecurity(std::u16string_view name, ConstByteSpan descriptor) override;
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;
  void SetShortName(std::u16string_view name, std::u16string_view shortName) override;
  std::unique_ptr<BackupObject> Backup(IteratorObject* entry, uint32_t flags) override;
  std::unique_ptr<FileSystemDriver::RestoreObject> Restore(uint32_t flags) override;

  // ---- For the driver's other objects ----

  ITree& EnsureIndex();

  // FileError::NotFound when there is no such name.
  ITree::Iterator FindFile(std::u16string_view name);

  // Differs after every change of the index; iterators then find their entry again by name.
  uint64_t ChangeCount() const { return changeCount_; }

  // Enters a name here and in the file's record.
  void AddName(BaseFileRecord& file, const FileName& name);
  void UpdateIndexEntry(uint64_t reference, const FileName& name);

  // Whether listings leave the entry out.
  bool IsHiddenEntry(const DirectoryEntry& entry) const;

  // The file or directory that an entry stands for, unless it is hidden from callers.
  NTFSFileObject OpenEntry(const DirectoryEntry& entry) const;

  // Empty unless the entry is a DOS name or has a separate one.
  std::u16string GetShortName(const DirectoryEntry& entry);

 private:
  std::optional<ITree::Iterator> TryFindFile(std::u16string_view name);
  DirectoryEntry FindEntry(std::u16string_view name) { return DirectoryEntry::At(FindFile(name)); }
  Ref<FileObject> OpenAsFile(const DirectoryEntry& entry) const;
  FileName NameHere(const DirectoryEntry& model, std::u16string_view name,
                    NameSpace nameSpace) const;
  void RemoveIndexEntry(std::u16string_view name);
  void RemoveEntryAndName(const DirectoryEntry& entry);
  bool MayRemoveDirectory(const DirectoryEntry& entry) const;

  std::optional<ITree> index_;
  uint64_t changeCount_ = 0;
};

}  // namespace ntfs
