#include "file/filesys/fat/fat_directory.h"

#include <algorithm>
#include <bit>

#include "common/arithmetic.h"
#include "file/filesys/fat/fat_file.h"
#include "file/filesys/fat/fat_handler.h"
#include "resizer/library/fat_time.h"

// The framework drops an iterator whose Next has failed, so it always stands on an entry.
class FATDriver::FATIterator final : public IteratorObject {
 public:
  FATIterator(FATDirectory& directory, uint32_t index) : directory_(directory), index_(index) {}

  const FATDirectory& Directory() const { return *directory_; }
  uint32_t Index() const { return index_; }

  bool Next() override {
    const std::optional<uint32_t> next = directory_->FindVisibleEntry(index_ + 1);
    index_ = next.value_or(index_);
    return next.has_value();
  }

  // Only a view that opens a subdirectory needs the name.
  std::unique_ptr<the_identifier> GetIdentifier() override {
    const fat::DirectoryEntry entry = Entry();
    return std::make_unique<the_identifier>(entry.IsDirectory() ? FileName() : u"", entry.name);
  }

  std::u16string FileName() override {
    const FATDirectory::LongName name = directory_->GetLongName(index_);
    return name.slots != 0 ? name.text : ShortNameToDisplay(Entry());
  }

  std::u16string ShortName() override {
    return directory_->GetLongName(index_).slots != 0 ? ShortNameToDisplay(Entry()) : u"";
  }

  uint64_t Size() override { return Entry().size; }

  uint64_t SizeOnDisk() override {
    const uint64_t clusterBytes = Geometry().ClusterBytes();
    return Entry().IsDirectory() ? directory_->Volume().ChainLength(FirstCluster()) * clusterBytes
                                 : AlignUp(Size(), clusterBytes);
  }

  EntryKind FileType() override {
    return Entry().IsDirectory() ? EntryKind::Directory : EntryKind::File;
  }

  uint64_t ModificationTime() override {
    return ConvertFATTime(Entry().writeDate, Entry().writeTime);
  }

  uint64_t CreationTime() override {
    const fat::DirectoryEntry entry = Entry();
    return ConvertFATTime(entry.creationDate, entry.creationTime, entry.creationHundredths);
  }

  uint64_t AccessTime() override { return ConvertFATTime(Entry().accessDate, 0); }
  bool IsHidden() override { return (Entry().attributes & fat::attribute::kHidden) != 0; }
  uint64_t InodeId() override { return directory_->EntryPosition(index_); }
  uint32_t DOSAttributes() override { return Entry().attributes; }

  uint64_t StartSector() override {
    const uint32_t cluster = FirstCluster();
    return Geometry().IsValidCluster(cluster) ? Geometry().ClusterSector(cluster) : 0;
  }

 private:
  fat::DirectoryEntry Entry() const { return directory_->ReadEntry(index_); }
  uint32_t FirstCluster() const { return directory_->FirstClusterOf(Entry()); }
  const FATGeometry& Geometry() const { return directory_->Volume().Geometry(); }

  const Pin<FATDirectory> directory_;
  uint32_t index_;
};

using FATDirectory = FATDriver::FATDirectory;
using IteratorPointer = std::unique_ptr<FileSystemDriver::IteratorObject>;
using FilePointer = Ref<FileSystemDriver::FileObject>;

FATDirectory::FATDirectory(FATDriver& driver, uint32_t firstCluster)
    : DirectoryObject(driver, firstCluster), volume_(driver) {
  const FATGeometry& geometry = driver.Geometry();
  if (firstCluster != 0) {
    LoadChain(firstCluster);
    CheckDotEntries();
  } else if (geometry.IsFat32()) {
    LoadChain(geometry.rootCluster);
  } else {
    buffers_.push_back(driver.GetBuffer(geometry.RootStart(), geometry.rootSectors));
    entriesPerBuffer_ = geometry.rootSectors * geometry.sectorSize / sizeof(Entry);
    entryCount_ = entriesPerBuffer_;
  }
}

