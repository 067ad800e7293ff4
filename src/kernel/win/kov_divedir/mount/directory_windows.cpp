/*
 * Opens directories by having two functions choose a base, the current directory or the file
 * system on a volume's sector range, and pass it to OpenSubDirectory, which checks it, descends if
 * a path is given and throws on failure.
 */
#include "kernel/win/kov_divedir/mount/directory.h"

#include "file/filesys/probe/probe.h"
#include "file/windows/host_dir.h"

namespace Kernel::KovDivedir::Mount {

std::unique_ptr<rio_dir> OpenSubDirectory(std::unique_ptr<rio_dir> base,
                                          std::optional<std::u16string_view> path,
                                          MountError code) {
  if (!base) {
    throw MakeMountError(code);
  }
  ThrowIfError(base->GetError(), code);
  if (!path) {
    return base;
  }
  std::unique_ptr<rio_dir> directory = base->OpenDir(*path);
  // A null result and a directory that carries an error both count as failures. The null one has
  // no error to ask for, so an empty cause goes under `code`.
  if (!directory || directory->HasError()) {
    throw MakePathError(code, *path, directory ? directory->GetError() : Common::Error());
  }
  return directory;
}

std::unique_ptr<rio_dir> OpenSubDirectoryFromCurrent(std::optional<std::u16string_view> path,
                                                     MountError code) {
  return OpenSubDirectory(CreateCurrentDir(), path, code);
}

std::unique_ptr<rio_dir> OpenArchiveDirectory(const ArchiveSource& source) {
  if (source.volume == nullptr) {
    return OpenSubDirectoryFromCurrent(std::nullopt, MountError::LowerLayer);
  }
  return OpenSubDirectory(MountFileSystem(MountHandlers.front(), *source.volume, source.startSector,
                                          source.sectorCount),
                          std::nullopt, MountError::LowerLayer);
}

}  // namespace Kernel::KovDivedir::Mount
