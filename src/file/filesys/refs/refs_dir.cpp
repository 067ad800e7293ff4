#include <algorithm>

#include "file/filesys/refs/refs_objects.h"

namespace refs {
namespace {

constexpr uint64_t kRootDirectoryTable = 0x600;
constexpr uint16_t kSelfRow = 0x10;
constexpr uint16_t kEntryRow = 0x30;
constexpr uint16_t kFileEntry = 1;
constexpr uint16_t kDirectoryEntry = 2;
constexpr size_t kDirectoryRecordMin = 72;
constexpr size_t kFileInformationSize = 116;

constexpr uint32_t kReparsePoint = 0x400;
constexpr uint32_t kDirectoryFlag = 0x10000000;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kSymbolicLinkTag = 0xA000000C;
constexpr uint32_t kMountPointTag = 0xA0000003;
constexpr uint32_t kClusterVolumeTag = 0x80000009;
constexpr uint32_t kNameSurrogate = 0x20000000;

constexpr uint64_t kFileTimeOf1970 = 116444736000000000;

// Keys of attribute rows: a number, the attribute type and a zero word.
Bytes AttributeKey(uint64_t number, uint32_t type) {
  Bytes key(14, 0);
  MutableByteView(key).Write(0, le64(number));
  MutableByteView(key).Write(8, le32(type));
  return key;
}

const Bytes& DataStreamKey() {
  static const Bytes key = AttributeKey(0x160, 0x80);
  return key;
}

ObjectId TableOf(uint64_t id) {
  return {0, id == 0 ? kRootDirectoryTable : id};
}

class DirectorySelfComparison final : public ReFSDriver::Comparison {
 public:
  int operator()(ByteView key) const override {
    if (key.size() < 4) {
      ThrowCorrupted();
    }
    const uint16_t type = key.Read<le16>(0);
    return type == kSelfRow ? 0 : type > kSelfRow ? -1 : 1;
  }
};

// The sought name is upper case already; stored names are compared through the table.
class FileNameComparison final : public ReFSDriver::Comparison {
 public:
  FileNameComparison(const ReFSDriver& driver, std::u16string_view sought)
      : driver_(driver), sought_(sought) {}

  int operator()(ByteView key) const override {
    if (key.size() < 4) {
      ThrowCorrupted();
    }
    const uint16_t type = key.Read<le16>(0);
    if (type != kEntryRow) {
      return type > kEntryRow ? -1 : 1;
    }
    const size_t length = key.size() / 2 - 2;
    for (size_t i = 0; i < std::min(length, sought_.size()); ++i) {
      const char16_t stored = driver_.Upcase(key.Read<le16>(4 + 2 * i));
      if (sought_[i] != stored) {
        return int32_t{sought_[i]} - int32_t{stored};
      }
    }
    return sought_.size() == length ? 0 : sought_.size() < length ? -1 : 1;
  }

