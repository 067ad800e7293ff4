/*
 * Mounts, walks, reads and changes an HFS+ volume unpacked from the input.
 */
#include "file/filesys/hfsplus/driver.h"
#include "support/filesys/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVolume(hfsplus::CreateHFSPlusDriver, *UnpackVolume({data, size}), /*write=*/true);
  return 0;
}
