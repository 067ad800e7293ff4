/*
 * Opens a folder's files through its unbuffered interface or through buffered calls, and turns a
 * null answer into a thrown error. Unbuffered settles the route once, and Open follows it for each
 * file.
 */
#include "backup/archive_support.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace backupmedia {
namespace {

constexpr uint32_t kWindowsSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr uint32_t kWindowsLockViolation = 33;     // ERROR_LOCK_VIOLATION

}  // namespace

Common::Error OpenFailure(file_object& opener) {
  return opener.HasError() ? opener.TakeError() : MakeError(FileError::NotFound);
}

bool IsHeldByAnother(const Common::Error& error) {
  return error.Is(FileError::Lock) &&
         (!error.SystemCode() || error.IsWindowsError(kWindowsSharingViolation) ||
          error.IsWindowsError(kWindowsLockViolation));
}

FolderAccess FolderAccess::Unbuffered(rio_dir& folder) {
  FolderAccess access(folder);
  NoCacheDirRequest request;
  folder.IOCTL(request);
  // A failure here or below leaves the buffered setup with alignment 1. Taking the error also
  // clears it from the folder.
  if (folder.TakeError() || !request.dir)
    return access;
  const uint32_t sectorSize = request.dir->GetSectorSize();
  if (!request.dir->TakeError() && IsPowerOfTwo(sectorSize)) {
    access.unbuffered_ = request.dir;
    access.alignment_ = sectorSize;
  }
  return access;
}

AlignedBuffer FolderAccess::AllocateBuffer(size_t size) const {
  return AlignedBuffer(size, std::max<size_t>(alignment_, AlignedBuffer::kDefaultAlignment));
}

std::unique_ptr<rio_file> FolderAccess::Open(std::u16string_view name, NoCacheMode mode,
                                             bool share) const {
  if (unbuffered_)
    return Opened(unbuffered_->OpenNoCache(name, mode, share), *unbuffered_);
  if (mode != NoCacheMode::CreateAlways) {
    auto file = folder_->OpenIO(name, share);
    // Only a missing file leads on to Create. Any other error must not, and GetError leaves it in
    // the folder for Opened to throw.
    if (mode == NoCacheMode::OpenExisting || !folder_->GetError().Is(FileError::NotFound)) {
      return Opened(std::move(file), *folder_);
    }
  }
  return Opened(folder_->Create(name, share), *folder_);
}

}  // namespace backupmedia
