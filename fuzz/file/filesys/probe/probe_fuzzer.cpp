// Offers a volume to every driver in turn, as the mount road does, then walks, reads and, for an
// input of odd length, changes what the winning driver shows. The input is a packed volume, so the
// other drivers' corpora seed it; one that begins with a mark is instead a list of edits to the
// ReFS volume of that version that the ReFS targets build.
#include "file/filesys/probe/probe.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/filesys/fuzz_volume.h"
#include "support/refs/fuzz_volumes.h"

namespace {

constexpr uint8_t kReFSMark = 'R';
constexpr uint8_t kReFSv1Mark = 'r';

std::unique_ptr<TestDisk> VolumeOf(ConstByteSpan input) {
  if (!input.empty() && input[0] == kReFSMark) {
    return refs_fuzz::MakeEditedVolume(input.subspan(1));
  }
  if (!input.empty() && input[0] == kReFSv1Mark) {
    return refs_fuzz::MakeEditedV1Volume(input.subspan(1));
  }
  return UnpackVolume(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The ext driver's journal replay falls back to it.
  resizer::RegisterNoFSProcessor();
  ExerciseVolume(MountHandlers[0].factory, *VolumeOf({data, size}), /*write=*/size % 2 == 1);
  return 0;
}