void FATDirectory::LoadChain(uint32_t firstCluster) {
  entriesPerBuffer_ = volume_.Geometry().ClusterBytes() / sizeof(Entry);
  const uint64_t entryCount = uint64_t{volume_.ChainLength(firstCluster)} * entriesPerBuffer_;
  if (entryCount > INT32_MAX) {
    throw MakeError(FileError::Corrupted);
  }
  entryCount_ = static_cast<uint32_t>(entryCount);
  for (ClusterRun run{.next = firstCluster}; volume_.Handler().ReadRun(run);) {
    for (uint32_t cluster = run.start; cluster != run.end; ++cluster) {
      buffers_.push_back(volume_.GetCluster(cluster));
    }
    lastCluster_ = run.end - 1;
  }
}

void FATDirectory::CheckDotEntries() const {
  const auto is = [](const Entry& entry, const fat::ShortName& name) {
    return entry.name == name && entry.IsDirectory() && !entry.HasLabelBit();
  };
  const Entry self = ReadEntry(0);
  if (!is(self, fat::kDotName) || FirstClusterOf(self) != Id() ||
      !is(ReadEntry(1), fat::kDotDotName)) {
    throw MakeError(FileError::Corrupted);
  }
}

uint64_t FATDirectory::OffsetInBuffer(uint32_t index) const {
  return index % entriesPerBuffer_ * sizeof(Entry);
}

FATDirectory::Entry FATDirectory::ReadEntry(uint32_t index) const {
  return buffers_[index / entriesPerBuffer_].View().Read<Entry>(OffsetInBuffer(index));
}

void FATDirectory::WriteEntry(uint32_t index, const Entry& entry) {
  buffers_[index / entriesPerBuffer_].Write(OffsetInBuffer(index), entry);
}

uint64_t FATDirectory::EntryPosition(uint32_t index) const {
  return buffers_[index / entriesPerBuffer_].FirstSector() * volume_.SectorSize() +
         OffsetInBuffer(index);
}

uint32_t FATDirectory::FirstClusterOf(const Entry& entry) const {
  return entry.FirstCluster(volume_.Geometry().IsFat32());
}

uint64_t FATDirectory::DirectoryIdOf(const Entry& entry) const {
  const uint32_t cluster = FirstClusterOf(entry);
  return cluster == volume_.Geometry().rootCluster ? 0 : cluster;
}

bool FATDirectory::IsVisibleEntry(const Entry& entry) const {
  if (entry.IsDeleted() || entry.name[0] == '.' || entry.HasLabelBit()) {
    return false;
  }
  const uint32_t cluster = FirstClusterOf(entry);
  return volume_.Filter().IsEmpty() || (entry.size == 0 && !entry.IsDirectory()) ||
         cluster < fat::kFirstCluster || volume_.Filter().Test(cluster - fat::kFirstCluster);
}

std::optional<uint32_t> FATDirectory::FindVisibleEntry(uint32_t from) const {
  return Scan(from, [&](const Entry& entry, uint32_t) { return IsVisibleEntry(entry); });
}

std::optional<fat::ShortName> FATDirectory::FindLabel() const {
  const Index label = Scan(0, [](const Entry& entry, uint32_t) {
    return !entry.IsDeleted() && entry.HasLabelBit() && !entry.IsLongName();
  });
  return label ? std::optional(ReadEntry(*label).name) : std::nullopt;
}

FATDirectory::LongName FATDirectory::GetLongName(uint32_t index) const {
  using Part = fat::LongNameEntry;
  const uint8_t checksum = fat::ShortNameChecksum(ReadEntry(index).name);
  std::array<char16_t, Part::kMaxParts * Part::kCharacters> text;
  auto end = text.begin();
  for (uint32_t order = 1; order <= std::min(index, Part::kMaxParts); ++order) {
    auto part = std::bit_cast<Part>(ReadEntry(index - order));
    if (part.attributes != fat::attribute::kLongName || part.firstCluster != 0 ||
        (part.order & ~uint32_t{Part::kLastPart}) != order || part.checksum != checksum) {
      break;
    }
    for (size_t i = 0; i < Part::kCharacters; ++i) {
      *end++ = part.Character(i);
    }
    if ((part.order & Part::kLastPart) != 0) {
      return {std::u16string(text.begin(), std::find(text.begin(), end, u'\0')), order};
    }
  }
  return {};
}

