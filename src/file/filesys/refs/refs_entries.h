// Directory tables and their entries, which both versions read alike. `VersionDriver` is a
// version's driver: its BTreeIterator walks the tables and its ReFSFile reads a file's data stream.
// What the versions keep in other places, a subdirectory's id and a file's sizes, each version
// answers in its own source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_entry.h"

namespace refs {

template <class VersionDriver>
class TableEntry;

// A directory table: the tree of object {0, id}, the root's being 0x600.
template <class VersionDriver>
class TableDirectory final : public FileSystemDriver::DirectoryObject {
 public:
  using BTreeIterator = typename VersionDriver::BTreeIterator;
  using Entry = TableEntry<VersionDriver>;
  using FileObject = FileSystemDriver::FileObject;
  using IteratorObject = FileSystemDriver::IteratorObject;

  TableDirectory(VersionDriver& driver, uint64_t id);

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
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;

  // The directory's own attribute tree, from its self row.
  std::unique_ptr<BTreeIterator> GetDirectoryBTree();

 private:
  std::unique_ptr<Entry> MakeIterator();

  VersionDriver& driver_;
  ObjectId table_;
  typename VersionDriver::RootReference root_;
};

template <class VersionDriver>
class TableEntry final : public FileSystemDriver::IteratorObject {
 public:
  using BTreeIterator = typename VersionDriver::BTreeIterator;
  TableEntry(VersionDriver& driver, const ObjectId& table,
             const typename VersionDriver::RootReference& root);

  bool Next() override;
  std::unique_ptr<the_identifier> GetIdentifier() override;
  std::u16string FileName() override { return name_; }
  uint64_t Size() override;
  uint64_t SizeOnDisk() override;
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t StatusChangeTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  bool IsHidden() override { return (DOSAttributes() & 0x2) != 0; }
  uint64_t InodeId() override;
  uint64_t StartSector() override;
  uint32_t DOSAttributes() override;
  std::u16string SymbolicLinkTarget() override;

  // Stands on the entry of that name, found without regard to case. FileError::NotFound if none.
  void Find(std::u16string_view name);
  // The id of the subdirectory the entry names; FileError::NotFound for any other entry.
  uint64_t DirectoryID() const;
  Ref<typename VersionDriver::ReFSFile> OpenFile();

 private:
  struct Sizes {
    uint64_t size = 0;
    uint64_t onDisk = 0;
  };

  void Clear();
  void Take(const TreeNode::Row& row);
  EntryRowKind CurrentKind() const { return KindOfEntry(row_); }
  // Where the version keeps a subdirectory's id in its record.
  uint64_t SubdirectoryId() const;
  // Where the version keeps a file's sizes; zeros for an entry that has none.
  Sizes ReadSizes() const;
  uint64_t TimeAt(EntryTime which) const;
  uint32_t ReparseTag() const;
  std::unique_ptr<BTreeIterator> OpenAttributeTree() const;

  VersionDriver& driver_;
  BTreeIterator table_;
  std::optional<TreeNode::Row> row_;
  std::u16string name_;
  std::optional<std::u16string> target_;
  std::optional<Sizes> sizes_;
};

}  // namespace refs
