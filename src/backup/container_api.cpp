#include "backup/container_api.h"

#include "backup/archive_support.h"
#include "backup/container_archive.h"

namespace backupmedia {
namespace {

std::unique_ptr<rio_file> Open(rio_dir& root, std::u16string_view name,
                               std::unique_ptr<ArchiveCallback> callback,
                               ContainerVolumes::Mode mode, uint64_t commitInterval,
                               Common::Error& error) {
  std::unique_ptr<rio_file> archive;
  error = CaptureError([&] {
    auto folder = Opened(root.OpenDirByPath(name), root);
    archive = std::make_unique<ContainerArchive>(std::move(folder), name, std::move(callback), mode,
                                                 commitInterval);
  });
  return archive;
}

}  // namespace

std::unique_ptr<rio_file> OpenContainerArchive(rio_dir* folder, std::u16string_view name,
                                               std::unique_ptr<ArchiveCallback>&& callback,
                                               Common::Error& error, bool exclusive) {
  if (!folder || !name.data())
    throw MakeError(FileError::InvalidUsage);
  return Open(*folder, name, std::move(callback), {.readOnly = true, .exclusive = exclusive},
              /*commitInterval=*/0, error);
}

std::unique_ptr<rio_file> AppendContainerArchive(rio_dir* folder, std::u16string_view name,
                                                 std::unique_ptr<ArchiveCallback>&& callback,
                                                 const FileSpaceParams& params,
                                                 Common::Error& error, bool exclusive) {
  if (!folder || !name.data())
    throw MakeError(FileError::InvalidUsage);
  return Open(*folder, name, std::move(callback), {.readOnly = false, .exclusive = exclusive},
              params.commitInterval, error);
}

}  // namespace backupmedia
