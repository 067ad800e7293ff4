// A host whose temporary folder may be too small for the changes file. It mounts a point and
// writes the disk that the driver stand-in serves to a file.
//
//   fix_up_child TEMPORARY-FOLDER ARCHIVE VOLUME-ID DISK
//
// The status is 0 after a mount, 1 when the mount failed, 2 when the host itself failed. The
// standard output tells the mount's status, then holds the log of the library.
#include <cstdio>

#include "common/text.h"
#include "support/driver/driver_stand_in.h"
#include "support/driver/library.h"
#include "support/driver/mounted_disk.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    return 2;
  }
  Library library;
  // After the library set its own.
  SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(argv[1])));
  DriverStandIn driver(library.Module());
  if (library.vbInit(nullptr) != 0) {
    return 2;
  }
  const std::u16string archive = WindowsPath(argv[2]);
  const wchar_t* paths[] = {AsWide(archive)};
  const VbMountVolume volume{.volumeId = static_cast<uint32_t>(std::stoul(argv[3])),
                             .letterIndex = 7};
  const VbMountParams params{
      .size = sizeof(params), .pathCount = 1, .paths = paths, .volumeCount = 1, .volumes = &volume};
  const uint32_t status = library.vbMountKov(&params);
  if (status == 0) {
    const uint32_t device = driver.devices.rbegin()->first;
    WriteHostFile(argv[4], MountedDisk(driver.devices.at(device)).Content());
    library.vbUnPlug(device);
  }
  library.vbDone();
  std::printf("vbMountKov: %u\n", status);
  std::fputs(library.Log().c_str(), stdout);
  return status == 0 ? 0 : 1;
}
