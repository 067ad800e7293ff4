// Mounts, walks, reads and changes a FAT volume.
#include "file/filesys/fat/fat_driver.h"
#include "support/filesys/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVolume(CreateFATDriver, *UnpackVolume({data, size}), /*write=*/true);
  return 0;
}
