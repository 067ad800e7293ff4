// The file beside each changes file that names the partition that was mounted
// (mount/mounted_item.h).
#pragma once

#include <string>
#include <string_view>

#include "file/windows/handle.h"

namespace Kernel::KovDivedir::Dll {

// Owns a mounted item's file, which goes with its owner unless kept. A mount keeps it once the
// driver holds the changes file; a save removes it, since the changes file is gone after it too. A
// volume dismounted without a save leaves it behind in the working directory, which stays as well.
class MountedItemFile {
 public:
  // Writes the file beside the changes file at `changesFile`. Throws the file's error, under one
  // that names the path.
  static MountedItemFile Create(const std::u16string& changesFile, std::string_view strid);
  // The file beside the open changes file, under the first of the changes file's names where it
  // is found. Throws MountError::BadParameterRecord when the system gives no name.
  static MountedItemFile Beside(HANDLE changesFile);

  // Throws, with the system's code and this file's path, unless Beside(changesFile) finds this
  // file: a mount that its save could not finish is refused before the disk is served.
  void RequireFoundBeside(HANDLE changesFile) const;

  MountedItemFile(MountedItemFile&& other) noexcept;
  MountedItemFile& operator=(MountedItemFile&&) = delete;
  ~MountedItemFile();

  // The mounted partition's string id. Throws MountError::BadParameterRecord when the file is
  // missing or damaged, since nothing then tells which partition was mounted.
  std::string Read() const;
  void Keep() { path_.clear(); }

 private:
  explicit MountedItemFile(std::u16string path) : path_(std::move(path)) {}

  std::u16string path_;
};

}  // namespace Kernel::KovDivedir::Dll
