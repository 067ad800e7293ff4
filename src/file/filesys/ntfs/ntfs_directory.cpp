#include "file/filesys/ntfs/ntfs_directory.h"

#include <algorithm>
#include <set>

#include "file/filesys/ntfs/extend_indexes.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file.h"
#include "file/filesys/ntfs/ntfs_iterator.h"
#include "file/filesys/ntfs/ntfs_restore.h"
#include "file/filesys/ntfs/reparse_data.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

using BackupObject = FileSystemDriver::BackupObject;
using FileObject = FileSystemDriver::FileObject;
using IteratorObject = FileSystemDriver::IteratorObject;

std::shared_ptr<BaseFileRecord> OpenDirectoryRecord(Volume& volume, uint64_t id) {
  if (id == 0)
    return volume.Records().OpenRecord(kRootRecord);
  if (RecordNumberOf(id) < kMetafileRecordCount)
    throw MakeError(FileError::NotFound);
  return volume.Records().OpenFileRecord(id);
}

// The Win32 and DOS names under one parent count as one link.
size_t SelfLinkCount(BaseFileRecord& record) {
  size_t posixNames = 0;
  std::set<uint64_t> parents;
  for (const FileName& name : record.Names()) {
    if (name.header.nameSpace == NameSpace::Posix) {
      ++posixNames;
    } else {
      parents.insert(RecordNumberOf(name.header.parentReference));
    }
  }
  return posixNames + parents.size();
}

}  // namespace

DirectoryEntry DirectoryEntry::At(const ITree::Iterator& position) {
  const ByteView entry = position.Entry();
  return {entry.At<IndexEntryHeader>().fileReference, FileName::Parse(KeyOf(entry))};
}

bool DirectoryEntry::IsSystemEntry() const {
  const uint64_t parent = RecordNumberOf(key.header.parentReference);
  return RecordNumberOf(reference) < kMetafileRecordCount ||
         (parent < kMetafileRecordCount && parent != kRootRecord);
}

NTFSDirectory::NTFSDirectory(NTFSDriver& driver, uint64_t id)
    : DirectoryObject(driver, id),
      NTFSFileObject(driver, OpenDirectoryRecord(driver.GetVolume(), id)) {}

ITree& NTFSDirectory::EnsureIndex() {
  if (!index_) {
    index_.emplace(Record(), kFileNameIndexName, Collator::FileNamesCollator(GetVolume().Upcase()));
  }
  return *index_;
}

std::optional<ITree::Iterator> NTFSDirectory::TryFindFile(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameLength)
    return std::nullopt;
  return EnsureIndex().Find(FileName{.name = std::u16string(name)}.Encode());
}

ITree::Iterator NTFSDirectory::FindFile(std::u16string_view name) {
  std::optional<ITree::Iterator> found = TryFindFile(name);
  if (!found)
    throw MakeError(FileError::NotFound);
  return std::move(*found);
}

bool NTFSDirectory::IsHiddenEntry(const DirectoryEntry& entry) const {
  return Owner().IsRecordHidden(RecordNumberOf(entry.reference)) || entry.IsSystemEntry() ||
         entry.key.header.nameSpace == NameSpace::Dos;
}

std::unique_ptr<IteratorObject> NTFSDirectory::GetIterator(const file_identifier& identifier) {
  return GetIterator(identifier.Name());
}

std::unique_ptr<IteratorObject> NTFSDirectory::GetIterator(std::u16string_view name) {
  return std::make_unique<NTFSIterator>(*this, name);
}

std::unique_ptr<IteratorObject> NTFSDirectory::GetIterator() {
  auto iterator = std::make_unique<NTFSIterator>(*this);
  return iterator->Next() ? std::move(iterator) : nullptr;
}

uint64_t NTFSDirectory::FindSubdir(std::u16string_view name) {
  const DirectoryEntry entry = FindEntry(name);
  if (!entry.key.IsDirectory())
    throw MakeError(FileError::Open);
  // The id 0 would lead back to the root.
  if (entry.reference == 0)
    ThrowCorrupted();
  return entry.reference;
}

NTFSFileObject NTFSDirectory::OpenEntry(const DirectoryEntry& entry) const {
  if (entry.key.IsDirectory())
    return {Owner(), OpenDirectoryRecord(GetVolume(), entry.reference)};
  const uint64_t number = RecordNumberOf(entry.reference);
  const bool hidden =
      Owner().IsRecordHidden(number) || (entry.IsSystemEntry() && Owner().HidesSystemFiles());
  if (hidden && Owner().FindOpenFile(number) == nullptr)
    throw MakeError(FileError::NotFound);
  return {Owner(), entry.reference};
}

Ref<FileObject> NTFSDirectory::OpenAsFile(const DirectoryEntry& entry) const {
  if (entry.key.IsDirectory())
    throw MakeError(FileError::NotFound);
  const NTFSFileObject object = OpenEntry(entry);
  if (NTFSFile* open = Owner().FindOpenFile(object.Record().Number()))
    return Ref<FileObject>(open);
  return MakeRef<NTFSFile>(object);
}

