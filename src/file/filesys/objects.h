// The objects through which a driver presents its volume. Every call arrives under the driver's
// object lock. Operations that have a default and no comment on it throw FileError::NotSupported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file/control.h"
#include "file/filesys/buffer.h"
#include "file/filesys/filesys.h"

// Milliseconds since 1970.
struct EntryTimes {
  uint64_t modification = 0;
  uint64_t creation = 0;
  uint64_t access = 0;
};

// Consecutive sectors of the file system.
struct PhysLocation {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
};

// A directory. The driver's directory cache owns it; iterators and open files that point to it
// hold a Pin. Names are single components.
class FileSystemDriver::DirectoryObject : public ReferenceCount, public LRUList<DirectoryObject> {
 public:
  DirectoryObject(FileSystemDriver& driver, uint64_t id) : driver_(driver), id_(id) {}

  FileSystemDriver& Driver() const { return driver_; }
  uint64_t Id() const { return id_; }

  virtual std::unique_ptr<IteratorObject> GetIterator(const file_identifier& identifier) = 0;
  virtual std::unique_ptr<IteratorObject> GetIterator(std::u16string_view name) = 0;

  // Stands on the first entry; null for an empty directory.
  virtual std::unique_ptr<IteratorObject> GetIterator() = 0;

  // The id that the driver's OpenDir takes. Throws for an entry that is not a directory.
  virtual uint64_t FindSubdir(std::u16string_view name) = 0;

  // A file that is already open must be answered with the same object, since the sharing rules
  // count on it. `entry` is an iterator of this driver, but may be one of another directory.
  virtual Ref<FileObject> Open(const file_identifier& identifier) = 0;
  virtual Ref<FileObject> Open(IteratorObject& entry) = 0;
  virtual Ref<FileObject> Open(std::u16string_view name) = 0;

  // Opens the file, creating it when it is absent. The view truncates it.
  virtual Ref<FileObject> Create(std::u16string_view name) = 0;

  virtual void Remove(std::u16string_view name) = 0;

  // The framework has seen that the subdirectory lists no entry, and has deleted its object.
  virtual void RemoveDir(std::u16string_view name) = 0;
  virtual void CreateDir(std::u16string_view name) = 0;

  // The other directory belongs to the same driver and may be this one.
  virtual void Rename(std::u16string_view oldName, DirectoryObject& newParent,
                      std::u16string_view newName) = 0;
  virtual void CreateHardLink(std::u16string_view linkName, DirectoryObject& existingParent,
                              std::u16string_view existingName) = 0;
  virtual void CreateSymLink(std::u16string_view name, std::u16string_view target) = 0;

  // Returns the length of the reparse data.
  virtual uint32_t GetReparsePoint(std::u16string_view name, ByteSpan buffer);
  virtual void SetRawSecurity(std::u16string_view name, ConstByteSpan descriptor);
  virtual void SetDOSAttributes(std::u16string_view name, uint32_t attributes) = 0;
  virtual void SetUnixPermissions(std::u16string_view name, uint32_t mode);
  virtual void SetUnixOwner(std::u16string_view name, uint32_t ownerId, uint32_t groupId);
  virtual void SetTime(std::u16string_view name, const EntryTimes& times);
  virtual void CreateDeviceNode(std::u16string_view name, EntryKind kind, uint16_t permissions,
                                int32_t major, int32_t minor);
  virtual void SetShortName(std::u16string_view name, std::u16string_view shortName);

  // `entry` is null for the directory itself, else an entry that is neither file nor directory.
  virtual std::unique_ptr<BackupObject> Backup(IteratorObject* entry, uint32_t flags);
  virtual std::unique_ptr<RestoreObject> Restore(uint32_t flags);

 private:
  friend class FileSystemDriver;

  FileSystemDriver& driver_;
  const uint64_t id_;
  uint64_t cacheKey_ = 0;  // The id asked of OpenDir, which for the root need not be `id_`.
};

// An open file: make it with MakeRef. It is destroyed, under the object lock, with its last Ref.
// Offsets and sizes come from callers unchecked; a "negative" one arrives as one above INT64_MAX.
class FileSystemDriver::FileObject : public ReferenceCount, public LRUList<FileObject> {
 public:
  virtual uint64_t Size() = 0;

  // The sectors that hold the data from `offset` on, as far as they are consecutive.
  virtual PhysLocation GetPhysLocation(uint64_t offset) = 0;

