/*
 * Maps volume numbers to listed file names once, in the constructor, and then answers requests for
 * volumes that were not found from that map.
 */
#include "kernel/win/kov_divedir/mount/enumerating_archive_callback.h"

#include "backup/archive_reader.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"

namespace Kernel::KovDivedir::Mount {

EnumeratingArchiveCallback::EnumeratingArchiveCallback(i_dir& directory,
                                                       std::span<const std::u16string> fileNames) {
  Common::Error lastError;
  for (const std::u16string& name : fileNames) {
    backupmedia::ArchiveVolumeInfo info;
    lastError = backupmedia::GetArchiveVolumeInfo(directory, name, info);
    if (!lastError) {
      // When two files carry the same volume number, emplace keeps the first.
      volumeNames_.emplace(info.volumeNumber, name);
    }
  }
  // An empty list leaves lastError unset, so back() is reached only when there is a name, the one
  // that lastError came from.
  if (volumeNames_.empty() && lastError) {
    throw MakePathError(MountError::OpenArchive, fileNames.back(), lastError);
  }
}

void EnumeratingArchiveCallback::HandleRequest() {
  answer = error ? Answer::Cancel : Answer::Continue;
  // Offering the same file twice in a row would never end.
  if (error.Is(FileError::NotFound) &&
      std::exchange(lastRequested_, volumeNumber) != volumeNumber) {
    // If volume 3 is missing, its name is offered once. If 3 is missing again in the next such
    // request, the Cancel set above stands.
    if (const auto name = volumeNames_.find(volumeNumber); name != volumeNames_.end()) {
      SetVolumePath(name->second);
      answer = Answer::Continue;
    }
  }
}

}  // namespace Kernel::KovDivedir::Mount
