// Directories, their entries and files of ReFS volumes of version 3.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_driver.h"
#include "file/filesys/refs/refs_entry.h"

namespace refs {

struct StreamSizes {
  uint64_t allocatedSize;
  uint64_t fileSize;
  uint64_t validLength;
};

// From the root information of a data stream's row; nothing when it does not fit in the value.
std::optional<StreamSizes> ReadStreamSizes(ByteView value);

// A directory table: the tree of object {0, id}, the root's being 0x600.
class ReFSDriver::ReFSDirectory final : public FileSystemDriver::DirectoryObject {
 public:
  ReFSDirectory(ReFSDriver& driver, uint64_t id);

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
  std::unique_ptr<ReFSIterator> MakeIterator();

  ReFSDriver& driver_;
  ObjectId table_;
  PageReference root_;
};

class ReFSDriver::ReFSIterator final : public FileSystemDriver::IteratorObject {
 public:
  ReFSIterator(ReFSDriver& driver, const ObjectId& table, const PageReference& root);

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
  Ref<ReFSFile> OpenFile();

 private:
  using Kind = EntryRowKind;

  void Clear();
  void Take(const TreeNode::Row& row);
  Kind CurrentKind() const;
  uint64_t TimeAt(EntryTime which) const;
  uint32_t ReparseTag() const;
  std::unique_ptr<BTreeIterator> OpenAttributeTree() const;
  void LoadSizes();

  ReFSDriver& driver_;
  BTreeIterator table_;
  std::optional<TreeNode::Row> row_;
  std::u16string name_;
  std::optional<std::u16string> target_;
  uint64_t size_ = 0;
  uint64_t allocated_ = 0;
  bool sizesLoaded_ = false;
};

// The unnamed data stream of a file, reached through the extent tree embedded in its row.
class ReFSDriver::ReFSFile final : public FileSystemDriver::FileObject {
 public:
  ReFSFile(ReFSDriver& driver, const ObjectId& tree, ByteView streamValue);

  uint64_t Size() override { return static_cast<uint64_t>(size_); }
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override;
  void SetTime(const EntryTimes& times) override;
  void Flush() override {}

  uint64_t GetStartSector();

 private:
  struct Extent {
    Bytes entry;  // A copy: the node that held it may be left.
    uint64_t firstFileCluster = 0;
    uint64_t clusterCount = 0;
    uint64_t firstSector = 0;

    bool Holds(uint64_t cluster) const {
      return cluster >= firstFileCluster && cluster - firstFileCluster < clusterCount;
    }
  };

  void FindExtent(uint64_t fileCluster);

  ReFSDriver& driver_;
  BTreeIterator extents_;
  uint32_t unitSectors_;
  int64_t size_ = 0;
  int64_t validLength_ = 0;
  std::optional<Extent> current_;
};

}  // namespace refs
