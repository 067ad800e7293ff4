// Mounts, walks, reads, backs up and changes an ext volume.
#include "file/filesys/extfs/extfs_driver.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/filesys/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  resizer::RegisterNoFSProcessor();
  ExerciseVolume(extfs::CreateExtfsDriver, *UnpackVolume({data, size}), /*write=*/true);
  return 0;
}
