#include <algorithm>

#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_objects.h"

namespace refs {
namespace {

[[noreturn]] void ThrowReadOnly() {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace

std::unique_ptr<FileSystemDriver::DirectoryObject> ReFSDriver::OpenDir(uint64_t id) {
  return std::make_unique<ReFSDirectory>(*this, id);
}

ReFSDriver::ReFSDirectory::ReFSDirectory(ReFSDriver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      driver_(driver),
      table_(DirectoryTableOf(id)),
      root_(driver.FindTreeRoot(table_)) {}

std::unique_ptr<ReFSDriver::ReFSIterator> ReFSDriver::ReFSDirectory::MakeIterator() {
  return std::make_unique<ReFSIterator>(driver_, table_, root_);
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSDriver::ReFSDirectory::GetIterator(
    const file_identifier& identifier) {
  return GetIterator(identifier.Name());
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSDriver::ReFSDirectory::GetIterator(
    std::u16string_view name) {
  std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry;
}

std::unique_ptr<FileSystemDriver::IteratorObject> ReFSDriver::ReFSDirectory::GetIterator() {
  std::unique_ptr<ReFSIterator> entry = MakeIterator();
  if (!entry->Next()) {
    return nullptr;
  }
  return entry;
}

uint64_t ReFSDriver::ReFSDirectory::FindSubdir(std::u16string_view name) {
  const std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry->DirectoryID();
}

Ref<FileSystemDriver::FileObject> ReFSDriver::ReFSDirectory::Open(
    const file_identifier& identifier) {
  return Open(identifier.Name());
}

Ref<FileSystemDriver::FileObject> ReFSDriver::ReFSDirectory::Open(IteratorObject& entry) {
  return dynamic_cast<ReFSIterator&>(entry).OpenFile();
}

Ref<FileSystemDriver::FileObject> ReFSDriver::ReFSDirectory::Open(std::u16string_view name) {
  const std::unique_ptr<ReFSIterator> entry = MakeIterator();
  entry->Find(name);
  return entry->OpenFile();
}

Ref<FileSystemDriver::FileObject> ReFSDriver::ReFSDirectory::Create(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::Remove(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::RemoveDir(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::CreateDir(std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::Rename(std::u16string_view, DirectoryObject&, std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::CreateHardLink(std::u16string_view, DirectoryObject&,
                                               std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::CreateSymLink(std::u16string_view, std::u16string_view) {
  ThrowReadOnly();
}
void ReFSDriver::ReFSDirectory::SetDOSAttributes(std::u16string_view, uint32_t) {
  ThrowReadOnly();
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSDirectory::GetDirectoryBTree() {
  BTreeIterator rows(driver_, table_);
  rows.LoadRoot(root_);
  const std::optional<TreeNode::Row> self = rows.Find(DirectorySelfComparison());
  if (!self || self->key.size() != 4 || self->key.Read<le16>(2) != 0) {
    ThrowCorrupted();
  }
  return std::make_unique<BTreeIterator>(driver_, table_, self->value);
}

ReFSDriver::ReFSIterator::ReFSIterator(ReFSDriver& driver, const ObjectId& table,
                                       const PageReference& root)
    : driver_(driver), table_(driver, table) {
  table_.LoadRoot(root);
}

void ReFSDriver::ReFSIterator::Clear() {
  row_.reset();
  name_.clear();
  target_.reset();
  size_ = allocated_ = 0;
  sizesLoaded_ = false;
}

void ReFSDriver::ReFSIterator::Take(const TreeNode::Row& row) {
  row_ = row;
  name_ = EntryName(row);
}

bool ReFSDriver::ReFSIterator::Next() {
  Clear();
  while (const std::optional<TreeNode::Row> row = table_.Next()) {
    if (IsEntryRow(*row)) {
      Take(*row);
      return true;
    }
  }
  return false;
}

void ReFSDriver::ReFSIterator::Find(std::u16string_view name) {
  Clear();
  if (name.empty()) {
    throw MakeError(FileError::NotFound);
  }
  const std::u16string sought = Upcased(driver_, name);
  const std::optional<TreeNode::Row> row =
      table_.Find(FileNameComparison<ReFSDriver>(driver_, sought));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  Take(*row);
}

ReFSDriver::ReFSIterator::Kind ReFSDriver::ReFSIterator::CurrentKind() const {
  return KindOfEntry(row_);
}

std::unique_ptr<the_identifier> ReFSDriver::ReFSIterator::GetIdentifier() {
  if (name_.empty()) {
    return nullptr;
  }
  return std::make_unique<the_identifier>(name_);
}

uint64_t ReFSDriver::ReFSIterator::TimeAt(EntryTime which) const {
  return row_ ? EntryTimeMs(CurrentKind(), row_->value, which) : 0;
}

uint64_t ReFSDriver::ReFSIterator::ModificationTime() {
  return TimeAt(EntryTime::Modification);
}
uint64_t ReFSDriver::ReFSIterator::StatusChangeTime() {
  return TimeAt(EntryTime::StatusChange);
}
uint64_t ReFSDriver::ReFSIterator::CreationTime() {
  return TimeAt(EntryTime::Creation);
}
uint64_t ReFSDriver::ReFSIterator::AccessTime() {
  return TimeAt(EntryTime::Access);
}

uint32_t ReFSDriver::ReFSIterator::DOSAttributes() {
  return row_ ? EntryAttributes(CurrentKind(), row_->value) : 0;
}

uint32_t ReFSDriver::ReFSIterator::ReparseTag() const {
  return row_ ? EntryReparseTag(CurrentKind(), row_->value) : 0;
}

EntryKind ReFSDriver::ReFSIterator::FileType() {
  return EntryFileType(CurrentKind(), DOSAttributes(), ReparseTag());
}

uint64_t ReFSDriver::ReFSIterator::InodeId() {
  switch (CurrentKind()) {
    case Kind::Directory:
      return PackInodeId(row_->value.Read<SubdirectoryRecord>().idVersion3, 0);
    case Kind::File:
      if (const std::optional<refs::FileInformation> block = ReadFileInformation(row_->value)) {
        return PackInodeId(block->directoryId, block->fileId);
      }
      return 0;
    case Kind::None:
      return 0;
  }
  return 0;
}

uint64_t ReFSDriver::ReFSIterator::DirectoryID() const {
  if (CurrentKind() != Kind::Directory) {
    throw MakeError(FileError::NotFound);
  }
  return row_->value.Read<SubdirectoryRecord>().idVersion3;
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSIterator::OpenAttributeTree() const {
  if (CurrentKind() != Kind::File) {
    return nullptr;
  }
  return std::make_unique<BTreeIterator>(driver_, table_.Tree(), row_->value);
}

void ReFSDriver::ReFSIterator::LoadSizes() {
  if (sizesLoaded_) {
    return;
  }
  if (const std::unique_ptr<BTreeIterator> attributes = OpenAttributeTree()) {
    if (const std::optional<TreeNode::Row> stream = attributes->FindKeyLinear(DataStreamKey())) {
      if (const std::optional<StreamSizes> sizes = ReadStreamSizes(stream->value)) {
        size_ = sizes->fileSize;
        allocated_ = sizes->allocatedSize;
      }
    }
  }
  sizesLoaded_ = true;
}

uint64_t ReFSDriver::ReFSIterator::Size() {
  LoadSizes();
  return size_;
}

uint64_t ReFSDriver::ReFSIterator::SizeOnDisk() {
  LoadSizes();
  return allocated_;
}

Ref<ReFSDriver::ReFSFile> ReFSDriver::ReFSIterator::OpenFile() {
  const std::unique_ptr<BTreeIterator> attributes = OpenAttributeTree();
  if (!attributes) {
    throw MakeError(FileError::Open);
  }
  const std::optional<TreeNode::Row> stream = attributes->FindKeyLinear(DataStreamKey());
  if (!stream) {
    throw MakeError(FileError::Open);
  }
  return MakeRef<ReFSFile>(driver_, attributes->Tree(), stream->value);
}

uint64_t ReFSDriver::ReFSIterator::StartSector() {
  return OpenFile()->GetStartSector();
}

std::u16string ReFSDriver::ReFSIterator::SymbolicLinkTarget() {
  if (target_) {
    return *target_;
  }
  const Kind kind = CurrentKind();
  const uint32_t tag = ReparseTag();
  if (!IsReparsePoint(DOSAttributes())) {
    return {};
  }
  std::unique_ptr<BTreeIterator> tree;
  if (kind == Kind::Directory && IsLinkOfDirectory(tag)) {
    auto& directory = dynamic_cast<ReFSDirectory&>(driver_.GetDirectory(DirectoryID()));
    tree = directory.GetDirectoryBTree();
  } else if (kind == Kind::File && IsLinkOfFile(tag)) {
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