Ref<FileObject> NTFSDirectory::Open(const file_identifier& identifier) {
  return Open(identifier.Name());
}

Ref<FileObject> NTFSDirectory::Open(IteratorObject& entry) {
  return OpenAsFile(static_cast<NTFSIterator&>(entry).Entry());
}

Ref<FileObject> NTFSDirectory::Open(std::u16string_view name) {
  return OpenAsFile(FindEntry(name));
}

Ref<FileObject> NTFSDirectory::Create(std::u16string_view name) {
  const std::optional<ITree::Iterator> found = TryFindFile(name);
  if (!found)
    return MakeRef<NTFSFile>(NTFSFileObject::Create(*this, name, /*isDirectory=*/false));
  try {
    return OpenAsFile(DirectoryEntry::At(*found));
  } catch (const Common::Error& error) {
    // The name is that of a directory, or of a file that is hidden from the caller.
    throw error.Is(FileError::NotFound) ? MakeError(FileError::AlreadyExists) : error;
  }
}

void NTFSDirectory::CreateDir(std::u16string_view name) {
  if (TryFindFile(name))
    throw MakeError(FileError::AlreadyExists);
  NTFSFileObject::Create(*this, name, /*isDirectory=*/true);
}

void NTFSDirectory::AddName(BaseFileRecord& file, const FileName& name) {
  Transaction transaction(GetVolume().Store());
  ++changeCount_;
  EnsureIndex().Insert(MakeFileNameEntry(file.GetFileReference(), name.Encode()));
  file.CreateLink(name);
  transaction.Commit();
}

void NTFSDirectory::UpdateIndexEntry(uint64_t reference, const FileName& name) {
  const ITree::Iterator found = FindFile(name.name);
  if (DirectoryEntry::At(found).reference != reference)
    ThrowCorrupted();
  ++changeCount_;
  EnsureIndex().ReplaceKey(found, name.Encode());
}

void NTFSDirectory::RemoveIndexEntry(std::u16string_view name) {
  ++changeCount_;
  EnsureIndex().Delete(FindFile(name));
}

void NTFSDirectory::RemoveEntryAndName(const DirectoryEntry& entry) {
  Transaction transaction(GetVolume().Store());
  NTFSFileObject object(Owner(), entry.reference);
  RemoveIndexEntry(entry.key.name);
  if (const auto paired = object.Record().DeleteLink(entry.key))
    RemoveIndexEntry(paired->name);
  object.DeleteIfUnused();
  transaction.Commit();
}

void NTFSDirectory::Remove(std::u16string_view name) {
  const DirectoryEntry entry = FindEntry(name);
  if (entry.key.IsDirectory() || entry.IsSystemEntry())
    throw MakeError(FileError::Remove);
  RemoveEntryAndName(entry);
}

// Its last name goes only when it holds nothing, not even entries that no listing shows.
bool NTFSDirectory::MayRemoveDirectory(const DirectoryEntry& entry) const {
  if (!entry.key.IsDirectory() || entry.IsSystemEntry())
    return false;
  const NTFSFileObject directory = OpenEntry(entry);
  if (SelfLinkCount(directory.Record()) >= 2)
    return true;
  ITree index(directory.Record(), kFileNameIndexName,
              Collator::FileNamesCollator(GetVolume().Upcase()));
  return !ITree::Iterator(index).Next();
}

void NTFSDirectory::RemoveDir(std::u16string_view name) {
  const DirectoryEntry entry = FindEntry(name);
  if (!MayRemoveDirectory(entry))
    throw MakeError(FileError::Remove);
  RemoveEntryAndName(entry);
}

// A new name in this directory for the file that `model` stands for.
FileName NTFSDirectory::NameHere(const DirectoryEntry& model, std::u16string_view name,
                                 NameSpace nameSpace) const {
  FileName link{model.key.header, std::u16string(name)};
  link.header.parentReference = GetFileReference();
  link.header.nameSpace = nameSpace;
  return link;
}

void NTFSDirectory::Rename(std::u16string_view oldName, DirectoryObject& newParent,
                           std::u16string_view newName) {
  const DirectoryEntry entry = FindEntry(oldName);
  if (entry.IsSystemEntry())
    throw MakeError(FileError::Rename);
  auto& target = static_cast<NTFSDirectory&>(newParent);
  const NTFSFileObject object(Owner(), entry.reference);
  Transaction transaction(GetVolume().Store());
  target.AddName(object.Record(), target.NameHere(entry, newName, NameSpace::Posix));
  RemoveEntryAndName(entry);
  transaction.Commit();
}

