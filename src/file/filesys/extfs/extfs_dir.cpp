#include "file/filesys/extfs/extfs_dir.h"

#include "common/scope_exit.h"
#include "common/text.h"
#include "file/filesys/extfs/extfs_backup.h"
#include "file/filesys/extfs/extfs_dx.h"
#include "file/filesys/extfs/extfs_file.h"
#include "file/filesys/extfs/extfs_iter.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

using FileObject = FileSystemDriver::FileObject;
using IteratorObject = FileSystemDriver::IteratorObject;

std::string StoredName(std::u16string_view name, FileError whenDots) {
  std::string stored = Utf16ToUtf8(name);
  if (IsDotName(stored)) {
    throw MakeError(whenDots);
  }
  return stored;
}

}  // namespace

ExtfsDirectory::ExtfsDirectory(ExtfsDriver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      driver_(driver),
      inode_(driver.Inodes().Open(id == driver.kRootId ? kRootInodeNumber - 1 : id)) {
  RequireSound(inode_->IsDirectory() && inode_->Size() != 0 &&
               inode_->Size() % driver.BlockSize() == 0);
}

std::optional<DirEntry> ExtfsDirectory::FindByName(std::string_view name) {
  if ((inode_->Flags() & InodeFlag::kHashedIndex) != 0) {
    try {
      return LookupInDXTree(driver_, *inode_, name);
    } catch (const Common::Error& error) {
      if (!error.Is(FileError::Corrupted) && !error.Is(FileError::NotSupported)) {
        throw;
      }
    }
  }
  DirScanner scanner(driver_, *inode_);
  return scanner.FindEntry(name) ? std::optional(scanner.Entry()) : std::nullopt;
}

DirEntry ExtfsDirectory::GetByName(std::string_view name, FileError whenMissing) {
  if (const std::optional<DirEntry> entry = FindByName(name)) {
    return *entry;
  }
  throw MakeError(whenMissing);
}

DirEntry ExtfsDirectory::EntryOf(IteratorObject& iterator) {
  const auto& ours = static_cast<ExtfsBaseIterator&>(iterator);
  if (ours.DirectoryId() != Id()) {
    throw MakeError(FileError::Open);
  }
  return GetByName(ours.StoredName(), FileError::Open);
}

Ref<ExtfsInode> ExtfsDirectory::OpenInode(const DirEntry& entry) {
  return driver_.Inodes().Open(entry.InodeIndex());
}

Ref<ExtfsInode> ExtfsDirectory::OpenByName(Name name) {
  return OpenInode(GetByName(Utf16ToUtf8(name)));
}

Ref<ExtfsInode> ExtfsDirectory::OpenIfKind(const DirEntry& entry, EntryKind kind) {
  const Ref<ExtfsInode> inode = entry.MayBe(kind) ? OpenInode(entry) : nullptr;
  return inode && inode->Kind() == kind ? inode : nullptr;
}

std::unique_ptr<IteratorObject> ExtfsDirectory::IteratorOn(const std::string& name) {
  return std::make_unique<ExtfsBaseIterator>(driver_, Id(), GetByName(name), name);
}

std::unique_ptr<IteratorObject> ExtfsDirectory::GetIterator(const file_identifier& identifier) {
  return IteratorOn(StoredNameOf(identifier));
}

std::unique_ptr<IteratorObject> ExtfsDirectory::GetIterator(Name name) {
  return IteratorOn(Utf16ToUtf8(name));
}

std::unique_ptr<IteratorObject> ExtfsDirectory::GetIterator() {
  auto iterator = std::make_unique<ExtfsIterator>(driver_, Id(), *inode_);
  return iterator->Next() ? std::move(iterator) : nullptr;
}

uint64_t ExtfsDirectory::FindSubdir(Name name) {
  const DirEntry entry = GetByName(Utf16ToUtf8(name));
  if (!entry.MayBe(EntryKind::Directory) || (entry.type == 0 && !OpenInode(entry)->IsDirectory())) {
    throw MakeError(FileError::Open);
  }
  return entry.inodeNumber == kRootInodeNumber ? driver_.kRootId : entry.InodeIndex();
}

Ref<FileObject> ExtfsDirectory::OpenFile(const DirEntry& entry) {
  const Ref<ExtfsInode> inode = entry.MayBe(EntryKind::File) ? OpenInode(entry) : nullptr;
  if (!inode || (entry.type == 0 && inode->Kind() != EntryKind::File)) {
    throw MakeError(FileError::Open);
  }
  return ExtfsFile::Open(driver_, *inode);
}

Ref<FileObject> ExtfsDirectory::Open(const file_identifier& identifier) {
  return OpenFile(GetByName(StoredNameOf(identifier), FileError::Open));
}

Ref<FileObject> ExtfsDirectory::Open(IteratorObject& entry) {
  return OpenFile(EntryOf(entry));
}

Ref<FileObject> ExtfsDirectory::Open(Name name) {
  return OpenFile(GetByName(Utf16ToUtf8(name)));
}

Ref<FileObject> ExtfsDirectory::Create(Name name) {
  const std::string stored = Utf16ToUtf8(name);
  const std::optional<DirEntry> existing = FindByName(stored);
  const Ref<ExtfsInode> inode = existing ? OpenInode(*existing) : CreateInode(stored, {});
  if (!inode->IsRegularFile() || driver_.OpenFiles().contains(inode->Index())) {
    throw MakeError(FileError::Create);
  }
  return ExtfsFile::Open(driver_, *inode);
}

Ref<ExtfsInode> ExtfsDirectory::CreateInode(std::string_view name, const NewInode& wanted,
                                            std::string_view linkTarget) {
  PendingEntry entry(driver_, *inode_, name);
  ExtfsInodeAllocator& allocator = driver_.GetInodeAllocator();
  const uint32_t index = allocator.Allocate(wanted.kind);
  Ref<ExtfsInode> inode;
  ScopeExit giveBack([&] {
    (void)CaptureError([&] { inode ? inode->Delete() : allocator.Free(index, wanted.kind); });
  });
  inode = driver_.Inodes().Create(index, wanted, inode_->Flags());
  if (inode->IsSymbolicLink()) {
    inode->SetSymbolicLinkTarget(linkTarget);
  } else if (inode->IsDirectory()) {
    WriteDotEntries(driver_, *inode, inode_->Number());
    inode_->IncLinkCount();
  }
  entry.Complete(inode->Number(), wanted.kind);
  inode->IncLinkCount();
  giveBack.Dismiss();
  return inode;
}

void ExtfsDirectory::CreateDir(Name name) {
  CreateInode(Utf16ToUtf8(name), {EntryKind::Directory});
}

void ExtfsDirectory::CreateHardLink(Name linkName, DirectoryObject& existingParent,
                                    Name existingName) {
  const std::string name = StoredName(linkName, FileError::Create);
  const Ref<ExtfsInode> inode =
      static_cast<ExtfsDirectory&>(existingParent).OpenByName(existingName);
  const EntryKind kind = inode->Kind();
  if (kind == EntryKind::Directory) {
    throw MakeError(FileError::Create);
  }
  PendingEntry entry(driver_, *inode_, name);
  inode->IncLinkCount();
  entry.Complete(inode->Number(), kind);
}

void ExtfsDirectory::CreateSymLink(Name name, Name target) {
  const std::string stored = StoredName(name, FileError::Create);
  const std::string storedTarget = Utf16ToUtf8(target);
  if (storedTarget.empty()) {
    throw MakeError(FileError::Create);
  }
  if (const std::optional<DirEntry> existing = FindByName(stored); !existing) {
    CreateInode(stored, {EntryKind::FileSymLink}, storedTarget);
  } else if (const Ref<ExtfsInode> link = OpenIfKind(*existing, EntryKind::FileSymLink)) {
    link->SetSymbolicLinkTarget(storedTarget);
  } else {
    throw MakeError(FileError::AlreadyExists);
  }
}

void ExtfsDirectory::CreateDeviceNode(Name name, EntryKind kind, uint16_t permissions,
                                      int32_t major, int32_t minor) {
  const uint16_t mode = ConvertToFileMode(kind);
  const bool isDevice = mode == kCharacterDeviceMode || mode == kBlockDeviceMode;
  RequireSound(mode != kSymbolicLinkMode && (!isDevice || major != 0 || minor != 0));
  CreateInode(Utf16ToUtf8(name),
              {kind, permissions, {static_cast<uint32_t>(major), static_cast<uint32_t>(minor)}});
}

void ExtfsDirectory::DoRemove(std::string_view name, bool directoryWanted) {
  const DirEntry entry = GetByName(name);
  if (entry.type != 0 && entry.MayBe(EntryKind::Directory) != directoryWanted) {
    throw MakeError(FileError::Remove);
  }
  const Ref<ExtfsInode> inode = OpenInode(entry);
  if (inode->References() != 1) {
    throw MakeError(FileError::AccessDenied);
  }
  if (inode->IsDirectory() != directoryWanted) {
    throw MakeError(FileError::Remove);
  }
  const EntrySlot slot(driver_, *inode_, entry);
  inode->Remove();
  slot.Clear();
}

void ExtfsDirectory::Remove(Name name) {
  DoRemove(StoredName(name, FileError::Remove), /*directoryWanted=*/false);
}

void ExtfsDirectory::RemoveDir(Name name) {
  DoRemove(StoredName(name, FileError::Remove), /*directoryWanted=*/true);
  inode_->DecLinkCount();
}

void ExtfsDirectory::Rename(Name oldName, DirectoryObject& newParent, Name newName) {
  auto& target = static_cast<ExtfsDirectory&>(newParent);
  const DirEntry old = GetByName(StoredName(oldName, FileError::Create), FileError::Open);
  const EntrySlot oldSlot(driver_, *inode_, old);
  PendingEntry entry(driver_, *target.inode_, Utf16ToUtf8(newName));
  EntryKind kind = ConvertDirEntryType(old.type);
  if (old.MayBe(EntryKind::Directory)) {
    const Ref<ExtfsInode> moved = OpenInode(old);
    kind = moved->Kind();
    if (kind == EntryKind::Directory) {
      HandOver(*moved, target);
    }
  }
  entry.Complete(old.inodeNumber, kind);
  oldSlot.ClearWithName();
}

// Moves the link that a subdirectory's ".." is.
void ExtfsDirectory::HandOver(ExtfsInode& subdirectory, ExtfsDirectory& newParent) {
  DirScanner scanner(driver_, subdirectory);
  RequireSound(scanner.FindEntry("..") && scanner.Entry().inodeNumber == inode_->Number());
  if (&newParent == this) {
    return;
  }
  const EntrySlot slot(driver_, subdirectory, scanner.Entry());
  newParent.inode_->IncLinkCount();
  slot.SetInodeNumber(newParent.inode_->Number());
  inode_->DecLinkCount();
}

void ExtfsDirectory::SetDOSAttributes(Name, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

void ExtfsDirectory::SetUnixPermissions(Name name, uint32_t mode) {
  OpenByName(name)->SetPermissions(mode);
}

void ExtfsDirectory::SetUnixOwner(Name name, uint32_t ownerId, uint32_t groupId) {
  OpenByName(name)->SetOwner(ownerId, groupId);
}

void ExtfsDirectory::SetTime(Name name, const EntryTimes& times) {
  const Ref<ExtfsInode> inode = OpenByName(name);
  if (inode->IsRegularFile()) {
    ExtfsFile::Open(driver_, *inode)->SetTime(times);  // It may be open, and about to stamp them.
  } else {
    inode->SetTimes(times);
  }
}

std::unique_ptr<FileSystemDriver::BackupObject> ExtfsDirectory::Backup(IteratorObject* entry,
                                                                       uint32_t flags) {
  return CreateBackupObject(driver_, entry != nullptr ? *OpenInode(EntryOf(*entry)) : *inode_,
                            flags);
}

}  // namespace extfs
