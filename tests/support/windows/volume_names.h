// Wine names an open file by its volume's GUID and by its device, as Windows does, but opens a file
// under neither name.
#pragma once

#include <string>

#include "support/windows/import_patch.h"

// While it lives, the calls of `module` that open, look at or delete a file under the GUID name
// (\\?\Volume{...}\x) or the device name (\\?\GLOBALROOT\Device\...\x) of the volume of `drive`
// reach the file through the drive, as on Windows.
class VolumeNamesThatOpen {
 public:
  VolumeNamesThatOpen(HMODULE module, wchar_t drive);

 private:
  // The path through the drive, or `path` itself.
  std::wstring ByDrive(LPCWSTR path) const;

  // Each with its final backslash.
  std::wstring guidName_;
  std::wstring deviceName_;
  std::wstring driveName_;
  FunctionPatch<struct VolumeNamesCreateTag, decltype(CreateFileW)> create_;
  FunctionPatch<struct VolumeNamesAttributesTag, decltype(GetFileAttributesW)> attributes_;
  FunctionPatch<struct VolumeNamesDeleteTag, decltype(DeleteFileW)> delete_;
};
