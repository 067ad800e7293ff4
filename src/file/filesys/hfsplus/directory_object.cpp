/*
 * Answers requests made by name within one catalog folder. Changes go through BeginChange or
 * ChangeRecord, which set the folder's access date before the name is looked up; the record found
 * is then tested, and only after that does the catalog change anything. Files are opened through
 * opened_, which the driver's directory objects share, so deleting and moving can ask it whether
 * an entry or its content is in use.
 */
#include "file/filesys/hfsplus/directory_object.h"

#include <algorithm>
#include <string>

#include "common/byte_view.h"
#include "common/text.h"
#include "file/filesys/hfsplus/backup.h"
#include "file/filesys/hfsplus/entry_kind.h"
#include "file/filesys/hfsplus/hfs_time.h"
#include "file/filesys/hfsplus/iterator_object.h"

namespace hfsplus {
namespace {

// Rename and CreateHardLink pass the other folder through here too. Without this, a root given as
// 0 would differ from a folderId_ of kRootFolderId, and a rename within the root would look like a
// move.
uint32_t FolderIdOf(const FileSystemDriver::DirectoryObject& directory) {
  return directory.Id() == 0 ? kRootFolderId : static_cast<uint32_t>(directory.Id());
}

// Judges by the stored name, since a lookup finds it under other spellings too.
bool IsJournalFile(const CatalogEntry& entry) {
  return IsJournalFileName(entry.name.ConvertTo(), entry.parentId);
}

// In a hard link `special` names the indirect node file, so equal values mean the same content. In
// other records the field means something else, such as device numbers, hence both IsHardLink
// tests.
bool AreLinksToOneFile(const CatalogRecord& a, const CatalogRecord& b) {
  return IsHardLink(a) && IsHardLink(b) && a.bsd.special == b.bsd.special;
}

// A mode without type bits keeps the type the record has: 0644 set on a kModeRegular record stores
// kModeRegular | 0644. A mode that has type bits replaces the type as well.
void SetMode(CatalogRecord& record, uint16_t mode) {
  const bool hasType = (mode & kModeTypeMask) != 0;
  record.bsd.fileMode = hasType ? mode : static_cast<uint16_t>(mode | record.ModeType());
}

}  // namespace

HFSPlusDirectoryObject::HFSPlusDirectoryObject(FileSystemDriver& driver, uint64_t id,
                                               HFSPlusMetadata& metadata, OpenedFiles& opened)
    : DirectoryObject(driver, id),
      metadata_(metadata),
      catalog_(metadata.catalog),
      opened_(opened),
      folderId_(FolderIdOf(*this)) {
  if (!catalog_.FindByFileID(folderId_).record.IsFolder()) {
    throw MakeError(FileError::Open);
  }
}

CatalogEntry HFSPlusDirectoryObject::Find(std::u16string_view name) {
  return catalog_.FindByText(name, folderId_);
}

std::optional<CatalogEntry> HFSPlusDirectoryObject::TryFind(std::u16string_view name) {
  return catalog_.TryFindByText(name, folderId_);
}

std::unique_ptr<FileSystemDriver::IteratorObject> HFSPlusDirectoryObject::GetIterator(
    const file_identifier& identifier) {
  return GetIterator(identifier.Name());
}

std::unique_ptr<FileSystemDriver::IteratorObject> HFSPlusDirectoryObject::GetIterator(
    std::u16string_view name) {
  const CatalogEntry entry = Find(name);
  // An empty name, or one that sorts like it, finds the folder's own thread record.
  if (!entry.record.IsFile() && !entry.record.IsFolder()) {
    // The name tested is the one found, not the one asked for. A thread record's key has an empty
    // name, so a record of that kind under any other name is damage.
    throw MakeError(entry.name.Length() == 0 ? FileError::NotFound : FileError::Corrupted);
  }
  return std::make_unique<HFSPlusIteratorObject>(metadata_, *this, entry);
}

std::unique_ptr<FileSystemDriver::IteratorObject> HFSPlusDirectoryObject::GetIterator() {
  return HFSPlusIteratorObject::First(metadata_, *this, folderId_);
}

uint64_t HFSPlusDirectoryObject::FindSubdir(std::u16string_view name) {
  const CatalogRecord record = Find(name).record;
  if (!record.IsFolder()) {
    throw MakeError(FileError::Open);
  }
  // Listing a folder whose id leads elsewhere could go round in circles.
  if (record.id <= kRootFolderId || catalog_.FindByFileID(record.id).parentId != folderId_) {
    // If folder 16 lists a subfolder whose record again carries id 16, the catalog finds 16 under
    // its real parent, not under 16, and the descent ends here.
    throw MakeError(FileError::Corrupted);
  }
  return record.id;
}

Ref<FileSystemDriver::FileObject> HFSPlusDirectoryObject::Open(const file_identifier& identifier) {
  return Open(identifier.Name());
}

// The listed entry itself: its name may find another entry that means the same text.
Ref<FileSystemDriver::FileObject> HFSPlusDirectoryObject::Open(IteratorObject& entry) {
  // An iterator of another class, or one that lists another folder, gives only its file name,
  // which is then looked up in this folder.
  auto* listing = dynamic_cast<HFSPlusIteratorObject*>(&entry);
  if (listing == nullptr || listing->Entry().parentId != folderId_) {
    return Open(entry.FileName());
  }
  const HFSPlusString& name = listing->Entry().name;
  // The listing may be out of date, so the record is read again. The lookup can match a name that
  // differs only in case, so the names are compared too: an entry listed as "Readme" and since
  // renamed "README" counts as gone.
  const std::optional<CatalogEntry> current = catalog_.TryFindByName(name, folderId_);
  if (!current || current->name != name) {
    throw MakeError(FileError::NotFound);
  }
  if (!current->record.IsFile()) {
    throw MakeError(FileError::Open);
  }
  return opened_.OpenFileForRecord(*current);
}

Ref<FileSystemDriver::FileObject> HFSPlusDirectoryObject::Open(std::u16string_view name) {
  const CatalogEntry entry = Find(name);
  if (!entry.record.IsFile()) {
    throw MakeError(FileError::Open);
  }
  return opened_.OpenFileForRecord(entry);
}

std::unique_ptr<FileSystemDriver::BackupObject> HFSPlusDirectoryObject::Backup(
    IteratorObject* entry, uint32_t flags) {
  // Without an entry, the folder itself is what gets backed up.
  const uint32_t id = entry != nullptr ? static_cast<uint32_t>(entry->InodeId()) : folderId_;
  return CreateBackupObject(metadata_, id, flags);
}

void HFSPlusDirectoryObject::BeginChange(std::initializer_list<std::u16string_view> names,
                                         FileError refusal) {
  // On a read-only volume the names are not judged, so the caller gets ReadOnly from the next step
  // and not `refusal`.
  if (!metadata_.volume.IsReadOnly() && std::ranges::any_of(names, IsDotOrDotDot)) {
    throw MakeError(refusal);
  }
  catalog_.SetAccessDate(folderId_);
}

// Callers know the codes that an existing name gets here and in CreateDir and CreateHardLink.
Ref<FileSystemDriver::FileObject> HFSPlusDirectoryObject::Create(std::u16string_view name) {
  BeginChange({name}, FileError::Create);
  const std::optional<CatalogEntry> existing = TryFind(name);
  if (!existing) {
    return opened_.OpenFileForRecord(
        catalog_.CreateFile(HFSPlusString::ConvertFrom(name), folderId_));
  }
  // An existing file is opened, not replaced. For a hard link the content may be open through
  // another link under another id, so the indirect node file is asked about as well.
  if (!existing->record.IsFile() ||
      (IsHardLink(existing->record) &&
       opened_.IsContentOpen(catalog_.FollowHardLink(*existing).record.id))) {
    throw MakeError(FileError::Remove);
  }
  return opened_.OpenFileForRecord(*existing);
}

void HFSPlusDirectoryObject::CreateDir(std::u16string_view name) {
  BeginChange({name}, FileError::Create);
  if (const std::optional<CatalogEntry> existing = TryFind(name)) {
    throw MakeError(existing->record.IsFolder() ? FileError::Create : FileError::AlreadyExists);
  }
  catalog_.CreateFolder(HFSPlusString::ConvertFrom(name), folderId_);
}

void HFSPlusDirectoryObject::CreateHardLink(std::u16string_view linkName,
                                            DirectoryObject& existingParent,
                                            std::u16string_view existingName) {
  BeginChange({linkName, existingName}, FileError::Create);
  if (TryFind(linkName)) {
    throw MakeError(FileError::Remove);
  }
  const CatalogEntry target = catalog_.FindByText(existingName, FolderIdOf(existingParent));
  // KindOf gives File for any record that is no folder and has no mode type, so IsFile must be
  // tested as well. A file of unknown type has no kind and is refused, as devices, FIFOs and
  // sockets are.
  const std::optional<EntryKind> kind = KindOf(target.record);
  if (!target.record.IsFile() || (kind != EntryKind::File && kind != EntryKind::FileSymLink) ||
      IsJournalFile(target)) {
    throw MakeError(FileError::Create);
  }
  const uint32_t linkId =
      catalog_.CreateHardLink(HFSPlusString::ConvertFrom(linkName), folderId_, target);
  // Comes last, so that opened_ still goes by the old id if the catalog throws.
  opened_.SwitchToLink(target.record.id, linkId);
}

void HFSPlusDirectoryObject::CreateSymLink(std::u16string_view name, std::u16string_view target) {
  // The extra conditions leave the other refusals their own codes: an empty target with the name
  // "." still ends in Create, not NotSupported.
  if (target.empty() && !metadata_.volume.IsReadOnly() && !IsDotOrDotDot(name)) {
    throw MakeError(FileError::NotSupported);
  }
  BeginChange({name}, FileError::Create);
  // The catalog's own check sees only the stored form, not a composed name of another writer.
  if (TryFind(name)) {
    throw MakeError(FileError::AlreadyExists);
  }
  const std::string text = Utf16ToUtf8(target);
  const CatalogEntry link =
      catalog_.CreateSymbolicLink(HFSPlusString::ConvertFrom(name), folderId_);
  // The entry must exist before its content can be written, so a failed write has to take the
  // entry back. It is looked up again because `link` holds the record only as it was at creation.
  // Should Remove throw too, its error replaces the first.
  try {
    FileContent content(metadata_, link.record);
    content.Write(ElementBytes(text), 0);
    content.Flush();
  } catch (const Common::Error&) {
    // A link without a target would read as damage.
    catalog_.Remove(catalog_.FindByName(link.name, folderId_));
    throw;
  }
}

// An open entry cannot go, but open content can lose one of several links. With a link count of 2
// the node file outlives this link, so the answer is true even while another link is open; with a
// count of 1 it is true only if the content is closed.
bool HFSPlusDirectoryObject::CanDelete(const CatalogEntry& file) {
  if (IsJournalFile(file) || opened_.IsEntryOpen(file.record.id)) {
    return false;
  }
  if (!IsHardLink(file.record)) {
    return true;
  }
  try {
    const CatalogRecord node = catalog_.FollowHardLink(file).record;
    return LinkCountOf(node) > 1 || !opened_.IsContentOpen(node.id);
  } catch (const Common::Error& error) {
    // The name itself was found; what is missing is the node file it points to. NotFound would
    // tell the caller that there is no such name.
    throw error.Is(FileError::NotFound) ? MakeError(FileError::Corrupted) : error;
  }
}

void HFSPlusDirectoryObject::Remove(std::u16string_view name) {
  BeginChange({name}, FileError::Remove);
  const CatalogEntry entry = Find(name);
  if (!entry.record.IsFile() || !CanDelete(entry)) {
    throw MakeError(FileError::Remove);
  }
  catalog_.Remove(entry);
}

void HFSPlusDirectoryObject::RemoveDir(std::u16string_view name) {
  BeginChange({name}, FileError::Remove);
  const CatalogEntry entry = Find(name);
  if (!entry.record.IsFolder() || entry.record.id == kRootFolderId) {
    throw MakeError(FileError::Remove);
  }
  catalog_.Remove(entry);
}

void HFSPlusDirectoryObject::Rename(std::u16string_view oldName, DirectoryObject& newParent,
                                    std::u16string_view newName) {
  BeginChange({oldName, newName}, FileError::Rename);
  const CatalogEntry entry = Find(oldName);
  const CatalogRecord& record = entry.record;
  if ((!record.IsFile() && !record.IsFolder()) || IsJournalFile(entry)) {
    throw MakeError(FileError::Rename);
  }
  const uint32_t newParentId = FolderIdOf(newParent);
  const HFSPlusString name = HFSPlusString::ConvertFrom(newName);
  std::optional<CatalogEntry> existing = catalog_.TryFindByText(newName, newParentId);
  if (!existing || existing->record.id == record.id) {
    // The form in which the new name would be stored may be another entry's name.
    if (auto other = catalog_.TryFindByName(name, newParentId);
        other && other->record.id != record.id) {
      // The new name, taken exactly as given, may be how this entry is already stored, while its
      // converted form belongs to a neighbour. That is a rename to itself and succeeds without a
      // change.
      const bool isOwnName =
          newParentId == folderId_ &&
          HFSPlusString::ConvertFrom(newName, HFSPlusString::Form::AsGiven) == entry.name;
      if (isOwnName) {
        return;
      }
      existing = std::move(other);
    }
  }
  // When only the case changes, the new name finds the entry itself.
  const bool nameIsTaken = existing && existing->record.id != record.id;
  // Two links to one file already give the same content under both names, so both are left in
  // place and the call succeeds.
  if (nameIsTaken && AreLinksToOneFile(record, existing->record)) {
    return;
  }
  // A folder with entries or an open file may get a new name in its own folder but not a new
  // parent. This is tested before the name clash, so a move that fails on both counts reports
  // Rename.
  const bool mustStay = record.IsFolder() ? record.valence != 0 : opened_.IsEntryOpen(record.id);
  if (mustStay && newParentId != folderId_) {
    throw MakeError(FileError::Rename);
  }
  if (nameIsTaken) {
    throw MakeError(FileError::AlreadyExists);
  }
  catalog_.Move(entry, name, newParentId);
}

// Changes the record that the name stands for: a hard link's is that of its indirect node file.
void HFSPlusDirectoryObject::ChangeRecord(std::u16string_view name,
                                          const std::function<void(CatalogRecord&)>& change) {
  catalog_.SetAccessDate(folderId_);
  const CatalogEntry named = Find(name);
  if (!named.record.IsFile() && !named.record.IsFolder()) {
    throw MakeError(FileError::NotFound);
  }
  CatalogEntry entry = catalog_.FollowHardLink(named);
  CatalogRecord& record = entry.record;
  // In an indirect node file `special` holds the link count. SetRawSecurity replaces the whole
  // BsdInfo, which would overwrite that count, so it is put back after the change.
  const be32 linkCount = record.bsd.special;
  // The dates are set before `change` runs, so that times given to SetTime are not overwritten by
  // the current time.
  record.attributeModDate = CurrentHFSTime();
  // Asks with the id of the named entry, which for a hard link is not the id of the record being
  // changed.
  if (opened_.IsEntryOpen(named.record.id)) {
    record.accessDate = record.attributeModDate;
  }
  change(record);
  if (IsHardLink(named.record)) {
    record.bsd.special = linkCount;
  }
  // Until here only a local copy has changed, so an exception from `change` leaves the stored
  // record as it was.
  catalog_.UpdateRecordFor(entry);
}

void HFSPlusDirectoryObject::SetRawSecurity(std::u16string_view name, ConstByteSpan descriptor) {
  // The descriptor is a raw BsdInfo and must have exactly its size. On a read-only volume the test
  // is skipped so that ChangeRecord reports the refusal.
  if (descriptor.size() != sizeof(BsdInfo) && !metadata_.volume.IsReadOnly()) {
    throw MakeError(FileError::Corrupted);
  }
  ChangeRecord(name, [&](CatalogRecord& record) {
    auto given = ByteView(descriptor).Read<BsdInfo>();
    // The mode is merged first, because copying `given` over the record would lose the type that
    // SetMode may need to keep.
    SetMode(record, given.fileMode);
    given.fileMode = record.bsd.fileMode;
    record.bsd = given;
  });
}

void HFSPlusDirectoryObject::SetDOSAttributes(std::u16string_view, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

void HFSPlusDirectoryObject::SetUnixPermissions(std::u16string_view name, uint32_t mode) {
  ChangeRecord(name, [&](CatalogRecord& record) { SetMode(record, static_cast<uint16_t>(mode)); });
}

void HFSPlusDirectoryObject::SetUnixOwner(std::u16string_view name, uint32_t ownerId,
                                          uint32_t groupId) {
  ChangeRecord(name, [&](CatalogRecord& record) {
    record.bsd.ownerId = ownerId;
    record.bsd.groupId = groupId;
  });
}

void HFSPlusDirectoryObject::SetTime(std::u16string_view name, const EntryTimes& times) {
  ChangeRecord(name, [&](CatalogRecord& record) { SetTimes(record, times); });
}

}  // namespace hfsplus
