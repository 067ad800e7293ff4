// Builds a small ReFS volume, lets the input change its structures before their checksums are
// sealed, then mounts, walks and reads it. Damage that a checksum would catch never gets past the
// first read, so the input edits what the checksums then cover. An input whose length is no
// multiple of four, whose last bytes make no edit, builds the volume in the form of Windows 11.
#include "support/filesys/fuzz_volume.h"
#include "support/refs/fuzz_volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVolume(refs::CreateReFSDriver, *refs_fuzz::MakeEditedVolume({data, size}));
  return 0;
}