  // `done` is 0 on entry. What it holds when the call throws still counts: a Write that throws
  // FileError::DiskFull is a short write and no error to the caller.
  virtual void Read(ByteSpan destination, uint64_t offset, uint64_t& done) = 0;
  virtual void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) = 0;

  virtual void Truncate(uint64_t size) = 0;
  virtual void SetTime(const EntryTimes& times) = 0;

  // Called by the driver's Flush while the file has a writer, and when the last writer closes.
  virtual void Flush() = 0;

  // Answers "ALCM" with GetAllocationMap and "SFTM" with SetTime.
  virtual void IOCTL(ControlRequest& request);

  // The byte ranges within the given one that hold data.
  virtual AllocationMap GetAllocationMap(uint64_t offset, uint64_t length);
  virtual std::unique_ptr<BackupObject> Backup(uint32_t flags);
  virtual std::unique_ptr<RestoreObject> Restore(uint32_t flags);

  // The file references over this object: all of them, and those that may write.
  uint32_t OpenCount() const { return openCount_; }
  uint32_t WriterCount() const { return writerCount_; }

 private:
  friend class FileReference;

  uint32_t openCount_ = 0;
  uint32_t writerCount_ = 0;
  uint32_t exclusiveCount_ = 0;
};

// Stands on one directory entry. The answers mean what those of i_dir::iterator mean; times are
// milliseconds since 1970.
class FileSystemDriver::IteratorObject {
 public:
  static constexpr uint32_t kUnknown = i_dir::iterator::kNotAvailable;

  virtual ~IteratorObject() = default;

  // False past the last entry; the framework then destroys the iterator.
  virtual bool Next() = 0;
  virtual std::unique_ptr<the_identifier> GetIdentifier() = 0;
  virtual std::u16string FileName() = 0;
  virtual uint64_t Size() = 0;
  virtual uint64_t SizeOnDisk() = 0;
  virtual EntryKind FileType() = 0;
  virtual uint64_t ModificationTime() = 0;
  virtual uint64_t StatusChangeTime() { return 0; }
  virtual uint64_t CreationTime() = 0;
  virtual uint64_t AccessTime() = 0;
  virtual bool IsHidden() = 0;
  virtual uint64_t InodeId() = 0;

  // The first sector of the entry's data.
  virtual uint64_t StartSector() = 0;

  // Empty when the entry has none, as are GetRawSecurity and SymbolicLinkTarget.
  virtual std::u16string ShortName() { return {}; }
  virtual uint32_t DOSAttributes() { return kUnknown; }
  virtual uint32_t UnixPermissions() { return kUnknown; }
  virtual Bytes GetRawSecurity() { return {}; }
  virtual uint32_t HardLinkCount() { return 1; }
  virtual uint32_t OwnerID() { return kUnknown; }
  virtual uint32_t GroupID() { return kUnknown; }
  virtual uint32_t DeviceMajor() { return 0; }
  virtual uint32_t DeviceMinor() { return 0; }
  virtual std::u16string SymbolicLinkTarget() { return {}; }
};

// Produces the backup streams of one entry, a block at a time. The three members describe the block
// that the next Read gives: the constructor and Read keep them up to date.
class FileSystemDriver::BackupObject {
 public:
  static constexpr uint32_t kFinished = 0;

  virtual ~BackupObject() = default;

  uint32_t StreamKind() const { return streamKind_; }
  uint64_t BlockSize() const { return blockSize_; }
  uint64_t BlockAlignment() const { return blockAlignment_; }

  // `block` has BlockSize bytes at BlockAlignment. Returns the bytes placed, which may be none.
  virtual uint64_t Read(ByteSpan block) = 0;

 protected:
  uint32_t streamKind_ = kFinished;
  uint64_t blockSize_ = 65536;
  uint64_t blockAlignment_ = 1;
};

// Re-creates one entry from its backup streams, which arrive in pieces of any size.
class FileSystemDriver::RestoreObject {
 public:
  virtual ~RestoreObject() = default;

  // An empty stream arrives as one call without data.
  virtual void Process(uint8_t streamKind, ConstByteSpan data) = 0;

  // Follows the last stream. Work that can fail belongs here and not in the destructor, which also
  // runs after a failed or cancelled restore.
  virtual void Finish() {}
};
