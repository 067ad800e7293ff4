#include "file/filesys/extfs/extfs_entries.h"

#include <algorithm>

#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

constexpr uint32_t kEntryAlignment = 4;
constexpr size_t kMaxNameLength = 255;
constexpr uint32_t kLargestBlockSize = 65536;

// The length of a record that fills a block of 64 KiB does not fit its field.
uint16_t EncodeRecordLength(uint32_t length) {
  return std::min<uint32_t>(length, UINT16_MAX);
}

uint32_t NeededSpace(std::string_view name) {
  return AlignUp(sizeof(DirEntryHeader) + name.size(), kEntryAlignment);
}

uint8_t StoredType(const ExtfsDriver& driver, EntryKind kind) {
  return driver.HasIncompat(Incompat::kFileType) ? ConvertToDirEntryType(kind) : 0;
}

// The last entry of a block, which has room for another behind the space that it needs itself.
struct FreeSlot {
  uint64_t lastEntry;
  uint32_t lastEntrySpace;
};

std::optional<FreeSlot> FindFreeSlot(ExtfsDriver& driver, ExtfsInode& directory,
                                     std::string_view name) {
  std::optional<FreeSlot> slot;
  for (DirScanner scanner(driver, directory); scanner.NextEntry();) {
    if (scanner.Name() == name) {
      throw MakeError(FileError::AlreadyExists);
    }
    const DirEntry& entry = scanner.Entry();
    if (!slot && (entry.position + entry.recordLength) % driver.BlockSize() == 0 &&
        entry.recordLength >= NeededSpace(scanner.Name()) + NeededSpace(name)) {
      slot = {entry.position, NeededSpace(scanner.Name())};
    }
  }
  return slot;
}

}  // namespace

bool IsDotName(std::string_view name) {
  return name == "." || name == "..";
}

uint32_t DecodeRecordLength(uint16_t stored, uint32_t blockSize) {
  return blockSize == kLargestBlockSize && (stored == 0 || stored == UINT16_MAX) ? blockSize
                                                                                 : stored;
}

DirScanner::DirScanner(ExtfsDriver& driver, ExtfsInode& directory, uint64_t position, uint64_t end)
    : driver_(driver), directory_(directory), next_(position), end_(end) {}

bool DirScanner::NextEntry() {
  while (next_ < std::min(end_, directory_->Size())) {
    ReadEntry();
    next_ += entry_.recordLength;
    if (ValidEntry()) {
      return true;
    }
  }
  return false;
}

bool DirScanner::FindEntry(std::string_view name) {
  while (NextEntry()) {
    if (name_ == name) {
      return true;
    }
  }
  return false;
}

void DirScanner::ReadEntry() {
  const uint32_t blockSize = driver_.BlockSize();
  if (next_ % blockSize == 0) {
    const Buffer stored = directory_->ReadBlock(next_ / blockSize);
    block_.assign(stored.Data().begin(), stored.Data().end());
  }
  const ByteView rest = ByteView(block_).From(next_ % blockSize);
  const auto header = rest.Read<DirEntryHeader>();
  const uint32_t length = DecodeRecordLength(header.recordLength, blockSize);
  RequireSound(length % kEntryAlignment == 0 &&
               header.inodeNumber <= driver_.GetGeometry().inodeCount);
  name_ = AsText(rest.Sub(0, length).Sub(sizeof(header), header.nameLength));
  entry_ = {next_, length, header.inodeNumber,
            driver_.HasIncompat(Incompat::kFileType) ? header.fileType : uint8_t{0}};
}

bool DirScanner::ValidEntry() const {
  if (entry_.inodeNumber == 0) {
    return false;
  }
  RequireSound(!name_.empty() && name_.find('\0') == name_.npos && name_.find('/') == name_.npos);
  RequireSound(name_ != "." || entry_.inodeNumber == directory_->Number());
  const bool excluded = driver_.IsInodeExcluded(entry_.InodeIndex());
  RequireSound(!IsDotName(name_) || (entry_.MayBe(EntryKind::Directory) && !excluded));
  return !excluded;
}

PendingEntry::PendingEntry(ExtfsDriver& driver, ExtfsInode& directory, std::string_view name)
    : driver_(driver), nameLength_(name.size()) {
  if (name.empty() || name.size() > kMaxNameLength || IsDotName(name)) {
    throw MakeError(FileError::Create);
  }
  const uint32_t blockSize = driver.BlockSize();
  const std::optional<FreeSlot> slot = FindFreeSlot(driver, directory, name);
  directory.ClearFlags(InodeFlag::kHashedIndex);
  if (slot) {
    block_ = directory.ReadBlock(slot->lastEntry / blockSize);
    block_.Write(slot->lastEntry % blockSize + offsetof(DirEntryHeader, recordLength),
                 le16(slot->lastEntrySpace));
    offset_ = slot->lastEntry % blockSize + slot->lastEntrySpace;
  } else {
    directory.CheckSize(directory.Size() + blockSize);
    block_ = directory.WriteBlock(directory.Size() / blockSize);
    directory.SetSize(directory.Size() + blockSize);
  }
  block_.MutableView().WriteBytes(offset_ + sizeof(DirEntryHeader), ElementBytes(name));
  block_.Write(offset_, DirEntryHeader{.recordLength = EncodeRecordLength(blockSize - offset_)});
  directory.MarkModified();
}

void PendingEntry::Complete(uint32_t inodeNumber, EntryKind kind) {
  block_.Write(offset_,
               DirEntryHeader{inodeNumber, EncodeRecordLength(driver_.BlockSize() - offset_),
                              nameLength_, StoredType(driver_, kind)});
}

void WriteDotEntries(ExtfsDriver& driver, ExtfsInode& directory, uint32_t parentNumber) {
  Bytes entries;
  const auto add = [&](std::string_view name, uint32_t inodeNumber, uint32_t length) {
    Append(entries, AsBytes(DirEntryHeader{inodeNumber, EncodeRecordLength(length),
                                           static_cast<uint8_t>(name.size()),
                                           StoredType(driver, EntryKind::Directory)}));
    Append(entries, ElementBytes(name));
    entries.resize(AlignUp(entries.size(), kEntryAlignment));
  };
  add(".", directory.Number(), NeededSpace("."));
  add("..", parentNumber, driver.BlockSize() - NeededSpace("."));
  directory.WriteBlock(0, entries);
  directory.SetSize(driver.BlockSize());
}

EntrySlot::EntrySlot(ExtfsDriver& driver, ExtfsInode& directory, const DirEntry& entry)
    : block_(directory.ReadBlock(entry.position / driver.BlockSize())),
      offset_(entry.position % driver.BlockSize()) {
  block_.PrepareToWrite();
}

void EntrySlot::SetInodeNumber(uint32_t number) const {
  block_.Write(offset_ + offsetof(DirEntryHeader, inodeNumber), le32(number));
}

void EntrySlot::ClearWithName() const {
  Clear();
  block_.Write(offset_ + offsetof(DirEntryHeader, nameLength), uint8_t{0});
}

}  // namespace extfs
