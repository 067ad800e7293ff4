// The whole road through the shipped DLL: a backup is mounted, the driver stand-in writes to the
// disk, the dismount saves a new point, and both points are mounted again. Disk contents are
// checked with the file systems' own tools.
#include <filesystem>

#include "file/windows/host_dir.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/disk/test_disk.h"
#include "support/driver/driver_stand_in.h"
#include "support/driver/library.h"
#include "support/driver/mounted_disk.h"
#include "support/expect.h"
#include "support/image/test_backup.h"

namespace {

struct FileSystem {
  const char* name;
  const char* make;   // Makes the image "$1".
  const char* add;    // Copies the file "$2" into the image "$1" as "f".
  const char* check;  // Checks the image "$1" without changing it.
  const char* cat;    // Prints "f" of the image "$1".
  // Without a processor nothing changes the volume but the host.
  bool exact;
};

const FileSystem kFileSystems[] = {
    {"fat", "mkfs.fat -C -F 16 \"$1\" 16384 >/dev/null", "mcopy -i \"$1\" \"$2\" ::/F",
     "fsck.fat -n \"$1\"", "mtype -i \"$1\" ::/F", false},
    {"ntfs",
     "truncate -s 16M \"$1\" && mkntfs -F -Q -s 512 -c 4096 -p 2048 -H 255 -S 63 \"$1\" >/dev/null",
     "ntfscp \"$1\" \"$2\" /f >/dev/null", "ntfsfix -n \"$1\"", "ntfscat \"$1\" /f", false},
    {"ext4", "mke2fs -q -F -t ext4 \"$1\" 8M",
     "debugfs -w -R \"write $2 f\" \"$1\" >/dev/null 2>&1", "e2fsck -fn \"$1\"",
     "debugfs -R 'cat /f' \"$1\" 2>/dev/null", true},
};

std::string RunScript(const char* script, const std::string& image, const std::string& file = {}) {
  return RunChecked("set -- " + Quote(image) + " " + Quote(file) + "; " + script);
}

struct Case {
  const FileSystem* fileSystem;
  ArchiveKind kind;
  bool encrypted;
};

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.fileSystem->name) +
         (info.param.kind == ArchiveKind::Container ? "_container" : "_volumes") +
         (info.param.encrypted ? "_encrypted" : "_plain");
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const FileSystem& fileSystem : kFileSystems) {
    for (const ArchiveKind kind : {ArchiveKind::VolumeSet, ArchiveKind::Container}) {
      for (const bool encrypted : {false, true}) {
        cases.push_back({&fileSystem, kind, encrypted});
      }
    }
  }
  return cases;
}

class RoundTrip : public testing::TestWithParam<Case>, public Library {
 protected:
  RoundTrip() {
    resizer::RegisterFAT16Processor();
    resizer::RegisterFAT32Processor();
    resizer::RegisterNTFSProcessor();
    if (GetParam().encrypted) {
      options_.password = u"s3cret pass";
    }
    options_.kind = GetParam().kind;
  }

  std::unique_ptr<rio_dir> ArchiveDir() const {
    return CreateCurrentDir()->OpenDir(WindowsPath(archives_.Path()));
  }

  // Answers the device's number, or 0 with the status in `status`.
  uint32_t MountPoint(uint32_t volumeId, uint32_t& status) {
    const std::u16string path = WindowsPath(archives_ / "arch.kov");
    const wchar_t* paths[] = {reinterpret_cast<const wchar_t*>(path.c_str())};
    const VbMountVolume volume{.volumeId = volumeId, .letterIndex = 7};
    const VbMountParams params{
        .size = sizeof(params),
        .pathCount = 1,
        .paths = paths,
        .password = options_.password.empty()
                        ? nullptr
                        : reinterpret_cast<const wchar_t*>(options_.password.c_str()),
        .volumeCount = 1,
        .volumes = &volume};
    status = vbMountKov(&params);
    return status == 0 ? driver_.devices.rbegin()->first : 0;
  }

  uint32_t MountPoint(uint32_t volumeId) {
    uint32_t status = 0;
    const uint32_t device = MountPoint(volumeId, status);
    EXPECT_EQ(status, 0u);
    return device;
  }

  // The disk of a mounted device, written to a host file.
  std::string SaveDisk(uint32_t device, const std::string& name) {
    const std::string path = work_ / name;
    WriteHostFile(path, MountedDisk(driver_.devices.at(device)).Content());
    return path;
  }

  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir archives_;
  TempDir work_;
  BackupOptions options_;
  DriverStandIn driver_{Module()};
};

TEST_P(RoundTrip, ASavedChangeShowsInTheNewPointAndNotInTheOld) {
  const FileSystem& fileSystem = *GetParam().fileSystem;
  const std::string original = work_ / "original.img";
  RunScript(fileSystem.make, original);
  TestDisk source(original);
  const uint32_t oldId = BackUpToNewArchive(source, *ArchiveDir(), u"arch.kov", options_);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(vbInit(nullptr), 0u);

  // Mount, and let the driver write what a host would have written.
  uint32_t device = MountPoint(oldId);
  ASSERT_NE(device, 0u);
  const std::string mounted = SaveDisk(device, "mounted.img");
  RunScript(fileSystem.check, mounted);
  const std::string edited = work_ / "edited.img";
  std::filesystem::copy_file(mounted, edited);
  WriteHostFile(work_ / "f", ToBytes("a file added on the mounted volume\n"));
  RunScript(fileSystem.add, edited, work_ / "f");
  MountedDisk(driver_.devices.at(device)).ChangeTo(ReadHostFile(edited));
  EXPECT_EQ(vbDismountWithSave(device, options_.password.empty() ? nullptr
                                                                 : reinterpret_cast<const wchar_t*>(
                                                                       options_.password.c_str())),
            0u);

  // The new point is the partition of a point added behind every item there was.
  const uint32_t newId = itemCount + oldId;
  device = MountPoint(newId);
  ASSERT_NE(device, 0u);
  const std::string saved = SaveDisk(device, "saved.img");
  RunScript(fileSystem.check, saved);
  EXPECT_EQ(RunScript(fileSystem.cat, saved), "a file added on the mounted volume\n");
  if (fileSystem.exact) {
    EXPECT_TRUE(EqualBytes(ReadHostFile(saved), ReadHostFile(edited)));
  }
  EXPECT_EQ(vbUnPlug(device), 0u);

  device = MountPoint(oldId);
  ASSERT_NE(device, 0u);
  const std::string old = SaveDisk(device, "old.img");
  EXPECT_TRUE(EqualBytes(ReadHostFile(old), ReadHostFile(mounted)));
  if (fileSystem.exact) {
    EXPECT_TRUE(EqualBytes(ReadHostFile(old), ReadHostFile(original)));
  }
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_EQ(vbDone(), 0u);

  for (const std::string& name : FilesIn(Folder())) {
    EXPECT_FALSE(name.ends_with(".mount")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Mount, RoundTrip, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
