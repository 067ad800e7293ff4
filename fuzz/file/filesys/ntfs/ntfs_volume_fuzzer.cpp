// The input is a packed volume. The seed is the tests' features image with less in it.
#include "file/filesys/ntfs/ntfs_driver.h"
#include "support/filesys/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVolume(ntfs::CreateNTFSDriver, *UnpackVolume({data, size}), /*write=*/true);
  return 0;
}
