// Creating, linking, moving and removing the objects of the catalog.
#include <vector>

#include "common/file_error.h"
#include "file/filesys/hfsplus/catalog_file.h"
#include "file/filesys/hfsplus/hfs_time.h"

namespace hfsplus {
namespace {

// The owner and the group that other systems show as whoever has mounted the volume.
constexpr uint32_t kUnknownOwner = 99;

constexpr uint16_t kFilePermissions = 0644;
constexpr uint16_t kFolderPermissions = 0755;

// The type bits of the mode choose between a folder record and a file record, so a symbolic link
// becomes a file record. The id stays 0 here; AddObject fills it in.
CatalogRecord MakeRecord(uint16_t mode, uint32_t date = CurrentHFSTime(),
                         uint32_t owner = kUnknownOwner) {
  const bool isFolder = (mode & kModeTypeMask) == kModeFolder;
  CatalogRecord record{};
  record.recordType = isFolder ? kFolderRecord : kFileRecord;
  record.flags = isFolder ? 0 : kFileHasThread;
  record.createDate = date;
  record.contentModDate = date;
  record.attributeModDate = date;
  record.accessDate = date;
  record.bsd.ownerId = owner;
  record.bsd.groupId = owner;
  record.bsd.fileMode = mode;
  return record;
}

// A folder's record is the first kFolderRecordSize bytes of the struct, a file's is the whole of
// it. The result points into `record`, which must outlive it.
ConstByteSpan StoredForm(const CatalogRecord& record) {
  return AsBytes(record).first(record.IsFolder() ? kFolderRecordSize : sizeof(CatalogRecord));
}

}  // namespace

// CountChild and SetLinkCount call this from inside ChangeObjects, so one Change may lie within
// another of the same tree.
void CatalogFile::UpdateRecordFor(const CatalogEntry& entry) {
  Change(
      [&] { UpdateRecord(MakeCatalogKey(entry.parentId, entry.name), StoredForm(entry.record)); });
}

// The entry is read afresh through its thread, so the fields other than the date keep their stored
// values. When the date is already current, no record is written, though BeginChange has been
// called.
CatalogEntry CatalogFile::SetAccessDate(uint32_t id) {
  volume_.BeginChange();
  CatalogEntry entry = FindByFileID(id);
  if (const uint32_t now = CurrentHFSTime(); entry.record.accessDate != now) {
    entry.record.accessDate = now;
    UpdateRecordFor(entry);
  }
  return entry;
}

// The steps count in counters_, and the header takes over the results once Change has returned.
// When a step throws, the assignments below are skipped and the header keeps its counts. Calls
// must not nest: an inner one would reload counters_ from the header and lose what the outer steps
// had counted.
void CatalogFile::ChangeObjects(const std::function<void()>& steps) {
  VolumeHeader& header = volume_.Header();
  Change([&] {
    counters_ = {header.fileCount, header.folderCount, header.nextCatalogID};
    steps();
  });
  header.fileCount = counters_.fileCount;
  header.folderCount = counters_.folderCount;
  header.nextCatalogID = counters_.nextCatalogID;
}

// Without kVolumeReusesIds the next id is taken without a search. With it, ids that still have a
// thread are skipped: if 20 is next and 20 and 21 have threads, the result is 22 and the counter
// becomes 23. UINT32_MAX is never handed out, since it marks the range as used up.
uint32_t CatalogFile::DefineNextFreeID() {
  uint32_t id = counters_.nextCatalogID;
  if (id < kFirstUserId) {
    throw MakeError(FileError::Corrupted);
  }
  if ((volume_.Header().attributes & kVolumeReusesIds) != 0) {
    id = id == UINT32_MAX ? kFirstUserId : id;
    while (id != UINT32_MAX && TryFindThread(id)) {
      ++id;
    }
  }
  // The header is set directly because the exception keeps ChangeObjects from copying counters_
  // back.
  if (id == UINT32_MAX) {
    // Where ids are reused, the next search starts over.
    volume_.Header().nextCatalogID = id;
    throw MakeError(FileError::DiskFull);
  }
  counters_.nextCatalogID = id + 1;
  return id;
}

CatalogEntry CatalogFile::GetParentRecord(uint32_t folderId) {
  CatalogEntry parent = FindByFileID(folderId);
  if (!parent.record.IsFolder()) {
    throw MakeError(FileError::Create);
  }
  return parent;
}

// The record's id must be set by now, as it is the key of the thread. CountChild throws when the
// parent is absent or is a file, and the surrounding Change then undoes both additions.
void CatalogFile::AddPair(const CatalogEntry& entry) {
  ThreadRecord thread{};
  thread.recordType = entry.record.IsFolder() ? kFolderThreadRecord : kFileThreadRecord;
  thread.parentId = entry.parentId;
  AddRecord(MakeCatalogKey(entry.parentId, entry.name), StoredForm(entry.record));
  AddRecord(MakeCatalogKey(entry.record.id), JoinWithName(thread, entry.name));
  CountChild(entry, +1);
}

void CatalogFile::DeletePair(const CatalogEntry& entry) {
  DeleteRecord(MakeCatalogKey(entry.record.id));
  DeleteRecord(MakeCatalogKey(entry.parentId, entry.name));
  CountChild(entry, -1);
}

// The parent is read anew because an earlier step of the same change may have altered its valence.
// A difference of -1 becomes UINT32_MAX when added to the unsigned counter, which wraps round to
// one less.
void CatalogFile::CountChild(const CatalogEntry& child, int32_t difference) {
  CatalogEntry parent = GetParentRecord(child.parentId);
  parent.record.valence += difference;
  parent.record.contentModDate = CurrentHFSTime();
  parent.record.attributeModDate = parent.record.contentModDate;
  UpdateRecordFor(parent);
  (child.record.IsFolder() ? counters_.folderCount : counters_.fileCount) += difference;
}

// The name is looked up as a catalog key, so where the catalog ignores case, a name that differs
// in case alone counts as taken.
CatalogEntry CatalogFile::AddObject(const HFSPlusString& name, uint32_t parentId,
                                    const CatalogRecord& record) {
  if (TryFindByName(name, parentId)) {
    throw MakeError(FileError::AlreadyExists);
  }
  CatalogEntry entry{parentId, name, record};
  entry.record.id = DefineNextFreeID();
  entry.record.textEncoding = GetParentRecord(parentId).record.textEncoding;
  AddPair(entry);
  return entry;
}

CatalogEntry CatalogFile::Create(const HFSPlusString& name, uint32_t parentId,
                                 const CatalogRecord& record) {
  CatalogEntry entry;
  ChangeObjects([&] { entry = AddObject(name, parentId, record); });
  return entry;
}

CatalogEntry CatalogFile::CreateFile(const HFSPlusString& name, uint32_t parentId) {
  CatalogRecord record = MakeRecord(kModeRegular | kFilePermissions);
  record.finderInfo.fileCreator = kHfsPlusCreator;
  return Create(name, parentId, record);
}

CatalogEntry CatalogFile::CreateFolder(const HFSPlusString& name, uint32_t parentId) {
  return Create(name, parentId, MakeRecord(kModeFolder | kFolderPermissions));
}

CatalogEntry CatalogFile::CreateSymbolicLink(const HFSPlusString& name, uint32_t parentId) {
  CatalogRecord record = MakeRecord(kModeSymbolicLink | kFilePermissions);
  record.finderInfo.fileType = kSymbolicLinkType;
  record.finderInfo.fileCreator = kSymbolicLinkCreator;
  return Create(name, parentId, record);
}

CatalogRecord CatalogFile::MakeHardLinkRecord(uint32_t nodeNumber) {
  // Other systems know a link by this date, too.
  const uint32_t date = FindByFileID(kRootFolderId).record.createDate;
  CatalogRecord record = MakeRecord(kModeRegular, date, /*owner=*/0);
  record.finderInfo.fileType = kHardLinkType;
  record.finderInfo.fileCreator = kHfsPlusCreator;
  record.finderInfo.finderFlags = kFinderHasBeenInited;
  // In a link this field holds the number in the node file's name; in the node file itself it
  // holds the count of links.
  record.bsd.special = nodeNumber;
  return record;
}

void CatalogFile::SetLinkCount(CatalogEntry node, uint32_t count) {
  node.record.bsd.special = count;
  node.record.attributeModDate = CurrentHFSTime();
  UpdateRecordFor(node);
}

// Moves the file to the private data directory, with one link counted. Returns its number.
uint32_t CatalogFile::MakeIndirectNodeFile(const CatalogEntry& file) {
  std::optional<uint32_t> directory = PrivateDataDirectoryID();
  if (!directory) {
    // AddObject is used instead of CreateFolder because this already runs inside ChangeObjects,
    // whose counters a second call would reset.
    const CatalogRecord folder = MakeRecord(kModeFolder | kFolderPermissions);
    directory = AddObject(MakePrivateDirectoryName(), kRootFolderId, folder).record.id;
  }
  // The number is the file's id, unless a writer that draws numbers at random has taken that.
  uint32_t number = file.record.id;
  while (TryFindByName(MakeIndirectNodeName(number), *directory)) {
    ++number;
  }
  // The id goes along unchanged, so extents and attributes stored under it still belong to the
  // file. With id 30 and the name for 30 taken, the number becomes 31 while the id stays 30.
  CatalogEntry node{*directory, MakeIndirectNodeName(number), file.record};
  node.record.bsd.special = 1;
  // Both pairs have their thread under the same id, so the old pair must go before the new one is
  // added.
  DeletePair(file);
  AddPair(node);
  return number;
}

// Suppose the target is a plain file with id 30, the private directory exists and the next id is
// 50. The file moves there with id 30 and a count of 1, link 50 takes over its name, link 51 gets
// the new name, and the count becomes 2. The result is 50. A target that is already a link keeps
// its record, and its own id is returned.
uint32_t CatalogFile::CreateHardLink(const HFSPlusString& name, uint32_t parentId,
                                     const CatalogEntry& target) {
  if (target.parentId == PrivateDataDirectoryID()) {
    throw MakeError(FileError::Create);
  }
  CatalogEntry link;
  ChangeObjects([&] {
    link = target;
    if (!IsHardLink(target.record)) {
      const uint32_t number = MakeIndirectNodeFile(target);
      link = AddObject(target.name, target.parentId, MakeHardLinkRecord(number));
    }
    AddObject(name, parentId, MakeHardLinkRecord(link.record.bsd.special));
    // The node is looked up again so that the count is raised on its current record.
    const CatalogEntry node = FollowHardLink(link);
    SetLinkCount(node, LinkCountOf(node.record) + 1);
  });
  return link.record.id;
}

void CatalogFile::Remove(const CatalogEntry& entry) {
  const std::optional<uint32_t> privateDirectory = PrivateDataDirectoryID();
  // An empty optional equals no id, so without a private directory these comparisons are false.
  if (entry.parentId == privateDirectory || entry.record.id.Value() == privateDirectory ||
      (entry.record.IsFolder() && entry.record.valence != 0)) {
    throw MakeError(FileError::Remove);
  }
  ExtentsDescriptorArray blocks;
  ChangeObjects([&] {
    std::vector<CatalogRecord> removed = {entry.record};
    if (IsHardLink(entry.record)) {
      const CatalogEntry node = FollowHardLink(entry);
      // With a count of 3, the node file stays and counts 2. With a count of 1, it goes too, and
      // its record joins `removed` so that its blocks are released.
      if (LinkCountOf(node.record) > 1) {
        SetLinkCount(node, LinkCountOf(node.record) - 1);
      } else {
        DeletePair(node);
        removed.push_back(node.record);
      }
    }
    DeletePair(entry);
    blocks = DeleteForks(removed);
  });
  // Blocks are freed after the records are gone. Were they freed first, a failed change would
  // leave a file whose blocks could be given to another.
  allocation_.Free(blocks);
}

// Deletes the objects' attributes and overflow extents, and returns every block that they owned.
// Each tree's change lies inside that of the one before, so that all of them succeed or none.
ExtentsDescriptorArray CatalogFile::DeleteForks(std::span<const CatalogRecord> objects) {
  ExtentsDescriptorArray blocks;
  const auto deleteExtents = [&] {
    // The extents must be gathered before StoreExtents empties the overflow lists, which hold
    // those that do not fit in the record.
    for (const CatalogRecord& object : objects) {
      blocks.Add(overflow_.ExtentsForFile(object.id, ForkType::Data, object.dataFork));
      blocks.Add(overflow_.ExtentsForFile(object.id, ForkType::Resource, object.resourceFork));
    }
    allocation_.CheckCanFree(blocks);
    overflow_.Change([&] {
      for (const CatalogRecord& object : objects) {
        overflow_.StoreExtents(object.id, ForkType::Data, {});
        overflow_.StoreExtents(object.id, ForkType::Resource, {});
      }
    });
  };
  if (attributes_ == nullptr) {
    deleteExtents();
    return blocks;
  }
  attributes_->Change([&] {
    // The list starts empty in each run of these steps, so a repeated run would not list a block
    // twice.
    blocks = {};
    for (const CatalogRecord& object : objects) {
      blocks.Add(attributes_->DeleteAllNamedForksForFileId(object.id));
    }
    deleteExtents();
  });
  return blocks;
}

void CatalogFile::Move(const CatalogEntry& entry, const HFSPlusString& newName,
                       uint32_t newParentId) {
  const std::optional<uint32_t> privateDirectory = PrivateDataDirectoryID();
  const uint32_t id = entry.record.id;
  if (entry.parentId == privateDirectory || newParentId == privateDirectory ||
      id == privateDirectory || id == newParentId) {
    throw MakeError(FileError::Rename);
  }
  if (newParentId == entry.parentId && newName == entry.name) {
    return;
  }
  // The old pair goes first: the thread key is the same, and a rename that changes case alone can
  // have the same name key, too. The header's totals end unchanged, while the valence drops by one
  // in the old parent and rises by one in the new.
  ChangeObjects([&] {
    DeletePair(entry);
    AddPair({newParentId, newName, entry.record});
  });
}

}  // namespace hfsplus
