/*
 * Walks a directory's index with a position and a copy of the entry found there, and answers most
 * questions from that copy. Entry() guards both: when the directory's change count differs from
 * the stored one, it looks the entry up again by name before anything is used. Start sector, link
 * count and link target come from the file's own record instead.
 */
#include "file/filesys/ntfs/ntfs_iterator.h"

#include <algorithm>

#include "file/filesys/ntfs/reparse_data.h"

namespace ntfs {

// No entry is held yet, so Next() has to succeed before the other questions make sense.
NTFSIterator::NTFSIterator(NTFSDirectory& directory)
    : directory_(directory),
      position_(directory.EnsureIndex()),
      changeCount_(directory.ChangeCount()) {}

NTFSIterator::NTFSIterator(NTFSDirectory& directory, std::u16string_view name)
    : NTFSIterator(directory) {
  MoveTo(name);
}

void NTFSIterator::MoveTo(std::u16string_view name) {
  // `name` may be a view into entry_, as when Entry() calls, so entry_ is replaced only after the
  // lookup. If this throws, the old entry and count remain and the next Entry() tries again.
  position_ = directory_->FindFile(name);
  DirectoryEntry found = DirectoryEntry::At(position_);
  if (directory_->IsHiddenEntry(found))
    throw MakeError(FileError::NotFound);
  entry_ = std::move(found);
  changeCount_ = directory_->ChangeCount();
}

const DirectoryEntry& NTFSIterator::Entry() {
  if (changeCount_ != directory_->ChangeCount())
    MoveTo(entry_.key.name);
  return entry_;
}

bool NTFSIterator::Next() {
  // Called for its effect: position_ must be renewed after a change before it can advance.
  Entry();
  while (position_.Next()) {
    entry_ = DirectoryEntry::At(position_);
    if (!directory_->IsHiddenEntry(entry_))
      return true;
  }
  return false;
}

std::unique_ptr<the_identifier> NTFSIterator::GetIdentifier() {
  return std::make_unique<the_identifier>(Entry().key.name);
}

EntryKind NTFSIterator::FileType() {
  const bool isDirectory = Entry().key.IsDirectory();
  // Without the attribute, NTFS may use the same field for the size of extended attributes, so it
  // is not read as a tag.
  const uint32_t tag =
      Header().fileAttributes & kFileReparsePoint ? Header().reparseTag.Value() : 0;
  if (tag == kReparseTagSymbolicLink) {
    return isDirectory ? EntryKind::DirectorySymLink : EntryKind::FileSymLink;
  }
  if (tag == kReparseTagClusterVolume)
    return EntryKind::ClusterSharedVolume;
  if (!isDirectory)
    return EntryKind::File;
  // A mount point's tag has the surrogate bit and gives Junction; tag 0, or one without that bit,
  // gives Directory.
  return tag & kReparseTagNameSurrogate ? EntryKind::Junction : EntryKind::Directory;
}

uint64_t NTFSIterator::StartSector() {
  const NTFSFileObject object = OpenRecord();
  const Attribute data(object.Record(), AttributeType::Data);
  return data.Exists() ? data.FirstSector() : 0;
}

std::u16string NTFSIterator::ShortName() {
  const DirectoryEntry& entry = Entry();
  std::u16string name;
  (void)CaptureError([&] { name = directory_->GetShortName(entry); });
  return name;
}

uint32_t NTFSIterator::DOSAttributes() {
  const uint32_t attributes = Header().fileAttributes;
  // The index marks directories with a bit of its own, which is exchanged here for the DOS one.
  return attributes & kFileIsDirectory ? (attributes & ~kFileIsDirectory) | kFileDosDirectory
                                       : attributes;
}

Bytes NTFSIterator::GetRawSecurity() {
  const DirectoryEntry& entry = Entry();
  Bytes descriptor;
  (void)CaptureError([&] { descriptor = directory_->OpenEntry(entry).SecurityDescriptor(); });
  return descriptor;
}

// All Win32 and DOS names together count as one link.
uint32_t NTFSIterator::HardLinkCount() {
  const auto names = OpenRecord().Record().Names();
  const auto posixNames = static_cast<uint32_t>(std::ranges::count_if(
      names, [](const auto& name) { return name.header.nameSpace == NameSpace::Posix; }));
  // Two POSIX names plus a Win32 and a DOS name give 2 + 1 = 3; two POSIX names alone give 2.
  return posixNames + (names.size() > posixNames ? 1 : 0);
}

std::u16string NTFSIterator::SymbolicLinkTarget() {
  const NTFSFileObject object = OpenRecord();
  const Attribute data(object.Record(), AttributeType::ReparsePoint);
  // The size is checked before reading, so an oversized value yields an empty target, just like a
  // missing one.
  if (!data.Exists() || data.Size() > kMaxReparseSize)
    return {};
  return ParseLinkTarget(data.ReadAll(kMaxReparseSize));
}

}  // namespace ntfs