 private:
  const ReFSDriver& driver_;
  std::u16string_view sought_;
};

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
      table_(TableOf(id)),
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
  const auto units = static_cast<uint32_t>(row.key.size() / 2 - 2);
  name_ = row.key.ReadUtf16(4, units);
}

bool ReFSDriver::ReFSIterator::Next() {
  Clear();
  while (const std::optional<TreeNode::Row> row = table_.Next()) {
    if (row->key.size() >= 6 && row->key.Read<le16>(0) == kEntryRow) {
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
  std::u16string sought(name);
  for (char16_t& unit : sought) {
    unit = driver_.Upcase(unit);
  }
  const std::optional<TreeNode::Row> row = table_.Find(FileNameComparison(driver_, sought));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  Take(*row);
}

ReFSDriver::ReFSIterator::Kind ReFSDriver::ReFSIterator::CurrentKind() const {
  if (!row_ || row_->key.size() < 4) {
    return Kind::None;
  }
  const uint16_t kind = row_->key.Read<le16>(2);
  if (kind == kDirectoryEntry && row_->value.size() >= kDirectoryRecordMin) {
    return Kind::Directory;
  }
  return kind == kFileEntry ? Kind::File : Kind::None;
}

std::optional<ByteView> ReFSDriver::ReFSIterator::FileInformation() const {
  const ByteView value = row_->value;
  if (value.size() < 8) {
    return std::nullopt;
  }
  const uint32_t header = value.Read<le32>(0);
  const uint16_t block = value.Read<le16>(4);
  if (block < 8 || block + kFileInformationSize > header || header > value.size()) {
    return std::nullopt;
  }
  return value.Sub(block, kFileInformationSize);
}

std::unique_ptr<the_identifier> ReFSDriver::ReFSIterator::GetIdentifier() {
  if (name_.empty()) {
    return nullptr;
  }
  return std::make_unique<the_identifier>(name_);
}

uint64_t ReFSDriver::ReFSIterator::TimeAt(uint32_t recordOffset, uint32_t blockOffset) const {
  uint64_t stored = 0;
  switch (CurrentKind()) {
    case Kind::Directory:
      stored = row_->value.Read<le64>(recordOffset);
      break;
    case Kind::File:
      if (const std::optional<ByteView> block = FileInformation()) {
        stored = block->Read<le64>(blockOffset);
        break;
      }
      return 0;
    case Kind::None:
      return 0;
  }
  return (stored - kFileTimeOf1970) / 10000;
}

uint64_t ReFSDriver::ReFSIterator::ModificationTime() {
  return TimeAt(0x18, 0x08);
}
uint64_t ReFSDriver::ReFSIterator::StatusChangeTime() {
  return TimeAt(0x20, 0x10);
}
uint64_t ReFSDriver::ReFSIterator::CreationTime() {
  return TimeAt(0x10, 0x00);
}
uint64_t ReFSDriver::ReFSIterator::AccessTime() {
  return TimeAt(0x28, 0x18);
}

uint32_t ReFSDriver::ReFSIterator::DOSAttributes() {
  switch (CurrentKind()) {
    case Kind::Directory:
      return (row_->value.Read<le32>(0x40) & ~kDirectoryFlag) | kDirectoryAttribute;
    case Kind::File:
      if (const std::optional<ByteView> block = FileInformation()) {
        return block->Read<le32>(0x20);
      }
      return 0;
    case Kind::None:
      return 0;
  }
  return 0;
}

uint32_t ReFSDriver::ReFSIterator::ReparseTag() const {
  switch (CurrentKind()) {
    case Kind::Directory:
      return row_->value.Read<le32>(0x44);
    case Kind::File:
      if (const std::optional<ByteView> block = FileInformation()) {
        return block->Read<le32>(0x64);
      }
      return 0;
    case Kind::None:
      return 0;
  }
  return 0;
}

EntryKind ReFSDriver::ReFSIterator::FileType() {
  const Kind kind = CurrentKind();
  const bool reparse = (DOSAttributes() & kReparsePoint) != 0;
  if (kind == Kind::Directory) {
    if (!reparse) {
      return EntryKind::Directory;
    }
    const uint32_t tag = ReparseTag();
    if (tag == kSymbolicLinkTag) {
      return EntryKind::DirectorySymLink;
    }
    if (tag == kClusterVolumeTag) {
      return EntryKind::ClusterSharedVolume;
    }
    return (tag & kNameSurrogate) != 0 ? EntryKind::Junction : EntryKind::Directory;
  }
  if (kind == Kind::File && reparse && ReparseTag() == kSymbolicLinkTag) {
    return EntryKind::FileSymLink;
  }
  return EntryKind::File;
}

uint64_t ReFSDriver::ReFSIterator::InodeId() {
  uint64_t directory = 0;
  uint64_t file = 0;
  switch (CurrentKind()) {
    case Kind::Directory:
      directory = row_->value.Read<le64>(0x08);
      break;
    case Kind::File:
      if (const std::optional<ByteView> block = FileInformation()) {
        directory = block->Read<le64>(0x28);
        file = block->Read<le64>(0x30);
        break;
      }
      return 0;
    case Kind::None:
      return 0;
  }
  if (directory == 0) {
    return file < (uint64_t{1} << 60) ? file : 0;
  }
  uint32_t width = 4;
  while (width <= 60 && directory >= (uint64_t{1} << width)) {
    width += 4;
  }
  if (width > 60 || file >= (uint64_t{1} << (60 - width))) {
    return 0;
  }
  return file << width | uint64_t{width / 4} << 60 | directory;
}

uint64_t ReFSDriver::ReFSIterator::DirectoryID() const {
  if (CurrentKind() != Kind::Directory) {
    throw MakeError(FileError::NotFound);
  }
  return row_->value.Read<le64>(0x08);
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSIterator::OpenAttributeTree() const {
  if (!row_ || row_->key.size() < 4 || row_->key.Read<le16>(2) != kFileEntry) {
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
  if ((DOSAttributes() & kReparsePoint) == 0) {
    return {};
  }
  std::unique_ptr<BTreeIterator> tree;
  if (kind == Kind::Directory && (tag == kSymbolicLinkTag || tag == kMountPointTag)) {
    auto& directory = dynamic_cast<ReFSDirectory&>(driver_.GetDirectory(DirectoryID()));
    tree = directory.GetDirectoryBTree();
  } else if (kind == Kind::File && tag == kSymbolicLinkTag) {
    tree = OpenAttributeTree();
  }
  if (!tree) {
    return {};
  }
  const bool link = tag == kSymbolicLinkTag;
  const uint32_t headerSize = link ? 20 : 16;
  const std::optional<TreeNode::Row> row =
      tree->FindKeyLinear(AttributeKey(link ? 0x44 : 0xE4, 0xC0));
  if (!row || row->value.size() < 12) {
    return {};
  }
  const ByteView value = row->value;
  const uint32_t length = value.Read<le32>(4);
  const uint32_t offset = value.Read<le32>(8);
  if (offset < 12 || offset > value.size() || length > value.size() - offset ||
      length < headerSize) {
    return {};
  }
  const ByteView data = value.Sub(offset, length);
  const uint16_t nameOffset = data.Read<le16>(8);
  const uint16_t nameLength = data.Read<le16>(10);
  if (data.Read<le32>(0) != tag || nameOffset > length - headerSize ||
      nameLength > length - nameOffset - headerSize) {
    return {};
  }
  std::u16string target = data.ReadUtf16(headerSize + nameOffset, nameLength / 2);
  if (const size_t end = target.find(u'\0'); end != std::u16string::npos) {
    target.resize(end);
  }
  const bool relative = link && (data.Read<le32>(16) & 1) != 0;
  if (!relative) {
    if (!target.starts_with(u"\\??\\")) {
      return {};
    }
    target.erase(0, 4);
    const auto isDrive = [](std::u16string_view part) {
      return part.size() == 2 && part[1] == u':' &&
             ((part[0] >= u'A' && part[0] <= u'Z') || (part[0] >= u'a' && part[0] <= u'z'));
    };
    if (isDrive(target)) {
      target += u'\\';
    }
    if (!isDrive(std::u16string_view(target).substr(0, target.find(u'\\')))) {
      target.insert(0, u"\\\\?\\");
    }
  }
  target_ = target;
  return target;
}

}  // namespace refs
