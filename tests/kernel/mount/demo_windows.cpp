// The demonstration behind scripts/demo. The host's part is examples/mount_example.c; this program
// adds what a machine without the kernel driver lacks: a stand-in for the driver, which serves the
// mounted disk inside this process, and the backup that the library itself never makes.
//
// Usage: kov_demo IMAGE FILE SAVED PASSWORD. IMAGE is a volume image, FILE a file to add to it as
// "f", SAVED where the disk of the new point is written. The paths are Linux paths.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "../../../examples/mount_example.h"
#include "common/text.h"
#include "file/windows/host_dir.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/driver/driver_stand_in.h"
#include "support/driver/mounted_disk.h"
#include "support/host.h"
#include "support/image/test_backup.h"

namespace {

using Clock = std::chrono::steady_clock;

class Steps {
 public:
  // Runs the action at once, prints its label with the elapsed time and hands its result back. The
  // result is held in a variable, so an action must return a value: steps with nothing to report
  // return 0. An action that throws prints no line.
  template <class Action>
  auto Do(const char* what, Action action) {
    const Clock::time_point start = Clock::now();
    auto result = action();
    // The cast drops the fraction, so a step of 1.9 ms is shown as 1 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("%-58s %6lld ms\n", what, static_cast<long long>(ms.count()));
    std::fflush(stdout);
    return result;
  }
};

// Rounds up to whole KiB: 1 and 1024 bytes both give "1 KiB", 1025 bytes give "2 KiB", and 0 gives
// "0 KiB".
std::string Size(uint64_t bytes) {
  return std::to_string((bytes + 1023) / 1024) + " KiB";
}

// Adds up the direct entries only, without descending into subfolders.
uint64_t FolderSize(const std::string& folder) {
  uint64_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    size += entry.file_size();
  }
  return size;
}

// Turns a status other than 0 into an exception, which ends the demo through the handler in main.
void Require(uint32_t status, const char* what) {
  if (status != 0) {
    throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
  }
}

int Demo(const std::string& image, const std::string& file, const std::string& saved,
         const std::u16string& password) {
  std::printf(
      "The kernel driver is a stand-in: it runs inside this process and serves the mounted "
      "disk from the changes file, as the driver would.\n");
  resizer::RegisterFAT16Processor();
  resizer::RegisterFAT32Processor();
  resizer::RegisterNTFSProcessor();
  const TempDir archives;
  const TempDir work;
  // Only reinterprets the pointer, as wchar_t has 16 bits on Windows. The string must outlive
  // every use of the result, and an empty one gives a pointer to an empty text, not null.
  const auto wide = [](const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
  };
  Steps steps;

  const BackupOptions options{.kind = ArchiveKind::Container, .password = password};
  TestDisk volume(image);
  const uint32_t oldId = steps.Do("back the volume up into an encrypted archive", [&] {
    return BackUpToNewArchive(volume, *CreateCurrentDir()->OpenDir(WindowsPath(archives.Path())),
                              u"demo.kov", options);
  });
  std::printf("  volume %s, archive %s\n", Size(volume.SizeInBytes()).c_str(),
              Size(FolderSize(archives.Path())).c_str());
  // Counted before the save, because the new point's items are numbered behind all those there are
  // now.
  const uint32_t itemCount =
      OpenBackup(*CreateCurrentDir()->OpenDir(WindowsPath(archives.Path())), u"demo.kov", options)
          ->GetItemCount();

  // GetModuleHandleW finds only a module that is already loaded in the process; it does not load
  // one.
  DriverStandIn driver(GetModuleHandleW(L"kov_divedir.dll"));
  // A named variable, since the entry in paths points into its buffer during both mounts.
  const std::u16string archive = WindowsPath(archives / "demo.kov");
  const wchar_t* paths[] = {wide(archive)};
  Require(steps.Do("open the driver", [] { return example_start(); }), "vbInit");

  uint32_t device = 0;
  Require(steps.Do("mount the backup",
                   [&] { return example_mount(paths, 1, wide(password), oldId, 7, &device); }),
          "mount");
  const std::string mounted = work / "mounted.img";
  const std::string edited = work / "edited.img";
  steps.Do("add a file to the mounted volume", [&] {
    MountedDisk disk(driver.devices.at(device));
    WriteHostFile(mounted, disk.Content());
    // The tool edits a copy, and the edited image is then handed to the mounted disk as its new
    // content.
    std::filesystem::copy_file(mounted, edited);
    // mcopy works on FAT only, so this step needs IMAGE to hold a FAT volume.
    RunChecked("mcopy -i " + Quote(edited) + " " + Quote(file) + " ::/F");
    disk.ChangeTo(ReadHostFile(edited));
    return 0;
  });
  std::printf("  added %s\n", Size(std::filesystem::file_size(file)).c_str());
  const uint64_t before = FolderSize(archives.Path());
  Require(steps.Do("save the change as a new backup point",
                   [&] { return example_save(device, wide(password)); }),
          "save");
  std::printf("  archive %s -> %s\n", Size(before).c_str(),
              Size(FolderSize(archives.Path())).c_str());

  Require(steps.Do("mount the new point",
                   [&] {
                     // With 2 items before the save and the partition at 1, the new point is item
                     // 2 and its partition item 2 + 1 = 3.
                     return example_mount(paths, 1, wide(password), itemCount + oldId, 7, &device);
                   }),
          "mount");
  steps.Do("read the new point's disk", [&] {
    WriteHostFile(saved, MountedDisk(driver.devices.at(device)).Content());
    return 0;
  });
  // The second mount overwrote the device number, so this ends the new point's mount, after its
  // disk was read.
  Require(example_unplug(device), "unplug");
  Require(example_stop(), "vbDone");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kov_demo IMAGE FILE SAVED PASSWORD\n");
    return 2;
  }
  try {
    return Demo(argv[1], argv[2], argv[3], Utf8ToUtf16(argv[4]));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "demo failed: %s\n", failure.what());
  } catch (const Common::Error& failure) {
    std::fprintf(stderr, "demo failed: %s\n", Describe(failure).c_str());
  }
  // Both handlers end up here: 1 tells a failed run from wrong usage, which gives 2.
  return 1;
}
