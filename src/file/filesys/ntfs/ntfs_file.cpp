/*
 * Serves the content of an open file from its unnamed data stream. Queries and plain reads pass
 * through InitializeData, which lets WOF files through, while changes pass through WritableData,
 * which refuses any reparse point. Write leaves a mark that Flush hands on with the sizes, and
 * Restore leaves one that relaxes the check in Flush. The driver can find the object by record
 * number from construction to destruction.
 */
#include "file/filesys/ntfs/ntfs_file.h"

#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_restore.h"

namespace ntfs {

NTFSFile::NTFSFile(const NTFSFileObject& object)
    : object_(object), data_(object_.Record(), AttributeType::Data) {
  object_.Owner().RegisterOpenFile(object_.Record().Number(), *this);
}

NTFSFile::~NTFSFile() {
  object_.Owner().UnregisterOpenFile(object_.Record().Number());
}

// Checks again on every call, because a restore can add a reparse point while the file is open.
const Attribute& NTFSFile::InitializeData() {
  BaseFileRecord& record = object_.Record();
  if (record.FindAttribute(AttributeType::ReparsePoint) && !IsWofFile(record)) {
    throw MakeError(FileError::UnsupportedFileType);
  }
  return data_;
}

// Stricter than InitializeData: bytes written to the unnamed stream of a WOF file would not reach
// its compressed content.
const Attribute& NTFSFile::WritableData() {
  if (object_.Record().FindAttribute(AttributeType::ReparsePoint)) {
    throw MakeError(FileError::UnsupportedFileType);
  }
  return data_;
}

uint64_t NTFSFile::Size() {
  return InitializeData().Size();
}

PhysLocation NTFSFile::GetPhysLocation(uint64_t offset) {
  return InitializeData().GetPhysLocation(offset);
}

AllocationMap NTFSFile::GetAllocationMap(uint64_t offset, uint64_t length) {
  return InitializeData().GetAllocationMap(offset, length);
}

void NTFSFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  if (!IsWofFile(object_.Record())) {
    return ReadAttributeData(InitializeData(), offset, destination, done);
  }
  // Made at the first read and kept for later ones.
  if (!wofReader_)
    wofReader_ = GetWofResourceReader(object_.Record());
  wofReader_->Read(offset, destination, done);
}

void NTFSFile::Write(ConstByteSpan source, uint64_t offset, uint64_t& done) {
  const Attribute& data = WritableData();
  // Set after the check, so a refused write leaves no mark, but before writing, so one that fails
  // halfway still counts.
  written_ = true;
  WriteAttributeData(data, offset, source, done);
}

void NTFSFile::Truncate(uint64_t size) {
  // Emptying is also what makes a compressed or sparse file writable.
  const bool becomesPlain = size == 0 && (InitializeData().Flags() & kAttributeCompressedOrSparse);
  // An empty sparse file cut to 0 still gets resized, whereas an empty plain one is left alone.
  if (size != Size() || becomesPlain)
    object_.ResizeStream(WritableData(), size);
}

void NTFSFile::SetTime(const EntryTimes& times) {
  // Called just for its check; the result is not needed.
  WritableData();
  object_.SetTimes({.creationTime = MsToNtTime(times.creation),
                    .modificationTime = MsToNtTime(times.modification),
                    .accessTime = MsToNtTime(times.access)});
}

void NTFSFile::Flush() {
  // A restore gives the file its reparse point while the file is open for writing.
  if (!restoring_)
    WritableData();
  object_.UpdateSizes(written_);
}

void NTFSFile::IOCTL(ControlRequest& request) {
  if (request.As<PreloadAttributesRequest>() == nullptr)
    return FileObject::IOCTL(request);
  object_.Record().PreloadAttributes();
}

std::unique_ptr<FileSystemDriver::BackupObject> NTFSFile::Backup(uint32_t flags) {
  return BackupFile(object_, flags);
}

std::unique_ptr<FileSystemDriver::RestoreObject> NTFSFile::Restore(uint32_t flags) {
  if (!data_.Exists())
    ThrowCorrupted();
  // The restored content would lie hidden behind the compressed one.
  if (IsWofFile(object_.Record()))
    throw MakeError(FileError::UnsupportedFileType);
  // Set once both checks have passed, so a refused restore leaves Flush strict. It stays set for
  // the rest of the object's life.
  restoring_ = true;
  return CreateRestoreObject(object_, flags);
}

}  // namespace ntfs
