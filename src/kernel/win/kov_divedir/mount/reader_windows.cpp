/*
 * Picks a listed file that proves to be an archive volume, and opens the archive through it for
 * reading or for appending. GetArchiveArtifacts yields the directory, the name and the kind. Both
 * openers choose between the container and the multi-file functions by that kind, and hand over an
 * EnumeratingArchiveCallback that can supply further volumes from the same list. EncryptedObject
 * stands apart from this and records a key on its way to the target.
 */
#include "kernel/win/kov_divedir/mount/reader.h"

#include <ranges>

#include "backup/archive_append.h"
#include "backup/archive_reader.h"
#include "backup/container_api.h"
#include "kernel/win/kov_divedir/mount/directory.h"
#include "kernel/win/kov_divedir/mount/enumerating_archive_callback.h"

namespace Kernel::KovDivedir::Mount {

using namespace backupmedia;

std::u16string GetBaseFileName(const ArchiveSource& source) {
  if (source.fileNames.empty()) {
    throw MakeMountError(MountError::NoFileName);
  }
  const std::u16string& first = source.fileNames.front();
  // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is
  // taken.
  return first.substr(first.find_last_of(u"\\/") + 1);
}

ArchiveArtifacts ArchiveTraits::GetArchiveArtifacts() const {
  if (source_.fileNames.empty()) {
    throw MakeMountError(MountError::NoFileName);
  }
  std::unique_ptr<rio_dir> directory = OpenArchiveDirectory(source_);
  Common::Error error;
  for (const std::u16string& name : std::views::reverse(source_.fileNames)) {
    ArchiveVolumeInfo info;
    error = GetArchiveVolumeInfo(*directory, name, info);
    if (!error) {
      return {std::move(directory), name, info.role == ArchiveVolumeInfo::Role::Container};
    }
  }
  // The loop runs backwards, so the last file tried is front(), and the error reported is that
  // file's own.
  throw MakePathError(MountError::OpenArchive, source_.fileNames.front(), error);
}

std::unique_ptr<ri_file> ArchiveTraits::OpenArchive(bool forMount) const {
  const auto [directory, name, isContainer] = GetArchiveArtifacts();
  auto callback = std::make_unique<EnumeratingArchiveCallback>(*directory, source_.fileNames);
  Common::Error error;
  std::unique_ptr<ri_file> archive =
      isContainer ? OpenContainerArchive(directory.get(), name, std::move(callback), error,
                                         /*exclusive=*/forMount)
                  : OpenMultiFileArchive(*directory, name, std::move(callback), error,
                                         /*search=*/true, /*speed=*/0);
  if (error) {
    throw MakePathError(MountError::OpenArchive, name, error);
  }
  return archive;
}

std::unique_ptr<rio_file> ArchiveTraits::AppendArchive() const {
  const auto [directory, name, isContainer] = GetArchiveArtifacts();
  auto callback = std::make_unique<EnumeratingArchiveCallback>(*directory, source_.fileNames);
  const FileSpaceParams space{.unbuffered = true};
  Common::Error error;
  std::unique_ptr<rio_file> archive =
      isContainer ? AppendContainerArchive(directory.get(), name, std::move(callback), space, error,
                                           /*exclusive=*/false)
                  : AppendMultiFileArchive(*directory, name, std::move(callback), space, error,
                                           /*search=*/true);
  // Only a failed append gets the Save code. What GetArchiveArtifacts and the callback's
  // constructor throw passes through with its own code.
  ThrowIfError(error, MountError::Save);
  return archive;
}

Common::Error EncryptedObject::SetRecoveredKey(ConstByteSpan key) {
  // The target judges the key first, so a rejected key leaves the one kept before unchanged.
  Common::Error error = target_.SetRecoveredKey(key);
  if (!error) {
    key_.assign(key.begin(), key.end());
  }
  return error;
}

}  // namespace Kernel::KovDivedir::Mount
