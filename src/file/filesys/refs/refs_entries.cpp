#include "file/filesys/refs/refs_entries.h"

#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_objects.h"
#include "file/filesys/refs/refs_v1_objects.h"

namespace refs {
namespace {

[[noreturn]] void ThrowReadOnly() {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace

template <class VersionDriver>
TableDirectory<VersionDriver>::TableDirectory(VersionDriver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      driver_(driver),
      table_(DirectoryTableOf(id)),
      root_(driver.FindTreeRoot(table_)) {}

template <class VersionDriver>
std::unique_ptr<TableEntry<VersionDriver>> TableDirectory<VersionDriver>::MakeIterator() {
  return std::make_unique<Entry>(driver_, table_, root_);
}

template <class VersionDriver>
std::unique_ptr<FileSystemDriver::IteratorObject> TableDirectory<VersionDriver>::GetIterator(
    const file_identifier& identifier) {
  return GetIterator(identifier.Name());
}

template <class VersionDriver>
std::unique_ptr<FileSystemDriver::IteratorObject> TableDirectory<VersionDriver>::GetIterator(
    std::u16string_view name) {
  std::unique_ptr<Entry> entry = MakeIterator();
  entry->Find(name);
  return entry;
}

template <class VersionDriver>
std::unique_ptr<FileSystemDriver::IteratorObject> TableDirectory<VersionDriver>::GetIterator() {
  std::unique_ptr<Entry> entry = MakeIterator();
  if (!entry->Next()) {
    return nullptr;
  }
  return entry;
}

template <class VersionDriver>
uint64_t TableDirectory<VersionDriver>::FindSubdir(std::u16string_view name) {
  const std::unique_ptr<Entry> entry = MakeIterator();
  entry->Find(name);
  return entry->DirectoryID();
}

template <class VersionDriver>
Ref<FileSystemDriver::FileObject> TableDirectory<VersionDriver>::Open(
    const file_identifier& identifier) {
  return Open(identifier.Name());
}

template <class VersionDriver>
Ref<FileSystemDriver::FileObject> TableDirectory<VersionDriver>::Open(IteratorObject& entry) {
  return dynamic_cast<Entry&>(entry).OpenFile();
}

template <class VersionDriver>
Ref<FileSystemDriver::FileObject> TableDirectory<VersionDriver>::Open(std::u16string_view name) {
  const std::unique_ptr<Entry> entry = MakeIterator();
  entry->Find(name);
  return entry->OpenFile();
}

template <class VersionDriver>
Ref<FileSystemDriver::FileObject> TableDirectory<VersionDriver>::Create(std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::Remove(std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::RemoveDir(std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::CreateDir(std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::Rename(std::u16string_view, DirectoryObject&,
                                           std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::CreateHardLink(std::u16string_view, DirectoryObject&,
                                                   std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::CreateSymLink(std::u16string_view, std::u16string_view) {
  ThrowReadOnly();
}
template <class VersionDriver>
void TableDirectory<VersionDriver>::SetDOSAttributes(std::u16string_view, uint32_t) {
  ThrowReadOnly();
}

template <class VersionDriver>
auto TableDirectory<VersionDriver>::GetDirectoryBTree() -> std::unique_ptr<BTreeIterator> {
  BTreeIterator rows(driver_, table_);
  rows.LoadRoot(root_);
  const std::optional<TreeNode::Row> self = rows.Find(DirectorySelfComparison());
  if (!self || self->key.size() != 4 || self->key.Read<le16>(2) != 0) {
    ThrowCorrupted();
  }
  return std::make_unique<BTreeIterator>(rows, self->value);
}

template <class VersionDriver>
TableEntry<VersionDriver>::TableEntry(VersionDriver& driver, const ObjectId& table,
                                      const typename VersionDriver::RootReference& root)
    : driver_(driver), table_(driver, table) {
  table_.LoadRoot(root);
}

template <class VersionDriver>
void TableEntry<VersionDriver>::Clear() {
  row_.reset();
  name_.clear();
  target_.reset();
  sizes_.reset();
}

template <class VersionDriver>
void TableEntry<VersionDriver>::Take(const TreeNode::Row& row) {
  row_ = row;
  name_ = EntryName(row);
}

template <class VersionDriver>
bool TableEntry<VersionDriver>::Next() {
  Clear();
  while (const std::optional<TreeNode::Row> row = table_.Next()) {
    if (IsEntryRow(*row)) {
      Take(*row);
      return true;
    }
  }
  return false;
}

template <class VersionDriver>
void TableEntry<VersionDriver>::Find(std::u16string_view name) {
  Clear();
  if (name.empty()) {
    throw MakeError(FileError::NotFound);
  }
  const std::u16string sought = Upcased(driver_, name);
  const std::optional<TreeNode::Row> row =
      table_.Find(FileNameComparison<VersionDriver>(driver_, sought));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  Take(*row);
}

template <class VersionDriver>
std::unique_ptr<the_identifier> TableEntry<VersionDriver>::GetIdentifier() {
  if (name_.empty()) {
    return nullptr;
  }
  return std::make_unique<the_identifier>(name_);
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::Size() {
  if (!sizes_) {
    sizes_ = ReadSizes();
  }
  return sizes_->size;
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::SizeOnDisk() {
  if (!sizes_) {
    sizes_ = ReadSizes();
  }
  return sizes_->onDisk;
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::TimeAt(EntryTime which) const {
  return row_ ? EntryTimeMs(CurrentKind(), row_->value, which) : 0;
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::ModificationTime() {
  return TimeAt(EntryTime::Modification);
}
template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::StatusChangeTime() {
  return TimeAt(EntryTime::StatusChange);
}
template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::CreationTime() {
  return TimeAt(EntryTime::Creation);
}
template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::AccessTime() {
  return TimeAt(EntryTime::Access);
}

template <class VersionDriver>
uint32_t TableEntry<VersionDriver>::DOSAttributes() {
  return row_ ? EntryAttributes(CurrentKind(), row_->value) : 0;
}

template <class VersionDriver>
uint32_t TableEntry<VersionDriver>::ReparseTag() const {
  return row_ ? EntryReparseTag(CurrentKind(), row_->value) : 0;
}

template <class VersionDriver>
EntryKind TableEntry<VersionDriver>::FileType() {
  return EntryFileType(CurrentKind(), DOSAttributes(), ReparseTag());
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::InodeId() {
  switch (CurrentKind()) {
    case EntryRowKind::Directory:
      return PackInodeId(SubdirectoryId(), 0);
    case EntryRowKind::File:
      if (const std::optional<FileInformation> block = ReadFileInformation(row_->value)) {
        return PackInodeId(block->directoryId, block->fileId);
      }
      return 0;
    case EntryRowKind::None:
      return 0;
  }
  return 0;
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::DirectoryID() const {
  if (CurrentKind() != EntryRowKind::Directory) {
    throw MakeError(FileError::NotFound);
  }
  return SubdirectoryId();
}

template <class VersionDriver>
auto TableEntry<VersionDriver>::OpenAttributeTree() const -> std::unique_ptr<BTreeIterator> {
  if (CurrentKind() != EntryRowKind::File) {
    return nullptr;
  }
  return std::make_unique<BTreeIterator>(table_, row_->value);
}

template <class VersionDriver>
Ref<typename VersionDriver::ReFSFile> TableEntry<VersionDriver>::OpenFile() {
  const std::unique_ptr<BTreeIterator> attributes = OpenAttributeTree();
  if (!attributes) {
    throw MakeError(FileError::Open);
  }
  const std::optional<TreeNode::Row> stream = attributes->FindKeyLinear(DataStreamKey());
  if (!stream) {
    throw MakeError(FileError::Open);
  }
  return MakeRef<typename VersionDriver::ReFSFile>(driver_, *attributes, stream->value);
}

template <class VersionDriver>
uint64_t TableEntry<VersionDriver>::StartSector() {
  return OpenFile()->GetStartSector();
}

template <class VersionDriver>
std::u16string TableEntry<VersionDriver>::SymbolicLinkTarget() {
  if (target_) {
    return *target_;
  }
  const EntryRowKind kind = CurrentKind();
  const uint32_t tag = ReparseTag();
  if (!IsReparsePoint(DOSAttributes())) {
    return {};
  }
  std::unique_ptr<BTreeIterator> tree;
  if (kind == EntryRowKind::Directory && IsLinkOfDirectory(tag)) {
    auto& directory =
        dynamic_cast<TableDirectory<VersionDriver>&>(driver_.GetDirectory(DirectoryID()));
    tree = directory.GetDirectoryBTree();
  } else if (kind == EntryRowKind::File && IsLinkOfFile(tag)) {
    tree = OpenAttributeTree();
  }
  const std::optional<ReparseRow> reparse = ReparseRowFor(tag);
  if (!tree || !reparse) {
    return {};
  }
  const std::optional<TreeNode::Row> row = tree->FindKeyLinear(reparse->key);
  if (!row) {
    return {};
  }
  std::optional<std::u16string> target = DecodeLinkTarget(row->value, tag);
  if (!target) {
    return {};
  }
  target_ = std::move(target);
  return *target_;
}

template class TableDirectory<ReFSDriver>;
template class TableEntry<ReFSDriver>;
template class TableDirectory<ReFSv1Driver>;
template class TableEntry<ReFSv1Driver>;

}  // namespace refs
