// One record of the MFT in memory, and reading records in bulk.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "resizer/ntfs/attribute.h"
#include "resizer/ntfs/volume.h"

namespace resizer::ntfs {

// One entry of an attribute list, viewed in place.
struct ListEntry {
  AttributeListEntry* header;
  std::u16string name;

  bool NamesTheList() const { return header->type == AttributeType::AttributeList && name.empty(); }
};

// Whether a stored image, loaded or not, claims to be a record in use.
bool IsRecordInUse(ConstByteSpan image);

// Skips 0, which no record in use may have.
constexpr uint16_t NextSequenceNumber(uint16_t number) {
  return number == UINT16_MAX ? 1 : static_cast<uint16_t>(number + 1);
}

// A loaded record has been checked, so its attributes can be walked without further checks. Using
// one that is not loaded is an internal error.
class FileRecord {
 public:
  // Stays valid while the current attribute is resized.
  class Iterator {
   public:
    Iterator(const FileRecord& record, size_t offset) : record_(&record), offset_(offset) {}
    Attribute operator*() const { return record_->AttributeAt(offset_); }
    Iterator& operator++() {
      offset_ += record_->View().At<AttributeHeader>(offset_).length;
      return *this;
    }
    bool operator==(std::default_sentinel_t) const {
      return record_->View().At<StoredAttributeType>(offset_) == AttributeType::End;
    }

   private:
    const FileRecord* record_;
    size_t offset_;
  };

  // An expandable record may grow beyond its stored size, but cannot be saved while it does.
  explicit FileRecord(const Volume& volume, bool expandable = false);

  // From the stored `image`, or from the disk without one. Does nothing when that number is loaded
  // already, even if it was changed since. A record that is not in use is a CorruptMFTBitmap.
  void Load(uint64_t number, ConstByteSpan image = {});
  // Load, for a record that must still be the one that `reference` was made for.
  void LoadReference(uint64_t reference, ConstByteSpan image = {});
  // Starts a record in use without attributes, with the header of `model` if there is one.
  void Create(uint64_t number, const FileRecord* model = nullptr);
  // Writes the stored form to the disk, or to `image`.
  void Save(ByteSpan image = {});
  Bytes SaveImage();

  const Volume& GetVolume() const { return volume_; }
  bool Holds(uint64_t number) const { return loaded_ && number_ == number; }
  bool Holds(const Attribute& attribute) const;
  uint64_t Number() const { return number_; }
  uint64_t Reference() const { return MakeFileRef(number_, Header().sequenceNumber); }
  void CheckFileRef(uint64_t reference) const;

  MutableByteView View() const {
    if (!loaded_)
      NotInitialized();
    return {bytes_, ThrowCorruptFileRecord};
  }
  FileRecordHeader& Header() const { return View().At<FileRecordHeader>(); }
  bool IsDirectory() const { return (Header().flags & kRecordIsDirectory) != 0; }
  bool IsBaseRecord() const { return Header().baseReference == 0; }
  uint64_t BaseReference() const {
    return IsBaseRecord() ? Reference() : Header().baseReference.Value();
  }
  uint64_t BaseNumber() const { return RecordNumberOf(BaseReference()); }
  // Takes the record out of use and makes every reference to it stale.
  void MarkDeleted();

  Iterator begin() const { return {*this, Header().firstAttributeOffset}; }
  std::default_sentinel_t end() const { return {}; }
  std::optional<Attribute> FindAttr(AttributeType type, std::u16string_view name = {},
                                    uint64_t vcn = 0) const;
  std::optional<Attribute> FindAttr(const ListEntry& entry) const;

  // These three move the attributes behind. Without room they throw FullCopyingRequired.
  Attribute ResizeAttribute(const Attribute& attribute, size_t newLength);
  void RemoveAttribute(const Attribute& attribute);
  // Gives the copy the record's next attribute id.
  Attribute AppendAttribute(ConstByteSpan attribute);

 private:
  [[noreturn]] static void NotInitialized();

  Attribute AttributeAt(size_t offset) const;
  size_t OffsetOf(const Attribute& attribute) const;
  ByteSpan StoredPart() const { return bytes_.first(volume_.RecordBytes()); }
  void CheckAttributes() const;
  void Splice(size_t offset, size_t oldLength, size_t newLength);

  const Volume& volume_;
  const bool expandable_;
  AlignedBuffer buffer_;
  ByteSpan bytes_;
  uint64_t number_ = 0;
  bool loaded_ = false;
};

// The base record's number, once it is known to be in use. Else InvalidFileReference.
uint64_t CheckBaseNumber(const FileRecord& record, const Bitmap& mftBitmap);

// The value of a $FILE_NAME attribute whose parent is a record of the volume.
FileName CheckFileNameAttribute(const Volume& volume, const Attribute& attribute);

// Marks the clusters of a non-resident piece with ClaimRun and answers its counts. Runs that do not
// add up to its VCN range are a defect.
CountingRunlist ClaimClusters(const Attribute& attribute, Bitmap& claimed, ErrorCallback onDefect);

// Whether a resize may have to change the record: it has clusters, an attribute list, an index or
// the sizes of a regenerated stream.
bool RecordNeedsUpdate(const FileRecord& record);

// A window of stored record images for walking the MFT upward in large requests.
class RecordBatch {
 public:
  explicit RecordBatch(const Volume& volume, uint64_t maximumBytes = kReadBatchBytes);

  // Unless the window holds the record, moves it to begin there. It then ends at or before `end`.
  ConstByteSpan Fetch(uint64_t number, uint64_t end = UINT64_MAX);
  // Empty when the record is outside the window.
  ConstByteSpan Find(uint64_t number) const;
  uint64_t Capacity() const { return capacity_; }

 private:
  const Volume& volume_;
  const uint64_t capacity_;
  AlignedBuffer buffer_;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
};

}  // namespace resizer::ntfs
