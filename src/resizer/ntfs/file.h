// A file as a whole: the attributes of its base record and of its extension records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "resizer/ntfs/file_record.h"

namespace resizer::ntfs {

// The entries of an attribute list that belongs to `base`. Throws CorruptAttributeList.
std::vector<ListEntry> CheckAttributeList(ByteSpan list, const FileRecord& base);

// Where a plain non-resident stream lies.
struct Stream {
  StoredRunlist runs;
  uint64_t size = 0;
};

// There is one buffer for extension records, so every lookup may invalidate the attributes that
// earlier lookups returned.
class File {
 public:
  // `base` must stay loaded. Throws InvalidFileReference for an extension record.
  explicit File(FileRecord& base);

  FileRecord& Base() const { return base_; }
  const Volume& GetVolume() const { return base_.GetVolume(); }

  bool HasAttributeList() const { return !entries_.empty(); }
  std::span<const ListEntry> ListEntries() const { return entries_; }
  // The file's own copy of the list, in whole sectors, which the entries point into.
  ConstByteSpan ListSectors() const { return list_.Span(); }
  // The sectors of a non-resident list that holds VCNs, and so depends on the cluster size; else 0.
  uint64_t AttributeListSectors() const { return attributeListSectors_; }

  std::optional<Attribute> FindAttr(AttributeType type, std::u16string_view name = {},
                                    uint64_t vcn = 0);
  // Throws CorruptAttributeList when the entry names nothing.
  Attribute FindAttr(const ListEntry& entry);
  // The record that holds an attribute just returned.
  FileRecord& HolderOf(const Attribute& attribute);

  // Every piece of every attribute of the type. `visit` may make lookups of its own.
  void EnumAttrs(AttributeType type, const std::function<void(const Attribute&)>& visit);
  // The pieces of one attribute in VCN order. `visit` answers the VCN after the piece's runs.
  void EnumPieces(AttributeType type, std::u16string_view name,
                  const std::function<uint64_t(const Attribute&)>& visit);

  // References to all records of the file, by record number. Each must be set in `mftBitmap`.
  std::vector<uint64_t> BuildFileRecordList(const Bitmap& mftBitmap) const;

  // A missing, resident, compressed, sparse or short stream is a defect.
  Stream LoadRunlist(AttributeType type, std::u16string_view name, ErrorCallback onDefect);
  Bitmap LoadBitmap(uint64_t bits, bool allowResident, AttributeType type, std::u16string_view name,
                    ErrorCallback onDefect);
  // The sorted runs of an unnamed bitmap stream.
  StoredRunlist LoadBitmapRunlist(AttributeType type, uint64_t bits, ErrorCallback onDefect);
  // Bits after the bitmap take `fill`, to the end of its last cluster or of the whole allocation.
  void SaveBitmap(const Bitmap& bitmap, uint8_t fill, bool wholeAllocation, AttributeType type,
                  std::u16string_view name, ErrorCallback onDefect);

 private:
  void LoadAttributeList(const Attribute& attribute);

  FileRecord& base_;
  std::optional<FileRecord> extension_;
  AlignedBuffer list_;
  std::vector<ListEntry> entries_;
  uint64_t attributeListSectors_ = 0;
};

// The file of a record that is read from the disk for the purpose.
class LoadedFile {
 public:
  LoadedFile(const Volume& volume, uint64_t number);

  File& operator*() { return *file_; }
  File* operator->() { return &*file_; }

 private:
  FileRecord record_;
  std::optional<File> file_;
};

// A set of file references in which one record must not appear with two sequence numbers.
class FileList {
 public:
  void Add(uint64_t reference) { references_.push_back(reference); }
  // By record number; prepares Find.
  void Sort();
  // Throws InvalidFileReference when the record is listed with another sequence number.
  bool Find(uint64_t reference) const;
  std::span<const uint64_t> References() const { return references_; }

 private:
  std::vector<uint64_t> references_;
};

}  // namespace resizer::ntfs
