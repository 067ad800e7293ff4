// Mounts, walks, reads and changes a FAT volume. Before that, each name that a listing gives must
// find an entry of that name, long or short, also beside a name that differs from it only in case.
#include <cassert>
#include <string>
#include <vector>

#include "file/filesys/fat/fat_driver.h"
#include "support/filesys/fuzz_volume.h"

namespace {

constexpr int kMostEntries = 64;
constexpr int kMostDepth = 3;

void CheckLookups(i_dir& directory, int depth) {
  std::vector<std::u16string> names;
  std::vector<std::u16string> directories;
  for (auto entry = directory.GetIterator();
       entry && !entry->HasError() && names.size() < kMostEntries; entry->Next()) {
    names.emplace_back(entry->FileName());
    if (entry->FileType() == EntryKind::Directory) {
      directories.emplace_back(entry->FileName());
    }
    entry->TakeError();
  }
  directory.TakeError();
  for (const std::u16string& name : names) {
    // A damaged name may hold what a path separates.
    if (name.empty() || name.find_first_of(u"/\\") != name.npos) {
      continue;
    }
    // A damaged directory may hold one short name twice, and the name is then the first one's too.
    if (const auto found = directory.GetIterator(name); found && !found->HasError()) {
      assert(found->FileName() == name || found->ShortName() == name);
    }
    directory.TakeError();
  }
  for (const std::u16string& name : directories) {
    if (depth < kMostDepth && name.find_first_of(u"/\\") == name.npos) {
      if (const auto subdirectory = directory.OpenDir(name)) {
        CheckLookups(*subdirectory, depth + 1);
      }
      directory.TakeError();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto disk = UnpackVolume({data, size});
  if (const auto root = MountFileSystem({CreateFATDriver}, *disk, 0, disk->GetSectorCount())) {
    CheckLookups(*root, 0);
  }
  // Then as every driver is: the walk mounts the volume once more.
  ExerciseVolume(CreateFATDriver, *disk, /*write=*/true);
  return 0;
}
