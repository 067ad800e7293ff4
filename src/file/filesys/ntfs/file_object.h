#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "file/filesys/ntfs/base_file_record.h"

namespace ntfs {

class NTFSDirectory;
class NTFSDriver;

// To milliseconds since 1970. An earlier time wraps around, and converts back.
constexpr uint64_t ToFrameworkTime(uint64_t ntTime) {
  return NtTimeToMs(ntTime);
}

// A change to what the standard information, the names and their index entries all say about a
// file. Times are NT times; the modification time also becomes the time of the record's change.
struct FileInfoUpdate {
  std::optional<uint64_t> creationTime;
  std::optional<uint64_t> modificationTime;
  std::optional<uint64_t> accessTime;
  uint32_t attributeMask = 0;  // The bits of `attributes` that count.
  uint32_t attributes = 0;
  std::optional<uint64_t> dataSize;
  std::optional<uint64_t> allocatedSize;
  std::optional<uint32_t> reparseTag;
};

// What files and directories have in common. Copies share the file's record. A file that has lost
// its last name is deleted when the last of them goes.
class NTFSFileObject {
 public:
  NTFSFileObject(NTFSDriver& driver, std::shared_ptr<BaseFileRecord> record)
      : driver_(driver), record_(std::move(record)) {}
  NTFSFileObject(NTFSDriver& driver, uint64_t fileReference);
  NTFSFileObject(const NTFSFileObject&) = default;
  ~NTFSFileObject();

  // A new, empty file or directory, entered in its parent.
  static NTFSFileObject Create(NTFSDirectory& parent, std::u16string_view name, bool isDirectory);

  NTFSDriver& Owner() const { return driver_; }
  Volume& GetVolume() const { return record_->GetVolume(); }
  BaseFileRecord& Record() const { return *record_; }
  uint64_t GetFileReference() const { return record_->GetFileReference(); }

  StandardInformation StdInfo() const;
  bool HasEFS() const;

  // A default one when the file has none.
  Bytes SecurityDescriptor() const;
  void SetSecurityDescriptor(ConstByteSpan descriptor);

  // Changes only the attributes that are the user's to choose.
  void SetDOSAttributes(uint32_t attributes);

  // Afterwards this object's changes leave the times alone.
  void SetTimes(const FileInfoUpdate& times);
  void StopUpdatingTimes() { updatesTimes_ = false; }

  // Records the size and form of the unnamed stream, and the present as the time of access.
  void UpdateSizes(bool modified);

  // Resizes one of the file's streams, all or nothing, and updates what depends on that.
  void ResizeStream(const Attribute& stream, uint64_t size);

  // Sets or replaces the reparse point. The volume has an index of them.
  void SetReparsePoint(ConstByteSpan data);

  // Deletes the file now if it has no name and no other user, so that a failure is seen.
  void DeleteIfUnused();

 private:
  uint32_t SecurityDescriptorId() const;
  void WriteNewStdInfo(const NTFSFileObject& parent, const FileNameHeader& name);
  void Update(FileInfoUpdate update);
  void SetStdInfo(const FileInfoUpdate& update);
  void SetFileNameInfo(const FileInfoUpdate& update);
  void UpdateFileName(const FileName& name, const FileInfoUpdate& update);

  NTFSDriver& driver_;
  const std::shared_ptr<BaseFileRecord> record_;
  bool updatesTimes_ = true;
};

}  // namespace ntfs
