// A FAT image that the driver mounts.
#pragma once

#include <algorithm>
#include <string>

#include "file/control.h"
#include "file/filesys/fat/fat_driver.h"
#include "formats/fat/directory_entry.h"
#include "support/expect.h"
#include "support/fat/fat_image.h"

class FatVolume : public FatImage {
 public:
  using FatImage::FatImage;

  std::unique_ptr<rio_dir> Mount() { return MountVolume(CreateFATDriver, disk); }
};

// The error is checked before the entry is used, so a name that cannot be looked up ends the test
// with the driver's own error and does not reach ShortName().
inline std::string ShortNameOf(rio_dir& directory, std::u16string_view name) {
  const auto entry = directory.GetIterator(name);
  directory.ThrowIfError();
  return Utf16ToUtf8(entry->ShortName());
}
