#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/ntfs/allocation_bitmap.h"
#include "file/filesys/ntfs/base_file_record.h"

namespace ntfs {

// The master file table as an array of records. Changes need an open transaction.
class Mft : public Common::NonCopyable {
 public:
  explicit Mft(Volume& volume);

  // The record that describes the table itself.
  const std::shared_ptr<BaseFileRecord>& OwnRecord() const { return ownRecord_; }

  // Looks neither at the magic nor at the in-use flag.
  FileRecord GetRecord(uint64_t number);

  // Also writes the copy of a record that $MFTMirr has room for.
  void WriteRecord(FileRecord& record);

  // Allocates and formats a record, growing the table as needed.
  FileRecord CreateRecord();

  // Frees a record; those of the metafiles are left alone.
  void DeleteRecord(FileRecord& record);

 private:
  class MftBaseFileRecord;

  // A record for the table's own attributes that ends at or before `limit`. It never grows the
  // table, whose growth is the reason for the call.
  FileRecord CreateOwnExtensionRecord(uint64_t limit);

  FileRecord ReadRawRecord(uint64_t number);
  FileRecord Create(uint64_t number);
  void GrowToHold(uint64_t number);
  void MirrorRecord(const FileRecord& record);

  Volume& volume_;
  const uint32_t recordSize_;
  const std::shared_ptr<BaseFileRecord> ownRecord_;
  const Attribute data_;
  FileRecordAllocator allocator_;
  std::shared_ptr<BaseFileRecord> mirrorRecord_;
};

// Sees to it that a file has one record object, however many users it has.
class FileRecordCache : public Common::NonCopyable {
 public:
  explicit FileRecordCache(Volume& volume) : volume_(volume) {}

  std::shared_ptr<BaseFileRecord> OpenRecord(uint64_t number);

  // FileError::Corrupted when the reference is from another life of the record.
  std::shared_ptr<BaseFileRecord> OpenFileRecord(uint64_t reference);

  // A new base record without attributes.
  std::shared_ptr<BaseFileRecord> CreateRecord();

 private:
  std::shared_ptr<BaseFileRecord> Enter(uint64_t number);

  Volume& volume_;
  std::map<uint64_t, std::weak_ptr<BaseFileRecord>> records_;
};

}  // namespace ntfs