void NTFSDirectory::CreateHardLink(std::u16string_view linkName, DirectoryObject& existingParent,
                                   std::u16string_view existingName) {
  const DirectoryEntry entry = static_cast<NTFSDirectory&>(existingParent).FindEntry(existingName);
  // A second name for a metafile could never be removed again.
  if (entry.key.IsDirectory() || entry.IsSystemEntry())
    throw MakeError(FileError::Create);
  const NTFSFileObject object(Owner(), entry.reference);
  AddName(object.Record(), NameHere(entry, linkName, NameSpace::Posix));
}

void NTFSDirectory::CreateSymLink(std::u16string_view name, std::u16string_view target) {
  Transaction transaction(GetVolume().Store());
  NTFSFileObject junction = NTFSFileObject::Create(*this, name, /*isDirectory=*/true);
  if (!GetVolume().Extend().HasReparsePointIndex())
    throw MakeError(FileError::Create);
  junction.SetReparsePoint(MakeJunctionData(target));
  transaction.Commit();
}

uint32_t NTFSDirectory::GetReparsePoint(std::u16string_view name, ByteSpan buffer) {
  const DirectoryEntry entry = FindEntry(name);
  // An entry that is hidden from the caller has nothing to show.
  std::optional<NTFSFileObject> opened;
  try {
    opened.emplace(OpenEntry(entry));
  } catch (const Common::Error& error) {
    if (!error.Is(FileError::NotFound))
      throw;
    return 0;
  }
  const NTFSFileObject& object = *opened;
  const Attribute data(object.Record(), AttributeType::ReparsePoint);
  if (!data.Exists() || data.Size() > buffer.size())
    throw MakeError(FileError::Read);
  return static_cast<uint32_t>(data.Read(0, buffer));
}

void NTFSDirectory::SetRawSecurity(std::u16string_view name, ConstByteSpan descriptor) {
  OpenEntry(FindEntry(name)).SetSecurityDescriptor(descriptor);
}

void NTFSDirectory::SetDOSAttributes(std::u16string_view name, uint32_t attributes) {
  OpenEntry(FindEntry(name)).SetDOSAttributes(attributes);
}

std::u16string NTFSDirectory::GetShortName(const DirectoryEntry& entry) {
  const FileNameHeader& header = entry.key.header;
  if (header.nameSpace == NameSpace::Dos)
    return entry.key.name;
  if (header.nameSpace != NameSpace::Win32)
    return {};
  for (const FileName& name : NTFSFileObject(Owner(), entry.reference).Record().Names()) {
    if (name.header.parentReference == header.parentReference &&
        name.header.nameSpace == NameSpace::Dos) {
      return TryFindFile(name.name) ? name.name : std::u16string();
    }
  }
  return {};
}

// The given name becomes the Win32 partner of the new DOS name, which replaces any earlier one.
void NTFSDirectory::SetShortName(std::u16string_view name, std::u16string_view shortName) {
  if (TryFindFile(shortName))
    throw MakeError(FileError::Rename);
  const DirectoryEntry entry = FindEntry(name);
  if (entry.IsSystemEntry())
    throw MakeError(FileError::Rename);
  const NameSpace given = entry.key.header.nameSpace;
  const NTFSFileObject object(Owner(), entry.reference);

  bool hasWin32Name = false;
  std::optional<FileName> oldShortName;
  for (const FileName& other : object.Record().Names()) {
    const NameSpace space = other.header.nameSpace;
    if (other.header.parentReference != GetFileReference())
      continue;
    hasWin32Name |= space == NameSpace::Win32 || space == NameSpace::Win32AndDos;
    if (space == NameSpace::Dos)
      oldShortName = other;
  }
  if (given == NameSpace::Posix && hasWin32Name)
    throw MakeError(FileError::Rename);

  Transaction transaction(GetVolume().Store());
  const bool standsAlone = given == NameSpace::Dos && !hasWin32Name;
  AddName(object.Record(),
          NameHere(entry, shortName, standsAlone ? NameSpace::Win32AndDos : NameSpace::Dos));
  if (given == NameSpace::Posix || given == NameSpace::Win32AndDos) {
    const FileName longName = NameHere(entry, entry.key.name, NameSpace::Win32);
    object.Record().ReplaceName(entry.key, longName);
    UpdateIndexEntry(entry.reference, longName);
  }
  if (oldShortName) {
    object.Record().DeleteName(*oldShortName);
    RemoveIndexEntry(oldShortName->name);
  }
  transaction.Commit();
}

std::unique_ptr<BackupObject> NTFSDirectory::Backup(IteratorObject* entry, uint32_t flags) {
  if (entry == nullptr)
    return BackupDirectory(*this, flags);
  if (entry->FileType() != EntryKind::FileSymLink)
    throw MakeError(FileError::NotSupported);
  const Ref<FileObject> link = Open(*entry);
  const auto reference = Driver().CreateFileReference(link, /*write=*/false, /*shared=*/false);
  return link->Backup(flags);
}

std::unique_ptr<FileSystemDriver::RestoreObject> NTFSDirectory::Restore(uint32_t flags) {
  return CreateRestoreObject(*this, flags);
}

}  // namespace ntfs