FATDirectory::Index FATDirectory::TryFindEntry(const fat::ShortName& name) const {
  return Scan(
      0, [&](const Entry& entry, uint32_t) { return entry.name == name && IsVisibleEntry(entry); });
}

bool FATDirectory::IsNamedExactly(uint32_t index, std::u16string_view name) const {
  const LongName longName = GetLongName(index);
  return (longName.slots != 0 && longName.text == name) ||
         ShortNameToDisplay(ReadEntry(index)) == name;
}

// Short names go first because comparing them builds no strings.
FATDirectory::Index FATDirectory::TryFindEntryInAnyCase(std::u16string_view name) const {
  if (const std::optional<fat::ShortName> shortName = ShortNameForLookup(name)) {
    if (const Index index = TryFindEntry(*shortName)) {
      return index;
    }
  }
  const std::u16string target = UpperCased(name);
  return Scan(0, [&](const Entry& entry, uint32_t index) {
    if (!IsVisibleEntry(entry)) {
      return false;
    }
    const LongName longName = GetLongName(index);
    return longName.slots != 0 && longName.text.size() == target.size() &&
           UpperCased(longName.text) == target;
  });
}

// Other systems may store names that differ only in case side by side, so a name found in another
// case gives way to one stored exactly as given.
FATDirectory::Index FATDirectory::TryFindEntry(std::u16string_view name) const {
  const Index alike = TryFindEntryInAnyCase(name);
  if (!alike || IsNamedExactly(*alike, name)) {
    return alike;
  }
  const Index exact = Scan(0, [&](const Entry& entry, uint32_t index) {
    return IsVisibleEntry(entry) && IsNamedExactly(index, name);
  });
  return exact ? exact : alike;
}

uint32_t FATDirectory::FindEntry(std::u16string_view name) const {
  if (const Index index = TryFindEntry(name)) {
    return *index;
  }
  throw FATNameNotFound();
}

uint32_t FATDirectory::FindEntry(const std::optional<fat::ShortName>& name) const {
  if (const Index index = name ? TryFindEntry(*name) : Index()) {
    return *index;
  }
  throw FATNameNotFound();
}

uint32_t FATDirectory::FindEntry(const file_identifier& identifier) const {
  const std::optional<fat::ShortName> name = ShortNameOf(identifier);
  if (!name) {
    throw MakeError(FileError::Open);
  }
  return FindEntry(name);
}

IteratorPointer FATDirectory::GetIterator(const file_identifier& identifier) {
  return std::make_unique<FATIterator>(*this, FindEntry(identifier));
}

IteratorPointer FATDirectory::GetIterator(std::u16string_view name) {
  return std::make_unique<FATIterator>(*this, FindEntry(name));
}

IteratorPointer FATDirectory::GetIterator() {
  const Index first = FindVisibleEntry(0);
  return first ? std::make_unique<FATIterator>(*this, *first) : nullptr;
}

uint64_t FATDirectory::FindSubdir(std::u16string_view name) {
  const Entry entry = ReadEntry(FindEntry(name));
  if (!entry.IsDirectory()) {
    throw MakeError(FileError::Open);
  }
  return DirectoryIdOf(entry);
}

FilePointer FATDirectory::Open(const file_identifier& identifier) {
  return OpenFileByIndex(FindEntry(identifier));
}

FilePointer FATDirectory::Open(IteratorObject& entry) {
  const auto& iterator = static_cast<const FATIterator&>(entry);
  if (&iterator.Directory() != this) {
    throw MakeError(FileError::Open);
  }
  return OpenFileByIndex(iterator.Index());
}

FilePointer FATDirectory::Open(std::u16string_view name) {
  return OpenFileByIndex(FindEntry(name));
}

FilePointer FATDirectory::OpenFileByIndex(uint32_t index) {
  if (const auto open = openFiles_.find(index); open != openFiles_.end()) {
    return FilePointer(open->second);
  }
  const Ref<FATFile> file = MakeRef<FATFile>(*this, index);
  openFiles_.emplace(index, file.get());
  return file;
}
