// Mounts, walks, reads and backs up an XFS volume, and asks for changes, which it refuses.
#include "file/filesys/xfs/xfs_driver.h"
#include "support/filesys/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVolume(xfs::CreateXFSDriver, *UnpackVolume({data, size}), /*write=*/true);
  return 0;
}
