#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/non_copyable.h"
#include "file/filesys/ntfs/attribute.h"
#include "file/filesys/ntfs/geometry.h"
#include "file/filesys/ntfs/record_codec.h"
#include "file/filesys/ntfs/run_list.h"

namespace ntfs {

class SectorCipher;

// One attribute of a file, wherever its records lie.
struct StoredAttribute {
  std::vector<AttributeRecord> segments;  // In VCN order; a resident attribute has one.
  std::optional<RunList> runs;            // Decoded on first use.
  std::shared_ptr<SectorCipher> cipher;   // Made on the first read of encrypted content.

  AttributeRecord& First() { return segments.front(); }
};

// A record of the MFT with its protection removed.
struct FileRecord {
  uint64_t number = 0;
  Bytes image;
  bool changed = false;

  FileRecordHeader& Header() { return MutableByteView(image).At<FileRecordHeader>(); }
  uint64_t Reference() { return MakeFileRef(number, Header().sequenceNumber); }
};

// The attributes of one file, parsed from its base record and its extension records. A change is
// made in memory, where a record may overflow; Flush then rearranges the attributes until every
// record fits, and writes those that changed. After a rollback everything is read again.
class BaseFileRecord : public Common::NonCopyable {
 public:
  enum class Residence { Resident, NonResident };

  // Reads nothing until it is used.
  BaseFileRecord(Volume& volume, uint64_t number) : volume_(volume), number_(number) {}

  Volume& GetVolume() const { return volume_; }
  uint64_t Number() const { return number_; }
  uint64_t GetFileReference() { return Base().Reference(); }
  uint16_t LinkCount() { return Base().Header().linkCount; }
  bool IsDirectory() { return (Base().Header().flags & kRecordIsDirectory) != 0; }

  // FileError::Corrupted unless the record is that of a file with a name.
  void CheckIsFile();

  // Names are compared exactly.
  std::optional<Attribute> FindAttribute(AttributeType type, std::u16string_view name = {});
  std::vector<Attribute> Attributes(AttributeType type);

  // The new value is zeros of the type's minimum size. A resident one may move out as it grows.
  Attribute AddAttribute(AttributeType type, std::u16string_view name = {},
                         Residence residence = Residence::Resident);
  Attribute FindOrAddAttribute(AttributeType type, std::u16string_view name = {});

  // The $FILE_NAME values. One is picked out by its parent, namespace and name; when there is no
  // such value the volume is corrupted.
  std::vector<FileName> Names();
  void CreateLink(const FileName& name);
  void ReplaceName(const FileName& old, const FileName& replacement);
  void DeleteName(const FileName& name);

  // Deletes a name together with its Win32 or DOS partner, which it returns.
  std::optional<FileName> DeleteLink(const FileName& name);

  // Marks the record as one that holds an index over `indexedType`.
  void RegisterIndex(AttributeType indexedType);

  // Brings everything except the file's content into the buffer cache.
  void PreloadAttributes();

  // Frees the clusters and records of a file that has no name left.
  void DeleteIfUnlinked();

  // Whether `attribute`, which is resident, would have to give way rather than grow to `size`.
  bool ShouldMoveAttribute(const Attribute& attribute, uint64_t size);

  // ---- For the attribute forms. References last until the next rollback. ----

  StoredAttribute* FindStored(AttributeType type, std::u16string_view name);
  RunList& RunsOf(StoredAttribute& attribute);

  // The longest that `attribute` may become: it then fills a record alone.
  uint32_t MaxAttributeRecordSize(const AttributeRecord& attribute);

  void MarkChanged(const AttributeRecord& attribute) { records_.at(attribute.home).changed = true; }
  void AddExtensionRecord(StoredAttribute& attribute, AttributeRecord segment);
  void DropLastSegment(StoredAttribute& attribute);
  void Flush();

 protected:
  // The rules of placement, which the MFT's own record changes.
  virtual FileRecord NewExtensionRecord(const AttributeRecord& firstTenant);
  virtual bool MoveAttributeToExtension(StoredAttribute& attribute, AttributeRecord& segment);
  virtual void SplitFileRecord(FileRecord& record);

  FileRecord& AdoptExtensionRecord(FileRecord record);
  void PlaceIn(FileRecord& record, AttributeRecord& attribute);
  bool HasExtensionRecords() const { return records_.size() > 1; }

  Volume& volume_;

 private:
  using AttributeIterator = std::list<StoredAttribute>::iterator;

  FileRecord& Base();
  void EnsureLoaded();
  void LoadExtensionRecords(const std::vector<ListEntry>& entries);
  std::vector<AttributeRecord> LoadRecord(uint64_t number);
  void AdoptAttribute(AttributeRecord attribute);
  AttributeIterator PositionAfter(const AttributeRecord& attribute);
  AttributeIterator FindName(const FileName& name);

  StoredAttribute& Insert(AttributeRecord attribute);
  std::vector<AttributeRecord*> TenantsOf(const FileRecord& record);
  int64_t FreeSpace(FileRecord& record);
  bool IsMovable(const AttributeRecord& attribute) const;
  StoredAttribute& OwnerOf(const AttributeRecord& segment);
  bool SettleOneChange();
  void MakeRoom(FileRecord& record);
  void SaveAttributeList();

  const uint64_t number_;
  uint64_t generation_ = 0;  // That of the store when the records were read.
  bool loading_ = false;
  bool flushing_ = false;
  bool listChanged_ = false;
  std::map<uint64_t, FileRecord> records_;  // The base record among them.
  std::list<StoredAttribute> attributes_;   // By type and name.
};

}  // namespace ntfs
