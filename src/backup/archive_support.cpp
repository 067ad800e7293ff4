#include "backup/archive_support.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace backupmedia {

Common::Error OpenFailure(file_object& opener) {
  return opener.HasError() ? opener.TakeError() : MakeError(FileError::NotFound);
}

FolderAccess FolderAccess::Unbuffered(rio_dir& folder) {
  FolderAccess access(folder);
  NoCacheDirRequest request;
  folder.IOCTL(request);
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
    if (mode == NoCacheMode::OpenExisting || !folder_->GetError().Is(FileError::NotFound)) {
      return Opened(std::move(file), *folder_);
    }
  }
  return Opened(folder_->Create(name, share), *folder_);
}

}  // namespace backupmedia
