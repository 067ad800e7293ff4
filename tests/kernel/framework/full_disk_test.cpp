// A save that runs out of room, wherever it does, tells the host that the disk is full.
#include "kernel/win/framework/status.h"
#include "resizer/builder/test_archive.h"

namespace Kernel {
namespace {

constexpr Status kDiskFull = 112;

TEST(Status, OfASaveThatRunsOutOfRoomIsDiskFullAndTheArchiveKeepsItsPoints) {
  const Bytes original = Chunks("abCDeFgh");
  const Bytes edited = Chunks("abXYeZgW");
  for (const ArchiveForm& form : kArchiveForms) {
    TestArchive archive(form);
    archive.options.space.volumeSizeLimit = 48 * kKiB;
    ASSERT_OK(archive.BackUp(original));
    MemoryVolume& volume = archive.dir.Volume();
    // Room in each file for none of the new data, for a header, and for some chunks. A new file
    // gets less than the smallest volume, as the files share one disk.
    for (const uint64_t room : {uint64_t{0}, uint64_t{700}, 20 * kKiB}) {
      SCOPED_TRACE(std::string(form.name) + ", room " + std::to_string(room));
      std::map<std::u16string, Bytes> before;
      for (const auto& [name, content] : volume.files) {
        before[name] = content->bytes;
        content->capacity = content->bytes.size() + room;
      }
      volume.newFileCapacity = std::min<uint64_t>(room, 700);
      TestDisk disk(edited);
      TestTracker tracker(original, edited);
      const Common::Error error = archive.Save(1, disk, &tracker);
      EXPECT_EQ(General::Error::StatusFromError(error), kDiskFull) << Describe(error);

      for (auto& [name, content] : volume.files) {
        content->capacity = MemoryContent().capacity;
      }
      volume.newFileCapacity = MemoryContent().capacity;
      EXPECT_CONTENTS(archive, original);
    }
  }
}

}  // namespace
}  // namespace Kernel
