// Wine names an open file by its volume's GUID and by its device, as Windows does, but opens a file
// under neither name.
#pragma once

#include <string>
#include <vector>

#include "support/windows/import_patch.h"

// While it lives, the calls of `module` that open, look at or delete a file under the GUID name
// (\\?\Volume{...}\x) or the device name (\\?\GLOBALROOT\Device\...\x) of the volume of `drive`
// reach the file through the drive, as on Windows. Without `guidNameOpens` the GUID name opens
// nothing, as can happen to a name that the system gives.
class VolumeNamesThatOpen {
 public:
  VolumeNamesThatOpen(HMODULE module, wchar_t drive, bool guidNameOpens = true);

 private:
  // The path through the drive, or `path` itself.
  std::wstring ByDrive(LPCWSTR path) const;

  // Each with its final backslash.
  std::vector<std::wstring> namesThatOpen_;
  std::wstring driveName_;
  FunctionPatch<struct VolumeNamesCreateTag, decltype(CreateFileW)> create_;
  FunctionPatch<struct VolumeNamesAttributesTag, decltype(GetFileAttributesW)> attributes_;
  FunctionPatch<struct VolumeNamesDeleteTag, decltype(DeleteFileW)> delete_;
};
