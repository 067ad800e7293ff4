#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "file/filesys/hfsplus/entry_kind.h"
#include "file/filesys/hfsplus/metadata.h"
#include "file/filesys/objects.h"

namespace hfsplus {

// Walks the children of a folder in key order. It follows changes of the catalog by seeking its
// key again; if its own entry has gone, it answers as it did before, also when a name that differs
// from its own only in case has come. A hard link answers for its indirect node file, except for
// its name, kind and id.
class HFSPlusIteratorObject final : public FileSystemDriver::IteratorObject {
 public:
  // Stands on the first entry that is not hidden; null when there is none.
  static std::unique_ptr<HFSPlusIteratorObject> First(HFSPlusMetadata& metadata,
                                                      FileSystemDriver::DirectoryObject& directory,
                                                      uint32_t folderId);

  // Stands on the entry, hidden or not.
  HFSPlusIteratorObject(HFSPlusMetadata& metadata, FileSystemDriver::DirectoryObject& directory,
                        CatalogEntry entry);

  bool Next() override;
  std::unique_ptr<the_identifier> GetIdentifier() override;
  std::u16string FileName() override;
  uint64_t Size() override;
  uint64_t SizeOnDisk() override;
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t StatusChangeTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  bool IsHidden() override;
  uint64_t InodeId() override;
  uint64_t StartSector() override;
  uint32_t UnixPermissions() override;
  Bytes GetRawSecurity() override;
  uint32_t HardLinkCount() override;
  uint32_t OwnerID() override;
  uint32_t GroupID() override;
  uint32_t DeviceMajor() override;
  uint32_t DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;

  // The entry as the catalog holds it now, or as it was if it has gone.
  const CatalogEntry& Entry();

 private:
  void FollowChanges();
  bool Step();
  const CatalogRecord& Record();
  DeviceNumbers Device();

  HFSPlusMetadata& metadata_;
  const Pin<FileSystemDriver::DirectoryObject> directory_;
  CatalogEntry entry_;
  bool atEnd_ = false;

  // What is known of the catalog as it was in this generation.
  uint64_t generation_;
  std::optional<BTree::Cursor> cursor_;
  std::optional<CatalogRecord> linkedRecord_;
  std::optional<uint32_t> childrenLeft_;  // By the folder's valence.
};

}  // namespace hfsplus
