#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_v1_objects.h"

namespace refs {
namespace {

[[noreturn]] void ThrowReadOnly() {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace

std::unique_ptr<FileSystemDriver::DirectoryObject> ReFSv1Driver::OpenDir(uint64_t id) {
  return std::make_unique<ReFSDirectory>(*this, id);
}

ReFSv1Driver::ReFSDirectory::ReFSDirectory(ReFSv1Driver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      driver_(driver),
      table_(DirectoryTableOf(id)),
      root_(driver.FindTreeRoot(table_)) {}

std::unique_ptr<ReFSv1Driver::ReFSIterator> ReFSv1Driver::ReFSDirectory::MakeIterator() {
  return std::make_unique<ReFSIterator>(driver_, table_, root_);
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSv1Driver::ReFSDirectory::GetIterator(
    const file_identifier& identifier) {
  return GetIterator(identifier.Name());
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSv1Driver::ReFSDirectory::GetIterator(
    std::u16string_view name) {
  std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry;
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSv1Driver::ReFSDirectory::GetIterator() {
  std::unique_ptr<ReFSIterator> entry = MakeIterator();
  if (!entry->Next()) {
    return nullptr;
  }
  return entry;
}

uint64_t ReFSv1Driver::ReFSDirectory::FindSubdir(std::u16string_view name) {
  const std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry->DirectoryID();
}

Ref<FileSystemDriver::FileObject> ReFSv1Driver::ReFSDirectory::Open(
    const file_identifier& identifier) {
  return Open(identifier.Name());
}

Ref<FileSystemDriver::FileObject> ReFSv1Driver::ReFSDirectory::Open(IteratorObject& entry) {
  return dynamic_cast<ReFSIterator&>(entry).OpenFile();
}

Ref<FileSystemDriver::FileObject> ReFSv1Driver::ReFSDirectory::Open(std::u16string_view name) {
  const std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry->OpenFile();
}

Ref<FileSystemDriver::FileObject> ReFSv1Driver::ReFSDirectory::Create(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::Remove(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::RemoveDir(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::CreateDir(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::Rename(std::u16string_view, DirectoryObject&,
                                         std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::CreateHardLink(std::u16string_view, DirectoryObject&,
                                                 std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::CreateSymLink(std::u16string_view, std::u16string_view) {
  ThrowReadOnly();
}
void ReFSv1Driver::ReFSDirectory::SetDOSAttributes(std::u16string_view, uint32_t) {
  ThrowReadOnly();
}

std::unique_ptr<ReFSv1Driver::BTreeIterator> ReFSv1Driver::ReFSDirectory::GetDirectoryBTree() {
  BTreeIterator rows(driver_, table_);
  rows.LoadRoot(root_);
  const std::optional<TreeNode::Row> self = rows.Find(DirectorySelfComparison());
  if (!self || self->key.size() != 4 || self->key.Read<le16>(2) != 0) {
    ThrowCorrupted();
  }
  return std::make_unique<BTreeIterator>(driver_, table_, rows.CurrentPage(), self->value);
}

ReFSv1Driver::ReFSIterator::ReFSIterator(ReFSv1Driver& driver, const ObjectId& table,
                                         const v1::PageReference& root)
    : driver_(driver), table_(driver, table) {
  table_.LoadRoot(root);
}

void ReFSv1Driver::ReFSIterator::Clear() {
  row_.reset();
  name_.clear();
  target_.reset();
}

void ReFSv1Driver::ReFSIterator::Take(const TreeNode::Row& row) {
  row_ = row;
  name_ = EntryName(row);
}

bool ReFSv1Driver::ReFSIterator::Next() {
  Clear();
  while (const std::optional<TreeNode::Row> row = table_.Next()) {
    if (IsEntryRow(*row)) {
      Take(*row);
      return true;
    }
  }
  return false;
}

void ReFSv1Driver::ReFSIterator::Find(std::u16string_view name) {
  Clear();
  if (name.empty()) {
    throw MakeError(FileError::NotFound);
  }
  const std::u16string sought = Upcased(driver_, name);
  const std::optional<TreeNode::Row> row =
      table_.Find(FileNameComparison<ReFSv1Driver>(driver_, sought));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  Take(*row);
}

std::optional<refs::FileInformation> ReFSv1Driver::ReFSIterator::Information() const {
  return CurrentKind() == EntryRowKind::File ? ReadFileInformation(row_->value) : std::nullopt;
}

std::unique_ptr<the_identifier> ReFSv1Driver::ReFSIterator::GetIdentifier() {
  if (name_.empty()) {
    return nullptr;
  }
  return std::make_unique<the_identifier>(name_);
}

uint64_t ReFSv1Driver::ReFSIterator::Size() {
  const std::optional<refs::FileInformation> block = Information();
  return block ? block->fileSize.Value() : 0;
}

uint64_t ReFSv1Driver::ReFSIterator::SizeOnDisk() {
  const std::optional<refs::FileInformation> block = Information();
  return block ? block->allocatedSize.Value() : 0;
}

uint64_t ReFSv1Driver::ReFSIterator::TimeAt(EntryTime which) const {
  return row_ ? EntryTimeMs(CurrentKind(), row_->value, which) : 0;
}

uint64_t ReFSv1Driver::ReFSIterator::ModificationTime() {
  return TimeAt(EntryTime::Modification);
}
uint64_t ReFSv1Driver::ReFSIterator::StatusChangeTime() {
  return TimeAt(EntryTime::StatusChange);
}
uint64_t ReFSv1Driver::ReFSIterator::CreationTime() {
  return TimeAt(EntryTime::Creation);
}
uint64_t ReFSv1Driver::ReFSIterator::AccessTime() {
  return TimeAt(EntryTime::Access);
}

uint32_t ReFSv1Driver::ReFSIterator::DOSAttributes() {
  return row_ ? EntryAttributes(CurrentKind(), row_->value) : 0;
}

uint32_t ReFSv1Driver::ReFSIterator::ReparseTag() const {
  return row_ ? EntryReparseTag(CurrentKind(), row_->value) : 0;
}

EntryKind ReFSv1Driver::ReFSIterator::FileType() {
  return EntryFileType(CurrentKind(), DOSAttributes(), ReparseTag());
}

uint64_t ReFSv1Driver::ReFSIterator::InodeId() {
  switch (CurrentKind()) {
    case EntryRowKind::Directory:
      return PackInodeId(row_->value.Read<SubdirectoryRecord>().idVersion1, 0);
    case EntryRowKind::File:
      if (const std::optional<refs::FileInformation> block = Information()) {
        return PackInodeId(block->directoryId, block->fileId);
      }
      return 0;
    case EntryRowKind::None:
      return 0;
  }
  return 0;
}

uint64_t ReFSv1Driver::ReFSIterator::DirectoryID() const {
  if (CurrentKind() != EntryRowKind::Directory) {
    throw MakeError(FileError::NotFound);
  }
  return row_->value.Read<SubdirectoryRecord>().idVersion1;
}

std::unique_ptr<ReFSv1Driver::BTreeIterator> ReFSv1Driver::ReFSIterator::OpenAttributeTree() const {
  if (CurrentKind() != EntryRowKind::File) {
    return nullptr;
  }
  return std::make_unique<BTreeIterator>(driver_, table_.Tree(), table_.CurrentPage(), row_->value);
}

Ref<ReFSv1Driver::ReFSFile> ReFSv1Driver::ReFSIterator::OpenFile() {
  const std::unique_ptr<BTreeIterator> attributes = OpenAttributeTree();
  if (!attributes) {
    throw MakeError(FileError::Open);
  }
  const std::optional<TreeNode::Row> stream = attributes->FindKeyLinear(DataStreamKey());
  if (!stream) {
    throw MakeError(FileError::Open);
  }
  return MakeRef<ReFSFile>(driver_, attributes->Tree(), attributes->CurrentPage(), stream->value);
}

uint64_t ReFSv1Driver::ReFSIterator::StartSector() {
  return OpenFile()->GetStartSector();
}

std::u16string ReFSv1Driver::ReFSIterator::SymbolicLinkTarget() {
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
    auto& directory = dynamic_cast<ReFSDirectory&>(driver_.GetDirectory(DirectoryID()));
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

}  // namespace refs
