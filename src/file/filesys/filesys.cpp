// A driver's life and default operations, and those of its objects.

#include "file/filesys/filesys.h"

#include "common/first_failure.h"
#include "common/text.h"
#include "file/filesys/capture_error.h"
#include "file/filesys/filesys_cache.h"
#include "file/filesys/journal_overlay.h"
#include "file/filesys/objects.h"
#include "file/filesys/references.h"

FileSystemDriver::FileSystemDriver(const MountParameters& parameters)
    : baseVolume_(*parameters.volume),
      startSector_(parameters.startSector),
      sectorCount_(parameters.sectorCount),
      sectorSize_(parameters.volume->GetBlockSize()),
      cache_(FileSystemCache::Join(parameters.cacheId)) {}

FileSystemDriver::~FileSystemDriver() {
  {
    // Keeps the buffers that the directories give back from being written.
    const std::lock_guard lock(bufferLock_);
    writingBack_ = true;
  }
  ClearDirectoryCache();
  cache_->Discard(*this, 0, UINT64_MAX);
}

void FileSystemDriver::Destroy() noexcept {
  // Another driver's eviction may still be writing this one's buffers back; none starts from now.
  LockObjects().unlock();
  delete this;
}

void FileSystemDriver::Flush() {
  FirstFailure failure;
  for (FileObject* file = writers_.Newest(); file != nullptr; file = writers_.OlderThan(*file)) {
    failure.Attempt([&] { file->Flush(); });
  }
  failure.Attempt([&] { FlushBuffers(); });
  failure.ThrowIfAny();
}

void FileSystemDriver::NormalizeName(std::u16string&) {}

void FileSystemDriver::IOCTL(ControlRequest& request) {
  if (auto* location = request.As<PhysicalLocationRequest>()) {
    location->sector = IteratorBase::ObjectOf(location->entry, *this).StartSector();
  } else if (auto* identity = request.As<SystemPathRequest>()) {
    identity->handlerId = 0;                                  // No handler is ever registered.
  } else if (request.Tag() == DismountVolumeRequest::kTag) {  // Archives send their own record.
    Flush();
  } else if (auto* type = request.As<FileSystemNameRequest>()) {
    type->name = Widen(FSType());
  } else {
    throw MakeError(FileError::NotSupported);
  }
}

void FileSystemDriver::PrepareToWrite() {
  if (!overlay_) {
    return;
  }
  auto* overlay = dynamic_cast<JournalOverlay*>(overlay_.get());
  if (const Common::Error failure =
          overlay != nullptr ? overlay->Commit() : MakeError(FileError::NotSupported)) {
    throw MakeError(FileError::Write, failure);
  }
  overlay_.reset();
}

Fdisk::SimpleDisk& FileSystemDriver::CurrentVolume() {
  return overlay_ ? *overlay_ : baseVolume_;
}

using DirectoryObject = FileSystemDriver::DirectoryObject;
using FileObject = FileSystemDriver::FileObject;

uint32_t DirectoryObject::GetReparsePoint(std::u16string_view, ByteSpan) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::SetRawSecurity(std::u16string_view, ConstByteSpan) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::SetUnixPermissions(std::u16string_view, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::SetUnixOwner(std::u16string_view, uint32_t, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::SetTime(std::u16string_view, const EntryTimes&) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::CreateDeviceNode(std::u16string_view, EntryKind, uint16_t, int32_t, int32_t) {
  throw MakeError(FileError::NotSupported);
}

void DirectoryObject::SetShortName(std::u16string_view, std::u16string_view) {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<FileSystemDriver::BackupObject> DirectoryObject::Backup(IteratorObject*, uint32_t) {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<FileSystemDriver::RestoreObject> DirectoryObject::Restore(uint32_t) {
  throw MakeError(FileError::NotSupported);
}

void FileObject::IOCTL(ControlRequest& request) {
  if (auto* allocation = request.As<AllocationMapRequest>()) {
    allocation->map = GetAllocationMap(allocation->offset, allocation->length);
  } else if (const auto* times = request.As<SetFileTimesRequest>()) {
    SetTime({times->modification, times->creation, times->access});
  } else {
    throw MakeError(FileError::NotSupported);
  }
}

AllocationMap FileObject::GetAllocationMap(uint64_t, uint64_t) {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<FileSystemDriver::BackupObject> FileObject::Backup(uint32_t) {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<FileSystemDriver::RestoreObject> FileObject::Restore(uint32_t) {
  throw MakeError(FileError::NotSupported);
}
