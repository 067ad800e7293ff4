#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "file/filesys/hfsplus/attributes_file.h"
#include "file/filesys/hfsplus/extents_overflow_file.h"
#include "file/filesys/hfsplus/names.h"
#include "file/filesys/hfsplus/special_file_with_btree.h"

namespace hfsplus {

// A copy of a catalog record with its key.
struct CatalogEntry {
  uint32_t parentId = 0;
  HFSPlusString name;  // As it is stored.
  // Of a record that is neither file nor folder, only the type is filled in.
  CatalogRecord record{};
};

// The entry that a cursor of the catalog stands on.
CatalogEntry EntryAt(const BTree::Cursor& cursor);

// A hard link is a file record that stands in for an indirect node file in the private data
// directory. That file has the data, the dates and the permissions, and counts its links.
bool IsHardLink(const CatalogRecord& record);

// Throws FileError::Corrupted when an indirect node file counts no link.
uint32_t LinkCountOf(const CatalogRecord& node);

// The files and folders of the volume. Each has a record under (parent id, name) and a thread
// record under (own id, empty name) that leads to it. Every change is made whole or not at all.
class CatalogFile final : public SpecialFileWithBTree {
 public:
  // `attributes` is null on a volume without an attributes file.
  CatalogFile(Volume& volume, AllocationFile& allocation, ExtentsOverflowFile& overflow,
              AttributesFile* attributes);

  // ---- Lookups (catalog_file.cpp). What is absent throws FileError::NotFound. ----

  std::optional<CatalogEntry> TryFindByName(const HFSPlusString& name, uint32_t parentId);
  CatalogEntry FindByName(const HFSPlusString& name, uint32_t parentId);

  // A name as a caller gives it. The entry stored under exactly its units wins, then the one under
  // its decomposed form, then the one under the older table's form that other writers use where
  // that form means the same text, and only then one of these whose name, decomposed, is the
  // decomposed name in another case or with other ignorable units. Throws FileError::NotSupported
  // for a name too long to be stored.
  std::optional<CatalogEntry> TryFindByText(std::u16string_view name, uint32_t parentId);
  CatalogEntry FindByText(std::u16string_view name, uint32_t parentId);
  CatalogEntry FindByFileID(uint32_t id);

  HFSPlusString GetVolumeLabel();
  std::optional<uint32_t> PrivateDataDirectoryID();

  // The indirect node file of a hard link; any other entry is its own answer.
  CatalogEntry FollowHardLink(const CatalogEntry& entry);

  // ---- Changes (catalog_changes.cpp). The entries passed must be fresh copies. ----

  // Overwrites the record in place.
  void UpdateRecordFor(const CatalogEntry& entry);

  // Sets the object's access date to now and returns its entry.
  CatalogEntry SetAccessDate(uint32_t id);

  // These make empty objects. A name that exists throws FileError::AlreadyExists.
  CatalogEntry CreateFile(const HFSPlusString& name, uint32_t parentId);
  CatalogEntry CreateFolder(const HFSPlusString& name, uint32_t parentId);
  CatalogEntry CreateSymbolicLink(const HFSPlusString& name, uint32_t parentId);

  // The first link turns the target into an indirect node file and puts another link in its
  // place. Returns the id of what has the target's name afterwards.
  uint32_t CreateHardLink(const HFSPlusString& name, uint32_t parentId, const CatalogEntry& target);

  // Removes a file, a link or an empty folder with its blocks and extended attributes, and the
  // indirect node file with its last link.
  void Remove(const CatalogEntry& entry);

  void Move(const CatalogEntry& entry, const HFSPlusString& newName, uint32_t newParentId);

 private:
  void SaveOverflowExtents(const ExtentsDescriptorArray& extents) override;

  // Where the thread record of `id` leads; only the key of the entry is filled in.
  std::optional<CatalogEntry> TryFindThread(uint32_t id);

  // Change that also covers the volume header's counts of objects and its next id.
  void ChangeObjects(const std::function<void()>& steps);
  CatalogEntry Create(const HFSPlusString& name, uint32_t parentId, const CatalogRecord& record);

  // The steps of such a change.
  uint32_t DefineNextFreeID();
  CatalogEntry AddObject(const HFSPlusString& name, uint32_t parentId, const CatalogRecord& record);
  CatalogEntry GetParentRecord(uint32_t folderId);
  void AddPair(const CatalogEntry& entry);
  void DeletePair(const CatalogEntry& entry);
  void CountChild(const CatalogEntry& child, int32_t difference);
  void SetLinkCount(CatalogEntry node, uint32_t count);
  uint32_t MakeIndirectNodeFile(const CatalogEntry& file);
  CatalogRecord MakeHardLinkRecord(uint32_t nodeNumber);
  ExtentsDescriptorArray DeleteForks(std::span<const CatalogRecord> objects);

  ExtentsOverflowFile& overflow_;
  AttributesFile* const attributes_;

  // The running change's copy of these fields of the volume header.
  struct Counters {
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t nextCatalogID;
  };
  Counters counters_{};
};

}  // namespace hfsplus
