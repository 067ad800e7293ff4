// The whole road through the shipped DLL: a backup is mounted, the driver stand-in writes to the
// disk, the dismount saves a new point, and both points are mounted again. Disk contents are
// checked with the file systems' own tools.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include "support/latch.h"

#include "backup/container_format.h"
#include "backup/container_node.h"
#include "common/byte_view.h"
#include "common/text.h"
#include "file/windows/handle.h"
#include "file/windows/host_dir.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/driver/driver_stand_in.h"
#include "support/driver/library.h"
#include "support/driver/mounted_disk.h"
#include "support/expect.h"
#include "support/image/test_backup.h"
#include "support/windows/mapped_folder.h"
#include "support/windows/volume_names.h"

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

// Whether the path of the open file holds `part`.
bool PathContains(HANDLE file, std::wstring_view part) {
  wchar_t name[MAX_PATH] = {};
  return GetFinalPathNameByHandleW(file, name, MAX_PATH, 0) != 0 &&
         std::wstring_view(name).find(part) != std::wstring_view::npos;
}

// The path of the mounted item beside the device's changes file.
std::wstring MountedItemOf(const DriverStandIn::Device& device) {
  wchar_t name[MAX_PATH] = {};
  EXPECT_NE(GetFinalPathNameByHandleW(device.changesFile.Get(), name, MAX_PATH, 0), 0u);
  return std::wstring(name) + L".item";
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The changes file is laid out as the driver reads and writes it: the changed sectors begin right
// at the parameter record's end and fill the file up to the region table. The layout is written out
// here apart from the library's.
void ExpectLaidOutForTheDriver(const DriverStandIn::Device& device) {
  struct Region {
    uint64_t firstSector;
    uint64_t sectorCount;
    uint64_t fileOffset;
  };
  struct Trailer {
    uint64_t fileSize;
    uint32_t tableSize;
    uint32_t sectorSize;
  };
  constexpr size_t kRecordSizeOffset = 4;

  const HANDLE file = device.changesFile.Get();
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  Bytes content(size.QuadPart);
  DWORD done = 0;
  OVERLAPPED start{};
  ASSERT_TRUE(ReadFile(file, content.data(), content.size(), &done, &start));
  const ByteView bytes(content);
  const auto recordSize = bytes.Read<uint32_t>(kRecordSizeOffset);
  const auto trailer = bytes.Read<Trailer>(content.size() - sizeof(Trailer));
  const uint64_t dataEnd = content.size() - sizeof(Trailer) - trailer.tableSize;
  uint64_t firstData = dataEnd;
  uint64_t dataSize = 0;
  for (uint64_t entry = dataEnd; entry < dataEnd + trailer.tableSize; entry += sizeof(Region)) {
    const auto region = bytes.Read<Region>(entry);
    dataSize += region.sectorCount * trailer.sectorSize;
    firstData = std::min(firstData, region.fileOffset);
  }
  EXPECT_EQ(firstData, recordSize);
  EXPECT_EQ(dataEnd, recordSize + dataSize);
}

const wchar_t* Wide(const std::u16string& text) {
  return text.empty() ? nullptr : reinterpret_cast<const wchar_t*>(text.c_str());
}

class Mounting : public Library {
 protected:
  Mounting() {
    resizer::RegisterFAT16Processor();
    resizer::RegisterFAT32Processor();
    resizer::RegisterNTFSProcessor();
  }

  // Backs a new image of `fileSystem` up, and answers the partition's id.
  uint32_t BackUpNewVolume(const FileSystem& fileSystem) {
    RunScript(fileSystem.make, original_);
    TestDisk source(original_);
    return BackUpToNewArchive(source, *ArchiveDir(), u"arch.kov", options_);
  }

  // The digest of every archive file.
  std::string ArchiveDigests() const {
    return RunChecked("cd " + Quote(archives_.Path()) + " && sha256sum *");
  }

  // Names of changes files, or of the files with `extension`, that are left behind.
  std::vector<std::string> LeftChangesFiles(const std::string& extension = ".mount") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder())) {
      if (entry.path().extension() == extension) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  std::unique_ptr<rio_dir> ArchiveDir() const {
    return CreateCurrentDir()->OpenDir(WindowsPath(archives_.Path()));
  }

  // Mounts the partitions `ids` of the archive in one call, on the drives H, I and on.
  uint32_t MountTogether(std::initializer_list<uint32_t> ids) {
    const std::u16string path = WindowsPath(archives_ / "arch.kov");
    const wchar_t* paths[] = {Wide(path)};
    std::vector<VbMountVolume> volumes;
    for (const uint32_t id : ids) {
      volumes.push_back({.volumeId = id, .letterIndex = static_cast<uint32_t>(7 + volumes.size())});
    }
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = 1,
                               .paths = paths,
                               .password = Wide(options_.password),
                               .volumeCount = static_cast<uint32_t>(volumes.size()),
                               .volumes = volumes.data()};
    return vbMountKov(&params);
  }

  // Answers the device's number, or 0 with the status in `status`.
  uint32_t MountPoint(uint32_t volumeId, uint32_t& status, const std::u16string& password,
                      const std::u16string& path, uint8_t readOnly = 0) {
    const wchar_t* paths[] = {Wide(path)};
    const VbMountVolume volume{.volumeId = volumeId, .letterIndex = 7, .readOnly = readOnly};
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = 1,
                               .paths = paths,
                               .password = Wide(password),
                               .volumeCount = 1,
                               .volumes = &volume};
    status = vbMountKov(&params);
    return status == 0 ? driver_.devices.rbegin()->first : 0;
  }
  uint32_t MountPoint(uint32_t volumeId, uint32_t& status, const std::u16string& password) {
    return MountPoint(volumeId, status, password, WindowsPath(archives_ / "arch.kov"));
  }
  uint32_t MountPoint(uint32_t volumeId, uint32_t& status) {
    return MountPoint(volumeId, status, options_.password);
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

  // Writes the file "G" that holds `text` on the mounted device of a FAT volume.
  void Edit(uint32_t device, const std::string& text) {
    const std::string edited = SaveDisk(device, "edited.img");
    WriteHostFile(work_ / "g", ToBytes(text));
    RunChecked("mcopy -o -i " + Quote(edited) + " " + Quote(work_ / "g") + " ::/G");
    MountedDisk(driver_.devices.at(device)).ChangeTo(ReadHostFile(edited));
  }

  // The `files` of what mounting the FAT volume `id` shows, one after the other.
  std::string FilesOf(uint32_t id, const std::string& files = "F G") {
    uint32_t status = 0;
    const uint32_t device = MountPoint(id, status);
    if (device == 0) {
      return "no mount: " + std::to_string(status);
    }
    const std::string disk = SaveDisk(device, "shown.img");
    EXPECT_EQ(vbUnPlug(device), 0u);
    return RunChecked("for file in " + files + "; do mtype -i " + Quote(disk) + " ::/$file; done");
  }

  // What mounting `id` shows.
  Bytes MountedContent(uint32_t id) {
    uint32_t status = 0;
    const uint32_t device = MountPoint(id, status);
    if (device == 0) {
      ADD_FAILURE() << "no mount: " << status;
      return {};
    }
    Bytes content = MountedDisk(driver_.devices.at(device)).Content();
    EXPECT_EQ(vbUnPlug(device), 0u);
    return content;
  }

  // Also a network share.
  MappedFolder archives_;
  TempDir work_;
  const std::string original_ = work_ / "original.img";
  BackupOptions options_;
  DriverStandIn driver_{Module()};
};

class RoundTrip : public Mounting, public testing::TestWithParam<Case> {
 protected:
  RoundTrip() {
    if (GetParam().encrypted) {
      options_.password = u"s3cret pass";
    }
    options_.kind = GetParam().kind;
  }
};

TEST_P(RoundTrip, ASavedChangeShowsInTheNewPointAndNotInTheOld) {
  const FileSystem& fileSystem = *GetParam().fileSystem;
  const uint32_t oldId = BackUpNewVolume(fileSystem);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(vbInit(nullptr), 0u);

  // Mount, and let the driver write what a host would have written.
  uint32_t device = MountPoint(oldId);
  ASSERT_NE(device, 0u);
  ExpectLaidOutForTheDriver(driver_.devices.at(device));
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
  EXPECT_EQ(LeftChangesFiles(".item"), std::vector<std::string>());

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
    EXPECT_TRUE(EqualBytes(ReadHostFile(old), ReadHostFile(original_)));
  }
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_EQ(vbDone(), 0u);

  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Mount, RoundTrip, testing::ValuesIn(AllCases()), CaseName);

// On a mounted FAT or NTFS the host may make a file system that no processor knows. The saved point
// states plain sectors and checks, and its restore onto a target of the partition's size gives back
// what the host left, which the tool accepts.
class AnotherFileSystem : public Mounting, public testing::TestWithParam<const FileSystem*> {};

TEST_P(AnotherFileSystem, MadeOnTheMountedDiskIsRestoredAsTheHostLeftIt) {
  const uint32_t oldId = BackUpNewVolume(*GetParam());
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(vbInit(nullptr), 0u);
  const uint32_t device = MountPoint(oldId);
  ASSERT_NE(device, 0u);
  const std::string edited = SaveDisk(device, "edited.img");
  RunScript("mke2fs -q -F -t ext4 \"$1\"", edited);
  const Bytes content = ReadHostFile(edited);
  MountedDisk(driver_.devices.at(device)).ChangeTo(content);
  EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u);
  EXPECT_EQ(vbDone(), 0u);

  const auto reader = OpenBackup(*ArchiveDir(), u"arch.kov", options_);
  const uint32_t newId = itemCount + oldId;
  PartitionInformation record;
  resizer::PartitionImageParameters stored;
  ASSERT_OK(reader->GetPartitionImageParameters(newId, record, stored));
  EXPECT_EQ(record.fsType, resizer::FSType::None);
  EXPECT_OK(reader->CheckPartition(newId, record));
  TestDisk target(content.size() / 512);
  PartitionInformation placement = PlacementOn(target);
  ASSERT_OK(reader->RestorePartition(newId, placement, {}, resizer::RestoreMode::Plain, nullptr));
  EXPECT_TRUE(target.Content() == content);
  const std::string restored = work_ / "restored.img";
  target.SaveTo(restored);
  RunScript(kFileSystems[2].check, restored);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Mount, AnotherFileSystem,
                         testing::Values(&kFileSystems[0], &kFileSystems[1]),
                         [](const auto& info) { return std::string(info.param->name); });

// The NTFS here ends short of its partition, and the partition minus one is not a whole number of
// clusters, so each mount's fix-up writes the spare boot sector into the partition's last sector,
// beyond the file system. A save that finds only that there stores the volume by its analysis; a
// host's writes beyond the file system, into the partition's last sector too, come back with the
// saved point, stored whole, whose mounts leave that sector as the host did. Either way the new
// point shows what the host left, and the tool reads the file system.
class TailWrites : public Mounting, public testing::Test {};

TEST_F(TailWrites, ASaveKeepsWhatTheHostWroteBeyondTheFileSystem) {
  const FileSystem& ntfs = kFileSystems[1];
  const uint32_t oldId = BackUpNewVolume(ntfs);
  PartitionInformation record;
  resizer::PartitionImageParameters stored;
  ASSERT_OK(OpenBackup(*ArchiveDir(), u"arch.kov", options_)
                ->GetPartitionImageParameters(oldId, record, stored));
  ASSERT_LT(record.fsSectors + 2, record.partitionSectors);
  ASSERT_NE((record.partitionSectors - 1) % record.sectorsPerBlock, 0u);
  ASSERT_EQ(vbInit(nullptr), 0u);
  for (const bool beyond : {false, true}) {
    SCOPED_TRACE(beyond ? "written beyond" : "nothing written beyond");
    const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
    uint32_t device = MountPoint(oldId);
    ASSERT_NE(device, 0u);
    const std::string edited = SaveDisk(device, "edited.img");
    WriteHostFile(work_ / "f", ToBytes("a file added on the mounted volume\n"));
    RunScript(ntfs.add, edited, work_ / "f");
    Bytes content = ReadHostFile(edited);
    if (beyond) {
      FillBytes(ByteSpan(content).subspan((record.fsSectors + 1) * 512, 512), 0xA5);
      FillBytes(ByteSpan(content).last(512), 0x5A);
    }
    MountedDisk(driver_.devices.at(device)).ChangeTo(content);
    EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u);

    const uint32_t newId = itemCount + oldId;
    PartitionInformation saved;
    ASSERT_OK(OpenBackup(*ArchiveDir(), u"arch.kov", options_)
                  ->GetPartitionImageParameters(newId, saved, stored));
    EXPECT_OK(saved.status);
    EXPECT_EQ(stored.description.sectorBySector, beyond);
    device = MountPoint(newId);
    ASSERT_NE(device, 0u);
    const std::string shown = SaveDisk(device, "shown.img");
    EXPECT_EQ(vbUnPlug(device), 0u);
    EXPECT_TRUE(EqualBytes(ReadHostFile(shown), content));
    if (!beyond) {
      // The host's last sector is no spare boot sector, which the tool would ask to mend on the
      // host's disk too.
      RunScript(ntfs.check, shown);
    }
    EXPECT_EQ(RunScript(ntfs.cat, shown), "a file added on the mounted volume\n");
  }
  EXPECT_EQ(vbDone(), 0u);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

// A host that makes an NTFS over a mounted FAT leaves a volume that the save keeps whole, with the
// new file system's record. The NTFS's boot sector states the sectors up to its own backup boot
// sector, the partition's last, which lies beyond the clusters; a mount of the new point serves
// both as the host left them.
class NewFileSystem : public Mounting, public testing::Test {};

TEST_F(NewFileSystem, AnNtfsThatTheHostMadeOverAFatIsServedAsTheHostLeftIt) {
  const FileSystem& ntfs = kFileSystems[1];
  const uint32_t oldId = BackUpNewVolume(kFileSystems[0]);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t device = MountPoint(oldId);
  ASSERT_NE(device, 0u);
  const std::string edited = SaveDisk(device, "edited.img");
  RunChecked("mkntfs -F -Q -s 512 -c 4096 -p 2048 -H 255 -S 63 " + Quote(edited) + " >/dev/null");
  WriteHostFile(work_ / "f", ToBytes("a file added on the mounted volume\n"));
  RunScript(ntfs.add, edited, work_ / "f");
  RunScript(ntfs.check, edited);
  const Bytes content = ReadHostFile(edited);
  MountedDisk(driver_.devices.at(device)).ChangeTo(content);
  EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u);

  const uint32_t newId = itemCount + oldId;
  PartitionInformation saved;
  resizer::PartitionImageParameters stored;
  ASSERT_OK(OpenBackup(*ArchiveDir(), u"arch.kov", options_)
                ->GetPartitionImageParameters(newId, saved, stored));
  EXPECT_EQ(saved.fsType, resizer::FSType::NTFS);
  EXPECT_TRUE(stored.description.sectorBySector);
  device = MountPoint(newId);
  ASSERT_NE(device, 0u);
  const std::string shown = SaveDisk(device, "shown.img");
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_TRUE(EqualBytes(ReadHostFile(shown), content));
  RunScript(ntfs.check, shown);
  EXPECT_EQ(RunScript(ntfs.cat, shown), "a file added on the mounted volume\n");
  EXPECT_EQ(vbDone(), 0u);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

class Refusals : public Mounting, public testing::Test {
 protected:
  Refusals() {
    options_ = {.kind = ArchiveKind::Container, .password = u"right"};
    id_ = BackUpNewVolume(kFileSystems[0]);
    digests_ = ArchiveDigests();
    EXPECT_EQ(vbInit(nullptr), 0u);
  }

  ~Refusals() override {
    EXPECT_EQ(ArchiveDigests(), digests_);
    EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
    EXPECT_EQ(vbDone(), 0u);
  }

  // Mounts the partition, and writes a sector of ones at `sector`.
  uint32_t MountAndWrite(uint64_t sector) {
    const uint32_t device = MountPoint(id_);
    MountedDisk disk(driver_.devices.at(device));
    Bytes content = disk.Content();
    FillBytes(ByteSpan(content).subspan(sector * 512, 512), 0xFF);
    disk.ChangeTo(content);
    return device;
  }

  uint32_t id_ = 0;
  std::string digests_;
};

TEST_F(Refusals, AnUnplugOrAFailedSaveLeavesTheArchiveAsItWas) {
  EXPECT_EQ(vbUnPlug(MountAndWrite(100)), 0u);
  {
    // The driver hands back no changes of a disk mounted read-only, so its save adds no point.
    uint32_t status = 0;
    const uint32_t device =
        MountPoint(id_, status, u"right", WindowsPath(archives_ / "arch.kov"), /*readOnly=*/1);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(vbDismountWithSave(device, L"right"), 0u);
  }
  EXPECT_EQ(vbDismountWithSave(MountAndWrite(100), L"wrong"), 31u);
  EXPECT_EQ(vbDismountWithSave(MountAndWrite(100), nullptr), 31u);

  // A changes file whose trailer no longer fits it.
  const uint32_t device = MountAndWrite(100);
  const HANDLE file = driver_.devices.at(device).changesFile.Get();
  LARGE_INTEGER end{};
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END));
  end.QuadPart -= 16;
  DWORD written = 0;
  const uint64_t wrongSize = 12345;
  ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(file, &wrongSize, sizeof(wrongSize), &written, nullptr));
  EXPECT_EQ(vbDismountWithSave(device, L"right"), 31u);
}

// A container that lost its last bytes still mounts read-only, but a save into it could not
// complete, so a writable mount fails as that save would, before anything is served.
TEST_F(Refusals, ATruncatedContainerIsMountedOnlyReadOnly) {
  const std::string path = archives_ / "arch.kov";
  const Bytes whole = ReadHostFile(path);
  for (const size_t cut : {1, 100, 512}) {
    SCOPED_TRACE(cut);
    WriteHostFile(path, ConstByteSpan(whole).first(whole.size() - cut));
    digests_ = ArchiveDigests();
    const size_t logged = Log().size();
    uint32_t status = 0;
    EXPECT_EQ(MountPoint(id_, status, u"right"), 0u);
    EXPECT_EQ(status, 31u);
    const std::string log = Log().substr(logged);
    EXPECT_NE(log.find("error 0x250000b"), std::string::npos) << log;
    EXPECT_NE(log.find("error 0x4000d"), std::string::npos) << log;
    const uint32_t device =
        MountPoint(id_, status, u"right", WindowsPath(archives_ / "arch.kov"), /*readOnly=*/1);
    ASSERT_EQ(status, 0u) << Log().substr(logged);
    EXPECT_EQ(vbUnPlug(device), 0u);
  }
}

// Without an intact mounted item a save cannot tell which partition was mounted.
TEST_F(Refusals, ASaveWhoseMountedItemIsGoneOrDamagedFails) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "gone");
    const uint32_t device = MountAndWrite(100);
    const std::wstring mountedItem = MountedItemOf(driver_.devices.at(device));
    if (damaged) {
      // A digit of the string id.
      const UniqueHandle item(CreateFileW(mountedItem.c_str(), GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      OVERLAPPED position{.Offset = 20};
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(item.Get(), "x", 1, &written, &position));
    } else {
      ASSERT_TRUE(DeleteFileW(mountedItem.c_str()));
    }
    EXPECT_EQ(vbDismountWithSave(device, L"right"), 31u);
    EXPECT_NE(Log().find("Error 0x250000a"), std::string::npos) << Log();
    EXPECT_FALSE(Exists(mountedItem));
  }
}

// An older volume of a set may be kept elsewhere. A disk whose data lies partly in it would fail
// to read there, and its save could not finish, so it is mounted read-only or not at all; a disk
// whose data is all at hand is mounted and saved as ever, and the set reads whole once the volume
// is back.
class AwayVolume : public Mounting, public testing::TestWithParam<bool> {
 protected:
  AwayVolume() {
    if (GetParam()) {
      options_.password = u"s3cret pass";
    }
  }

  const wchar_t* Password() const { return Wide(options_.password); }

  std::string Listing() const {
    return RunChecked("cd " + Quote(archives_.Path()) + " && ls | xargs");
  }
};

TEST_P(AwayVolume, OnlyADiskWhoseDataIsAtHandIsMountedWritable) {
  // Random data over many chunks, most of which an edit leaves where they are.
  const FileSystem& fat = kFileSystems[0];
  RunScript(fat.make, original_);
  const Bytes random = RandomBytes(1024 * 1024, 5);
  WriteHostFile(work_ / "r", random);
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  TestDisk source(original_);
  const uint32_t firstId = BackUpToNewArchive(source, *ArchiveDir(), u"arch.kov", options_);
  const uint32_t edits = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount() + firstId;
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t device = MountPoint(firstId);
  ASSERT_NE(device, 0u);
  Edit(device, "an edit of the first volume\n");
  ASSERT_EQ(vbDismountWithSave(device, Password()), 0u) << Log();

  // Of another size, so that its backup builds on nothing before it.
  const uint32_t secondPoint = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  const std::string other = work_ / "other.img";
  RunChecked("mkfs.fat -C -F 16 " + Quote(other) + " 20480 >/dev/null");
  WriteHostFile(work_ / "f", ToBytes("on the second volume\n"));
  RunScript(fat.add, other, work_ / "f");
  TestDisk otherDisk(other);
  const uint32_t secondId = BackUpToArchive(otherDisk, *ArchiveDir(), u"arch.kov", options_);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(Listing(), "arch.kov arch2.kov arch3.kov\n");
  RunChecked("mv " + Quote(archives_ / "arch.kov") + " " + Quote(work_ / "away"));

  // The edit's records lie in the second volume, most of its data in the first.
  const std::u16string last = WindowsPath(archives_ / "arch3.kov");
  uint32_t status = 0;
  const std::string digests = ArchiveDigests();
  EXPECT_EQ(MountPoint(edits, status, options_.password, last), 0u);
  EXPECT_EQ(status, 2u) << Log();
  EXPECT_EQ(ArchiveDigests(), digests);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(LeftChangesFiles(".item"), std::vector<std::string>());
  device = MountPoint(edits, status, options_.password, last, /*readOnly=*/1);
  ASSERT_EQ(status, 0u) << Log();
  EXPECT_EQ(vbUnPlug(device), 0u);

  device = MountPoint(secondId, status, options_.password, last);
  ASSERT_EQ(status, 0u) << Log();
  Edit(device, "saved with the first volume away\n");
  EXPECT_EQ(vbDismountWithSave(device, Password()), 0u) << Log();
  EXPECT_EQ(Listing(), "arch2.kov arch3.kov arch4.kov\n");

  RunChecked("mv " + Quote(work_ / "away") + " " + Quote(archives_ / "arch.kov"));
  EXPECT_EQ(FilesOf(itemCount + (secondId - secondPoint)),
            "on the second volume\nsaved with the first volume away\n");
  device = MountPoint(edits);
  ASSERT_NE(device, 0u);
  const std::string edited = SaveDisk(device, "edited.img");
  EXPECT_EQ(vbUnPlug(device), 0u);
  RunScript(fat.check, edited);
  EXPECT_EQ(RunChecked("mtype -i " + Quote(edited) + " ::/G"), "an edit of the first volume\n");
  EXPECT_TRUE(EqualBytes(ToBytes(RunChecked("mtype -i " + Quote(edited) + " ::/R")), random));
  EXPECT_EQ(vbDone(), 0u);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Mount, AwayVolume, testing::Bool(),
                         [](const auto& info) { return info.param ? "encrypted" : "plain"; });

// A container's save needs every one of its volumes, whichever hold the partition, so while one is
// not at hand its disks are mounted read-only or not at all.
class AwayContainerVolume : public Mounting, public testing::Test {};

TEST_F(AwayContainerVolume, LeavesOnlyAReadOnlyMount) {
  options_.kind = ArchiveKind::Container;
  const FileSystem& fat = kFileSystems[0];
  RunScript(fat.make, original_);
  WriteHostFile(work_ / "r", RandomBytes(1024 * 1024, 6));
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  CreateContainer(*ArchiveDir(), u"arch1.kov", {.blockSize = 4096, .volumeBlocks = 64});
  TestDisk source(original_);
  const uint32_t id = BackUpToArchive(source, *ArchiveDir(), u"arch1.kov", options_);
  // The random file's data, in the middle: the list of points lies in the last volume.
  const std::string away = "arch3.kov";
  ASSERT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && ls | sort -V | xargs"),
            "arch1.kov arch2.kov arch3.kov arch4.kov arch5.kov\n");
  const std::u16string path = WindowsPath(archives_ / "arch1.kov");
  ASSERT_EQ(vbInit(nullptr), 0u);

  RunChecked("mv " + Quote(archives_ / away) + " " + Quote(work_ / "away"));
  const std::string digests = ArchiveDigests();
  uint32_t status = 0;
  EXPECT_EQ(MountPoint(id, status, u"", path), 0u);
  EXPECT_EQ(status, 2u) << Log();
  EXPECT_EQ(ArchiveDigests(), digests);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(LeftChangesFiles(".item"), std::vector<std::string>());
  uint32_t device = MountPoint(id, status, u"", path, /*readOnly=*/1);
  ASSERT_EQ(status, 0u) << Log();
  EXPECT_EQ(vbUnPlug(device), 0u);

  RunChecked("mv " + Quote(work_ / "away") + " " + Quote(archives_ / away));
  device = MountPoint(id, status, u"", path);
  ASSERT_EQ(status, 0u) << Log();
  Edit(device, "saved with every volume back\n");
  EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log();
  EXPECT_EQ(vbDone(), 0u);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

// A save opens the archive to append, and that refuses an archive one of whose volumes is at hand
// but cut short or damaged, wherever the partition's data lies. Such a disk would take writes that
// no save could keep, so it is mounted read-only or not at all: a writable mount fails as its save
// would, and leaves nothing behind. Once the volume is whole again, the disk is mounted and saved.
class DamagedVolume : public Mounting,
                      public testing::TestWithParam<std::tuple<ArchiveKind, bool>> {
 protected:
  DamagedVolume() {
    options_.kind = std::get<0>(GetParam());
    if (std::get<1>(GetParam())) {
      options_.password = u"s3cret pass";
    }
  }
};

TEST_P(DamagedVolume, LeavesOnlyAReadOnlyMount) {
  const FileSystem& fat = kFileSystems[0];
  RunScript(fat.make, original_);
  WriteHostFile(work_ / "r", RandomBytes(1024 * 1024, 7));
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  TestDisk source(original_);
  std::u16string name = u"arch.kov";
  std::string damaged;
  uint32_t id = 0;
  if (options_.kind == ArchiveKind::Container) {
    // The volume in the middle holds data of the random file.
    name = u"arch1.kov";
    CreateContainer(*ArchiveDir(), name, {.blockSize = 4096, .volumeBlocks = 64});
    id = BackUpToArchive(source, *ArchiveDir(), name, options_);
    ASSERT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && ls | sort -V | xargs"),
              "arch1.kov arch2.kov arch3.kov arch4.kov arch5.kov\n");
    damaged = "arch3.kov";
  } else {
    // The disk mounted is backed up alone into the second volume; the first is damaged.
    BackUpToNewArchive(source, *ArchiveDir(), name, options_);
    const std::string other = work_ / "other.img";
    RunChecked("mkfs.fat -C -F 16 " + Quote(other) + " 20480 >/dev/null");
    WriteHostFile(work_ / "f", ToBytes("on the second volume\n"));
    RunScript(fat.add, other, work_ / "f");
    TestDisk otherDisk(other);
    id = BackUpToArchive(otherDisk, *ArchiveDir(), name, options_);
    name = u"arch2.kov";
    ASSERT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && ls | xargs"),
              "arch.kov arch2.kov\n");
    damaged = "arch.kov";
  }
  const std::u16string path = WindowsPath(archives_ / Utf16ToUtf8(name));
  const std::string damagedPath = archives_ / damaged;
  const Bytes whole = ReadHostFile(damagedPath);
  ASSERT_EQ(vbInit(nullptr), 0u);

  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
  } damages[] = {
      {"cut by 4 KiB", [](Bytes& bytes) { bytes.resize(bytes.size() - 4096); }},
      {"its header", [](Bytes& bytes) { bytes[20] ^= 1; }},
      {"emptied", [](Bytes& bytes) { bytes.clear(); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    Bytes bytes = whole;
    damage(bytes);
    WriteHostFile(damagedPath, bytes);
    const std::string digests = ArchiveDigests();
    const std::vector<std::string> items = LeftChangesFiles(".item");
    const size_t logged = Log().size();
    uint32_t status = 0;
    EXPECT_EQ(MountPoint(id, status, options_.password, path), 0u);
    EXPECT_EQ(status, 31u) << Log().substr(logged);
    // The save's own refusal.
    EXPECT_NE(Log().find("error 0x250000b", logged), std::string::npos) << Log().substr(logged);
    EXPECT_EQ(ArchiveDigests(), digests);
    EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
    EXPECT_EQ(LeftChangesFiles(".item"), items);

    const uint32_t device = MountPoint(id, status, options_.password, path, /*readOnly=*/1);
    ASSERT_EQ(status, 0u) << Log().substr(logged);
    if (options_.kind == ArchiveKind::VolumeSet) {
      const std::string shown = SaveDisk(device, "shown.img");
      RunScript(fat.check, shown);
      EXPECT_EQ(RunScript(fat.cat, shown), "on the second volume\n");
    }
    EXPECT_EQ(vbDismountWithSave(device, Wide(options_.password)), 0u);
    EXPECT_EQ(ArchiveDigests(), digests);
  }

  WriteHostFile(damagedPath, whole);
  uint32_t status = 0;
  const uint32_t device = MountPoint(id, status, options_.password, path);
  ASSERT_EQ(status, 0u) << Log();
  Edit(device, "saved with every volume whole\n");
  EXPECT_EQ(vbDismountWithSave(device, Wide(options_.password)), 0u) << Log();
  EXPECT_EQ(vbDone(), 0u);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Mount, DamagedVolume,
                         testing::Combine(testing::Values(ArchiveKind::VolumeSet,
                                                          ArchiveKind::Container),
                                          testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == ArchiveKind::Container
                                                  ? "container"
                                                  : "volumes") +
                                  (std::get<1>(info.param) ? "_encrypted" : "_plain");
                         });

// Reads of a container need only the map of its stream. One whose used-space map leads to a
// block that holds no node still reads, but neither its next volume nor what its save may take can
// be known, and its save's append refuses it: a writable mount fails, leaving nothing, and the disk
// mounted read-only is served.
class DamagedContainerMap : public Mounting, public testing::Test {};

TEST_F(DamagedContainerMap, LeavesOnlyAReadOnlyMount) {
  options_.kind = ArchiveKind::Container;
  const FileSystem& fat = kFileSystems[0];
  RunScript(fat.make, original_);
  WriteHostFile(work_ / "r", RandomBytes(1024 * 1024, 9));
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  constexpr uint32_t kBlock = 4096;
  CreateContainer(*ArchiveDir(), u"arch1.kov", {.blockSize = kBlock, .volumeBlocks = 64});
  TestDisk source(original_);
  const uint32_t id = BackUpToArchive(source, *ArchiveDir(), u"arch1.kov", options_);
  // Both copies of the metadata: the used-space map's root names a child, a block of the stream's
  // data in the second volume.
  const std::string first = archives_ / "arch1.kov";
  Bytes volume = ReadHostFile(first);
  for (const size_t number : {1, 2}) {
    const ByteSpan block = ByteSpan(volume).subspan(number * kBlock, kBlock);
    const auto& header = ByteView(block).Read<backupmedia::MetadataHeader>(0);
    const ByteSpan root =
        block.subspan(header.headerSize + header.rootAreaSize.Value(), header.rootAreaSize);
    root[0] = 1;
    const backupmedia::Run child{0, 64 + 10, 1};
    backupmedia::SaveRuns({&child, 1}, root.subspan(1));
    SealMetadataBlock(block);
  }
  WriteHostFile(first, volume);
  const std::u16string path = WindowsPath(archives_ / "arch1.kov");
  const std::string digests = ArchiveDigests();
  ASSERT_EQ(vbInit(nullptr), 0u);

  const size_t logged = Log().size();
  uint32_t status = 0;
  const uint32_t device = MountPoint(id, status, u"", path, /*readOnly=*/1);
  ASSERT_EQ(status, 0u) << Log().substr(logged);
  const std::string shown = SaveDisk(device, "shown.img");
  EXPECT_EQ(vbUnPlug(device), 0u);
  RunScript(fat.check, shown);
  EXPECT_TRUE(EqualBytes(ToBytes(RunChecked("mtype -i " + Quote(shown) + " ::/R")),
                         ReadHostFile(work_ / "r")));

  const std::vector<std::string> items = LeftChangesFiles(".item");
  EXPECT_EQ(MountPoint(id, status, u"", path), 0u);
  EXPECT_EQ(status, 31u) << Log().substr(logged);
  EXPECT_NE(Log().find("error 0x4000d", logged), std::string::npos) << Log().substr(logged);
  EXPECT_EQ(ArchiveDigests(), digests);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(LeftChangesFiles(".item"), items);
  EXPECT_EQ(vbDone(), 0u);
}

class FailedSaves : public Mounting, public testing::TestWithParam<ArchiveKind> {};

// Each save lets one more write into the archive through than the last, until one succeeds. Every
// failed save says so, and leaves the old point as it was and the archive open to the next save.
TEST_P(FailedSaves, AnAppendThatFailsHarmsNoEarlierPoint) {
  const FileSystem& fat = kFileSystems[0];
  options_ = {.kind = GetParam(), .password = u"right"};
  const uint32_t oldId = BackUpNewVolume(fat);
  ASSERT_EQ(vbInit(nullptr), 0u);
  const std::string edited = work_ / "edited.img";
  Bytes first;
  uint32_t status = 1;
  uint32_t itemCount = 0;
  int writesThatPass = 0;
  for (; status != 0; ++writesThatPass) {
    ASSERT_LT(writesThatPass, 100);
    const uint32_t device = MountPoint(oldId);
    ASSERT_NE(device, 0u);
    {
      MountedDisk disk(driver_.devices.at(device));
      if (first.empty()) {
        first = disk.Content();
        WriteHostFile(edited, first);
        WriteHostFile(work_ / "f", ToBytes("saved at last\n"));
        RunScript(fat.add, edited, work_ / "f");
      }
      ASSERT_TRUE(EqualBytes(disk.Content(), first)) << writesThatPass;
      disk.ChangeTo(ReadHostFile(edited));
    }
    itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
    int writes = 0;
    PATCH_IMPORT(
        WriteFile,
        [&](auto real, HANDLE file, LPCVOID data, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
          return !PathContains(file, L"KovDivedirLogs") && ++writes > writesThatPass
                     ? FailWith(ERROR_WRITE_FAULT)
                     : real(file, data, size, done, overlapped);
        },
        Module());
    status = vbDismountWithSave(device, L"right");
    EXPECT_EQ(status, writes > writesThatPass ? uint32_t{ERROR_WRITE_FAULT} : 0u) << writesThatPass;
  }

  // The save makes several writes, and each of them failed once.
  EXPECT_GT(writesThatPass, 2);
  const uint32_t device = MountPoint(itemCount + oldId);
  ASSERT_NE(device, 0u);
  const std::string saved = SaveDisk(device, "saved.img");
  RunScript(fat.check, saved);
  EXPECT_EQ(RunScript(fat.cat, saved), "saved at last\n");
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_EQ(vbDone(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mount, FailedSaves,
                         testing::Values(ArchiveKind::VolumeSet, ArchiveKind::Container));

class DamagedCommit : public Mounting, public testing::TestWithParam<ArchiveKind> {};

// The newest commit, which a save wrote, is damaged: a container's newest metadata copy, or the
// footer of a volume set's last volume. The mount shows the point before, and the trace says what
// it passed over and why.
TEST_P(DamagedCommit, IsPassedOverByTheMountWhichTracesWhatItPassedOver) {
  options_.kind = GetParam();
  const uint32_t id = BackUpNewVolume(kFileSystems[0]);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t device = MountPoint(id);
  ASSERT_NE(device, 0u);
  Bytes first;
  {
    MountedDisk disk(driver_.devices.at(device));
    first = disk.Content();
    Bytes changed = first;
    FillBytes(ByteSpan(changed).subspan(512 * 200, 512), 0xAA);
    disk.ChangeTo(changed);
  }
  ASSERT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log();
  const uint32_t savedCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  ASSERT_GT(savedCount, itemCount);
  const std::string warning = "[W] The archive opened without its newest commit: ";
  ASSERT_EQ(Log().find(warning), std::string::npos) << Log();

  // The lines that the warning must hold.
  std::vector<std::string> traced;
  if (GetParam() == ArchiveKind::Container) {
    const std::string path = archives_ / "arch.kov";
    Bytes bytes = ReadHostFile(path);
    // The header holds the block size; blocks 1 and 2 are the copies, each with its generation.
    const uint32_t blockSize = ByteView(bytes).Read<le32>(28).Value();
    const auto generation = [&](uint32_t block) {
      return ByteView(bytes).Read<le32>(block * blockSize + 4).Value();
    };
    const uint32_t newest = generation(2) > generation(1) ? 2 : 1;
    bytes[newest * blockSize + 100] ^= 0x01;
    WriteHostFile(path, bytes);
    traced = {"A metadata copy of the container is damaged or unfinished and was passed over",
              "\n| path: arch.kov\n", "\n| block: 0x" + std::to_string(newest) + "\n"};
  } else {
    // The footer's archive id, in the volume that the save wrote.
    const std::string path = archives_ / "arch2.kov";
    Bytes bytes = ReadHostFile(path);
    bytes[bytes.size() - 10] ^= 0x01;
    WriteHostFile(path, bytes);
    traced = {"A volume of the archive whose footer cannot be read was passed over",
              "\n| path: arch2.kov\n", "\n| volume: 0x2\n",
              "\n| error 0x4000d: The file is corrupted.\n"};
  }

  device = MountPoint(id);
  ASSERT_NE(device, 0u) << Log();
  EXPECT_TRUE(EqualBytes(MountedDisk(driver_.devices.at(device)).Content(), first));
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_EQ(OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount(), itemCount);

  // The warning runs up to the next line of the trace.
  std::string log = Log();
  std::erase(log, '\r');
  const size_t begin = log.find(warning);
  ASSERT_NE(begin, std::string::npos) << log;
  const std::string text = log.substr(begin, log.find("\n[", begin) - begin + 1);
  for (const std::string& line : traced) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }

  // A container's next save writes over the damaged copy. A volume set's would have to replace
  // the volume that still holds the lost commit, so it fails before it writes, for that reason.
  const std::string digests = ArchiveDigests();
  device = MountPoint(id);
  ASSERT_NE(device, 0u);
  Bytes changed = first;
  FillBytes(ByteSpan(changed).subspan(512 * 300, 512), 0xBB);
  MountedDisk(driver_.devices.at(device)).ChangeTo(changed);
  if (GetParam() == ArchiveKind::Container) {
    EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log();
    EXPECT_EQ(OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount(), savedCount);
  } else {
    EXPECT_EQ(vbDismountWithSave(device, nullptr), 31u);
    EXPECT_EQ(ArchiveDigests(), digests);
    log = Log();
    std::erase(log, '\r');
    const size_t failure = log.find("Error 0x250000b", begin);
    ASSERT_NE(failure, std::string::npos) << log;
    // The first cause in the chain, which names the volume.
    const std::string cause = log.substr(failure, log.find("\n[", failure) - failure);
    const size_t first = cause.find("\n| error 0x");
    EXPECT_EQ(cause.find("\n| error 0x40013: The file (folder) already exists."), first) << cause;
    EXPECT_NE(cause.find("\n| path: arch2.kov\n", first), std::string::npos) << cause;
  }
  EXPECT_EQ(vbDone(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mount, DamagedCommit,
                         testing::Values(ArchiveKind::VolumeSet, ArchiveKind::Container));

class FailedRead : public Mounting, public testing::Test {};

// A read of the set's newest volume fails once while the mount opens the set: that of its header,
// one that reaches its footer, or the wait for a lock on its header, which another writer seemed to
// hold, that fails with an error of the disk. The mount fails with the system's code and passes
// over nothing; without the failure it shows the newest point.
TEST_F(FailedRead, OfTheNewestVolumeFailsTheMountInsteadOfPassingOverItsCommit) {
  const uint32_t oldId = BackUpNewVolume(kFileSystems[0]);
  const uint32_t id = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount() + oldId;
  {
    TestDisk source(original_);
    ASSERT_EQ(BackUpToArchive(source, *ArchiveDir(), u"arch.kov", options_), id);
  }
  enum class Failure { Header, Footer, LockOnTheHeader };
  struct Case {
    const char* what;
    Failure failure;
    DWORD code;
  };
  const Case cases[] = {{"header", Failure::Header, ERROR_READ_FAULT},
                        {"footer", Failure::Footer, ERROR_READ_FAULT},
                        {"lock on the header", Failure::LockOnTheHeader, ERROR_IO_DEVICE}};
  ASSERT_EQ(vbInit(nullptr), 0u);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const size_t logged = Log().size();
    bool failed = false;
    // A read under another's lock is tried twice before it fails.
    int lockedReads = test.failure == Failure::LockOnTheHeader ? 2 : 0;
    PATCH_IMPORT(
        ReadFile,
        [&](auto real, HANDLE file, LPVOID bytes, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
          LARGE_INTEGER position{};
          LARGE_INTEGER length{};
          SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT);
          GetFileSizeEx(file, &length);
          const bool atEnd = position.QuadPart + size >= length.QuadPart;
          const bool chosen = test.failure == Failure::Footer ? atEnd : position.QuadPart == 0;
          if (chosen && PathContains(file, L"arch2.kov")) {
            if (lockedReads > 0) {
              --lockedReads;
              return FailWith(ERROR_LOCK_VIOLATION);
            }
            if (!failed && test.failure != Failure::LockOnTheHeader) {
              failed = true;
              return FailWith(test.code);
            }
          }
          return real(file, bytes, size, done, overlapped);
        },
        Module());
    PATCH_IMPORT(
        LockFileEx,
        [&](auto real, HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
            OVERLAPPED* overlapped) {
          if (!failed && lockedReads == 0 && test.failure == Failure::LockOnTheHeader &&
              PathContains(file, L"arch2.kov")) {
            failed = true;
            return FailWith(test.code);
          }
          return real(file, flags, reserved, low, high, overlapped);
        },
        Module());
    uint32_t status = 0;
    EXPECT_EQ(MountPoint(id, status), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(status, uint32_t{test.code});
    EXPECT_EQ(Log().find("The archive opened without its newest commit", logged), std::string::npos)
        << Log().substr(logged);
  }
  EXPECT_NE(MountedContent(id), Bytes());
  EXPECT_EQ(vbDone(), 0u);
}

// The archive changes under a mounted volume, so that its id now names another partition, or
// none. The save lands on the point that was mounted, wherever it stands, or nowhere.
class MovedPoints : public Mounting, public testing::TestWithParam<ArchiveKind> {
 protected:
  MovedPoints() {
    options_ = {.kind = GetParam(), .password = u"right"};
    BackUpBoth();
    EXPECT_EQ(vbInit(nullptr), 0u);
  }

  // A new archive of the volumes A and B, each a point of its own.
  void BackUpBoth() {
    RunChecked("rm -f " + Quote(archives_.Path()) + "/*");
    a_ = BackUpVolumeWithFile("a.img", "volume A\n", &BackUpToNewArchive);
    b_ = BackUpVolumeWithFile("b.img", "volume B\n", &BackUpToArchive);
  }

  void RemovePoint(uint32_t point) {
    const auto builder =
        OpenBuilder(AppendToArchive(GetParam(), *ArchiveDir(), u"arch.kov"), options_);
    const uint32_t points[] = {point};
    ASSERT_OK(builder->RemovePoints(points, nullptr));
  }

  // Backs up a new FAT volume that holds the file "F".
  uint32_t BackUpVolumeWithFile(const std::string& name, const std::string& text,
                                uint32_t (*backUp)(Fdisk::SimpleDisk&, rio_dir&,
                                                   std::u16string_view, const BackupOptions&)) {
    const std::string image = work_ / name;
    std::filesystem::remove(image);
    RunScript(kFileSystems[0].make, image);
    WriteHostFile(work_ / "f", ToBytes(text));
    RunScript(kFileSystems[0].add, image, work_ / "f");
    TestDisk disk(image);
    return backUp(disk, *ArchiveDir(), u"arch.kov", options_);
  }

  // Mounts `id`, writes a file on it, and leaves it mounted.
  uint32_t MountAndEdit(uint32_t id) {
    const uint32_t device = MountPoint(id);
    Edit(device, "written while mounted\n");
    return device;
  }

  // The save fails, says why, and writes nothing.
  void ExpectRefusedSave(uint32_t device) {
    const std::string digests = ArchiveDigests();
    const std::wstring mountedItem = MountedItemOf(driver_.devices.at(device));
    ASSERT_TRUE(Exists(mountedItem));
    const size_t logged = Log().size();
    EXPECT_EQ(vbDismountWithSave(device, L"right"), 31u);
    EXPECT_EQ(ArchiveDigests(), digests);
    EXPECT_NE(Log().find("Error 0x250000c", logged), std::string::npos) << Log().substr(logged);
    EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
    EXPECT_FALSE(Exists(mountedItem));
  }

  uint32_t a_ = 0;
  uint32_t b_ = 0;
};

// As a retention job removes older points while a newer one is mounted.
TEST_P(MovedPoints, ASaveFollowsItsPointWhenAnEarlierPointWasRemoved) {
  const uint32_t device = MountAndEdit(b_);
  RemovePoint(a_ - 1);
  ASSERT_EQ(OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount(), 2u);
  EXPECT_EQ(vbDismountWithSave(device, L"right"), 0u) << Log();
  EXPECT_NE(Log().find("The partition mounted as item 3 is now item 1\r\n"), std::string::npos);
  EXPECT_EQ(LeftChangesFiles(".item"), std::vector<std::string>());

  // B's point is item 0 now, so its edit is item 3 behind the new point at 2.
  EXPECT_EQ(FilesOf(3), "volume B\nwritten while mounted\n");
  EXPECT_EQ(FilesOf(1, "F"), "volume B\n");
  EXPECT_EQ(OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount(), 4u);
  EXPECT_EQ(vbDone(), 0u);
}

// A's id then names B's partition; B's names nothing.
TEST_P(MovedPoints, ASaveWhosePointWasRemovedFails) {
  for (const bool removeA : {true, false}) {
    SCOPED_TRACE(removeA ? "A removed" : "B removed");
    BackUpBoth();
    const uint32_t kept = removeA ? b_ : a_;
    const Bytes keptContent = MountedContent(kept);
    const uint32_t device = MountAndEdit(removeA ? a_ : b_);
    RemovePoint(removeA ? a_ - 1 : b_ - 1);
    ExpectRefusedSave(device);
    EXPECT_TRUE(EqualBytes(MountedContent(a_), keptContent));
    EXPECT_EQ(OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount(), 2u);
  }
  EXPECT_EQ(vbDone(), 0u);
}

// Each volume of one mount is saved on its own, and neither save takes the other's place.
TEST_P(MovedPoints, EachVolumeOfOneMountIsSavedBehindItsOwnPoint) {
  ASSERT_EQ(MountTogether({a_, b_}), 0u);
  const uint32_t deviceB = driver_.devices.rbegin()->first;
  const uint32_t deviceA = deviceB - 1;
  Edit(deviceA, "A's edit\n");
  Edit(deviceB, "B's edit\n");
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  EXPECT_EQ(vbDismountWithSave(deviceB, L"right"), 0u) << Log();
  EXPECT_EQ(vbDismountWithSave(deviceA, L"right"), 0u) << Log();

  // Each new point holds its partition one item behind it.
  EXPECT_EQ(FilesOf(itemCount + 1), "volume B\nB's edit\n");
  EXPECT_EQ(FilesOf(itemCount + 3), "volume A\nA's edit\n");
  EXPECT_EQ(FilesOf(a_, "F"), "volume A\n");
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(vbDone(), 0u);
}

TEST_P(MovedPoints, ASaveIntoArchiveFilesThatWereReplacedFails) {
  const uint32_t device = MountAndEdit(b_);
  // Another archive of the same two volumes, under the same names.
  BackUpBoth();
  const Bytes b = MountedContent(b_);
  ExpectRefusedSave(device);
  EXPECT_TRUE(EqualBytes(MountedContent(b_), b));
  EXPECT_EQ(vbDone(), 0u);
}

// The fix-up after restore writes the second FAT, which the backup left out, into the changes file.
// The temporary folder is a small file system of the test's own, in a mount namespace with a Wine
// server of its own, so that the host's files land in it and nothing outside sees it.
class SmallTemporaryFolder : public Mounting, public testing::Test {};

TEST_F(SmallTemporaryFolder, AFixUpThatRunsOutOfSpaceFailsTheMountOrLeavesASoundDisk) {
  const uint32_t id = BackUpNewVolume(kFileSystems[0]);
  const std::string small = work_ / "small";
  const std::string disk = work_ / "served.img";
  std::filesystem::create_directory(small);
  int mounted = 0;
  int failedFixUps = 0;
  for (const int freeKiB : {0, 4, 8, 12, 20, 32, 48, 64, 512}) {
    SCOPED_TRACE(testing::Message() << freeKiB << " KiB free");
    std::filesystem::remove(disk);
    const ToolResult child = RunTool(
        "unshare -m bash -c " +
        Quote("for server in /tmp/wine-*; do mount -t tmpfs -o mode=0700 tmpfs \"$server\"; done"
              " && mount -t tmpfs -o size=1M tmpfs " +
              Quote(small) + " && fallocate -l " + std::to_string(1024 - freeKiB) + "K " +
              Quote(small + "/fill") + " && wine " + Quote(KOV_BINARY_DIR "/bin/fix_up_child.exe") +
              " " + Quote(small) + " " + Quote(archives_ / "arch.kov") + " " + std::to_string(id) +
              " " + Quote(disk) + "; status=$?; wineserver -k; exit $status"));
    ASSERT_LT(child.exitCode, 2) << child.output << child.errors;
    if (child.exitCode == 0) {
      ++mounted;
      const ToolResult check = RunTool("fsck.fat -n " + Quote(disk));
      EXPECT_EQ(check.exitCode, 0) << check.output << child.output;
    } else {
      // The fix-up's error, or that of the parameter record's write, is the disk's.
      ASSERT_TRUE(child.output.starts_with("vbMountKov: ")) << child.output;
      EXPECT_EQ(std::stoul(child.output.substr(12)), 112u) << child.output;
      EXPECT_NE(child.output.find("Failed to PrepareForMounting"), std::string::npos)
          << child.output;
      failedFixUps +=
          child.output.find("[W] The fix-up after restore failed after it began to write: ") !=
          std::string::npos;
    }
  }
  EXPECT_GT(mounted, 0);
  EXPECT_GT(failedFixUps, 0);
  EXPECT_EQ(RunChecked("ls " + Quote(small)), "");
}

INSTANTIATE_TEST_SUITE_P(Mount, MovedPoints,
                         testing::Values(ArchiveKind::VolumeSet, ArchiveKind::Container));

// A save reads the mounted item beside the changes file on whatever volume holds the working
// folder. The system names an open file on a volume that the mount manager does not know, such as
// a RAM disk or a volume without a letter, only by its device; a volume that it knows but that has
// no letter, by its GUID.
class MountedItemLookups : public Mounting, public testing::Test {
 protected:
  MountedItemLookups() {
    id_ = BackUpNewVolume(kFileSystems[0]);
    EXPECT_EQ(vbInit(nullptr), 0u);
  }
  ~MountedItemLookups() override {
    EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
    EXPECT_EQ(vbDone(), 0u);
  }

  // Mounts the archive at `path` read-only and checks the file system of the disk it serves.
  void ExpectServedReadOnly(const std::u16string& path) {
    const size_t logged = Log().size();
    uint32_t status = 0;
    const uint32_t device = MountPoint(id_, status, options_.password, path, /*readOnly=*/1);
    ASSERT_EQ(status, 0u) << Log().substr(logged);
    const std::string shown = SaveDisk(device, "shown.img");
    EXPECT_EQ(vbUnPlug(device), 0u);
    RunChecked("fsck.fat -n " + Quote(shown));
  }

  uint32_t ItemCount() const {
    return OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  }

  uint32_t id_ = 0;
};

TEST_F(MountedItemLookups, ASaveFindsItByAnyNameThatTheSystemGivesTheChangesFile) {
  const struct {
    std::set<DWORD> failing;
    bool guidNameOpens;
    uint32_t status;
  } cases[] = {{{VOLUME_NAME_DOS}, true, 0},
               {{VOLUME_NAME_DOS}, false, 0},
               {{VOLUME_NAME_DOS, VOLUME_NAME_GUID}, true, 0},
               {{VOLUME_NAME_DOS, VOLUME_NAME_NT}, true, 0},
               {{VOLUME_NAME_DOS, VOLUME_NAME_GUID, VOLUME_NAME_NT}, true, 31}};
  for (const auto& [failing, guidNameOpens, status] : cases) {
    const std::string text = "saved with the forms " +
                             testing::PrintToString(std::vector(failing.begin(), failing.end())) +
                             " failing" + (guidNameOpens ? "" : ", the GUID name not opening") +
                             "\n";
    SCOPED_TRACE(text);
    const uint32_t device = MountPoint(id_);
    ASSERT_NE(device, 0u);
    Edit(device, text);
    const uint32_t itemCount = ItemCount();
    const std::string digests = ArchiveDigests();
    const size_t logged = Log().size();
    {
      const VolumeNamesThatOpen volumeNames(
          Module(), static_cast<wchar_t>(WindowsPath(Folder())[0]), guidNameOpens);
      PATCH_IMPORT(
          GetFinalPathNameByHandleW,
          [&](auto real, HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
            constexpr DWORD kForms = VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE;
            if (failing.contains(flags & kForms)) {
              SetLastError(ERROR_INVALID_FUNCTION);
              return DWORD{0};
            }
            return real(file, path, size, flags);
          },
          Module());
      EXPECT_EQ(vbDismountWithSave(device, nullptr), status);
    }
    const std::string log = Log().substr(logged);
    if (status == 0) {
      EXPECT_EQ(FilesOf(itemCount + id_, "G"), text) << log;
    } else {
      // The path within its volume, and what the system answered.
      EXPECT_EQ(ArchiveDigests(), digests);
      for (const std::string& line :
           {std::string("Error 0x250000a"), std::string("\n| SystemCode: 0x1\r\n"),
            "\\arch.kov." + std::to_string(id_) + ".mount\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
      }
    }
  }
}

constexpr std::wstring_view kLongForm = LR"(\\?\)";

// Windows opens a path of MAX_PATH characters or more only in the long form, for a host that is
// not made for long paths; Wine opens it in any form.
bool TooLongForTheShortForm(LPCWSTR path) {
  return !std::wstring_view(path).starts_with(kLongForm) && wcslen(path) >= MAX_PATH;
}

// While it lives, the library's CreateFileW and DeleteFileW open only what Windows would, where
// Wine opens more; `onCreate` sees each path the library creates or opens.
class WindowsPathLimit {
 public:
  explicit WindowsPathLimit(HMODULE module, std::function<void(std::wstring_view)> onCreate = {})
      : create_(
            "CreateFileW",
            [onCreate = std::move(onCreate)](auto real, LPCWSTR name, DWORD access, DWORD share,
                                             LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                             DWORD flags, HANDLE model) {
              if (onCreate) {
                onCreate(name);
              }
              if (TooLongForTheShortForm(name)) {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
              }
              return real(name, access, share, security, disposition, flags, model);
            },
            module),
        delete_(
            "DeleteFileW",
            [](auto real, LPCWSTR name) {
              return TooLongForTheShortForm(name) ? FailWith(ERROR_PATH_NOT_FOUND) : real(name);
            },
            module) {}

 private:
  struct CreateTag;
  struct DeleteTag;
  FunctionPatch<CreateTag, decltype(CreateFileW)> create_;
  FunctionPatch<DeleteTag, decltype(DeleteFileW)> delete_;
};

// The mounted item's name is five characters longer than that of the changes file. The test holds
// the library's calls to what Windows opens.
TEST_F(MountedItemLookups, AChangesFileNearTheShortPathLimitIsMountedAndSaved) {
  size_t changesFileLength = 0;
  const WindowsPathLimit limit(Module(), [&](std::wstring_view path) {
    if (path.ends_with(L".mount")) {
      changesFileLength = path.size() - (path.starts_with(kLongForm) ? kLongForm.size() : 0);
    }
  });
  const std::u16string folder = WindowsPath(Folder());
  for (const size_t length : {256, 259}) {
    const std::string text = "saved at " + std::to_string(length) + " characters\n";
    SCOPED_TRACE(text);
    // The working folder is the temporary one, a backslash, a UUID and a backslash.
    const size_t temporaryLength =
        length - 38 - std::string_view("arch.kov..mount").size() - std::to_string(id_).size();
    const std::string padding(temporaryLength - folder.size() - 1, 'p');
    RunChecked("mkdir " + Quote(Folder() + "/" + padding));
    SetEnvironmentVariableW(L"TMP", AsWide(folder + u"\\" + Utf8ToUtf16(padding)));
    uint32_t status = 0;
    const uint32_t device = MountPoint(id_, status);
    SetEnvironmentVariableW(L"TMP", AsWide(folder));
    ASSERT_EQ(status, 0u) << Log();
    EXPECT_EQ(changesFileLength, length);
    Edit(device, text);
    const uint32_t itemCount = ItemCount();
    EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log();
    EXPECT_EQ(RunChecked("find " + Quote(Folder() + "/" + padding) + " -type f"), "");
    EXPECT_EQ(FilesOf(itemCount + id_, "G"), text);
  }
}

// A save finds the mounted item only under a name that the system gives the changes file, and
// Wine gives none of 264 characters or more: a long temporary folder, or a long archive name, would
// leave a mount whose save fails and loses every change. Such a mount is refused before the disk is
// served; every other one is saved.
TEST_F(MountedItemLookups, AMountThatItsSaveCouldNotFinishIsRefused) {
  const std::u16string folder = WindowsPath(Folder());
  const std::string longName = std::string(196, 'n') + ".kov";
  {
    TestDisk source(original_);
    ASSERT_EQ(BackUpToNewArchive(source, *ArchiveDir(), Utf8ToUtf16(longName), options_), id_);
  }
  // The temporary folder's length as the system gives it, with its closing backslash; 0 for the
  // default one.
  const struct {
    size_t temporaryLength;
    std::string archive;
  } cases[] = {{200, "arch.kov"}, {230, "arch.kov"}, {255, "arch.kov"}, {0, longName}};
  int saved = 0;
  int refused = 0;
  for (const auto& [temporaryLength, archive] : cases) {
    const std::string text = "saved with a temporary folder of " + std::to_string(temporaryLength) +
                             " characters and an archive named with " +
                             std::to_string(archive.size()) + "\n";
    SCOPED_TRACE(text);
    std::string temporary = Folder();
    if (temporaryLength != 0) {
      temporary += "/" + std::string(temporaryLength - folder.size() - 2, 'p');
      RunChecked("mkdir " + Quote(temporary));
      SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(temporary)));
      wchar_t given[MAX_PATH + 1] = {};
      ASSERT_EQ(GetTempPathW(MAX_PATH + 1, given), temporaryLength);
    }
    const std::u16string path = WindowsPath(archives_ / archive);
    const uint32_t itemCount =
        OpenBackup(*ArchiveDir(), Utf8ToUtf16(archive), options_)->GetItemCount();
    const size_t logged = Log().size();
    uint32_t status = 0;
    const uint32_t device = MountPoint(id_, status, options_.password, path);
    SetEnvironmentVariableW(L"TMP", AsWide(folder));
    if (status == 0) {
      ++saved;
      Edit(device, text);
      EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log().substr(logged);
      const uint32_t newPoint = MountPoint(itemCount + id_, status, options_.password, path);
      ASSERT_EQ(status, 0u);
      const std::string disk = SaveDisk(newPoint, "shown.img");
      EXPECT_EQ(vbUnPlug(newPoint), 0u);
      EXPECT_EQ(RunChecked("mtype -i " + Quote(disk) + " ::/G"), text);
    } else {
      // The changes file's name is too long for the system to give back: the log says which and
      // what the system answered, and nothing is left.
      ++refused;
      EXPECT_EQ(status, uint32_t{ERROR_FILENAME_EXCED_RANGE}) << Log().substr(logged);
      const std::string log = Log().substr(logged);
      for (const std::string& line :
           {std::string("Failed to PrepareForMounting: "), std::string("\n| SystemCode: 0x"),
            archive + "." + std::to_string(id_) + ".mount.item\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
      }
      EXPECT_EQ(RunChecked("find " + Quote(temporary) + " -type f -name " +
                           Quote(archive + "." + std::to_string(id_) + ".mount*")),
                "");
      // A disk mounted read-only has nothing that a save could lose, and is served all the same.
      SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(temporary)));
      const uint32_t readOnly = MountPoint(id_, status, options_.password, path, /*readOnly=*/1);
      SetEnvironmentVariableW(L"TMP", AsWide(folder));
      EXPECT_EQ(status, 0u) << Log().substr(logged);
      EXPECT_EQ(vbDismountWithSave(readOnly, nullptr), 0u);
    }
  }
  // Wine refuses the longer ones; the shortest is saved.
  EXPECT_GT(saved, 0);
  EXPECT_GT(refused, 0);
}

// An archive's name may fill one name of the system: 255 characters, or under Wine 255 bytes of
// UTF-8. Each such archive mounts. A disk mounted read-only is served; a writable one is saved, or,
// where the system could not name its changes file back to the save, refused whole with 206.
TEST_F(MountedItemLookups, AnArchiveWhoseNameFillsOneNameOfTheSystemIsMounted) {
  const std::u16string cyrillic = std::u16string(120, u'\u0416') + u".kov";
  // A save to a volume set adds a volume under the name with a number before the extension, which
  // must fit too.
  const struct {
    std::u16string name;
    ArchiveKind kind;
  } cases[] = {{std::u16string(239, u'n') + u".kov", ArchiveKind::VolumeSet},
               {std::u16string(251, u'n') + u".kov", ArchiveKind::Container},
               {cyrillic, ArchiveKind::VolumeSet}};
  const WindowsPathLimit limit(Module());
  for (const auto& [name, kind] : cases) {
    const std::string text =
        "saved into an archive named with " + std::to_string(name.size()) + " characters\n";
    SCOPED_TRACE(text);
    {
      options_.kind = kind;
      TestDisk source(original_);
      ASSERT_EQ(BackUpToNewArchive(source, *ArchiveDir(), name, options_), id_);
    }
    const std::u16string path = WindowsPath(archives_ / Utf16ToUtf8(name));
    const size_t logged = Log().size();
    uint32_t status = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectServedReadOnly(path));

    const uint32_t itemCount = OpenBackup(*ArchiveDir(), name, options_)->GetItemCount();
    const std::vector<std::string> items = LeftChangesFiles(".item");
    const uint32_t device = MountPoint(id_, status, options_.password, path);
    if (status != 0) {
      // The changes file's path passes what Wine gives back; nothing is left.
      EXPECT_EQ(status, uint32_t{ERROR_FILENAME_EXCED_RANGE}) << Log().substr(logged);
      EXPECT_NE(name, cyrillic);
      EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
      EXPECT_EQ(LeftChangesFiles(".item"), items);
      continue;
    }
    Edit(device, text);
    EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u) << Log().substr(logged);
    const uint32_t newPoint = MountPoint(itemCount + id_, status, options_.password, path);
    ASSERT_EQ(status, 0u) << Log().substr(logged);
    const std::string disk = SaveDisk(newPoint, "shown.img");
    EXPECT_EQ(vbUnPlug(newPoint), 0u);
    EXPECT_EQ(RunChecked("mtype -i " + Quote(disk) + " ::/G"), text);
  }
}

// A save adds a volume to a volume set under the set's next number. Where Windows could not make
// that name (over 255 characters), a writable mount is refused with 206 before the disk is served,
// and nothing is left; the disk mounted read-only is served. A name that Windows could make but
// Wine cannot (over 255 bytes of UTF-8) is not refused up front: its save fails, and the set stays
// as it was.
TEST_F(MountedItemLookups, AVolumeSetWhoseNextVolumeNameWouldNotFitIsServedOnlyReadOnly) {
  const std::u16string cyrillic(125, u'\u0416');
  const struct {
    std::u16string name;
    uint32_t volumes;
    bool refused;
  } cases[] = {
      // Only the plain name fits, so the set has one volume.
      {std::u16string(251, u'n') + u".kov", 1, true},
      // Volumes 1 to 9 fit, and 10 does not.
      {std::u16string(250, u'n') + u".kov", 9, true},
      // Volumes 1 to 9 have 255 bytes of UTF-8, and 10, of 132 characters, would have 256.
      {cyrillic + u".kov", 9, false},
  };
  for (const auto& [name, volumes, refused] : cases) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    {
      TestDisk source(original_);
      ASSERT_EQ(BackUpToNewArchive(source, *ArchiveDir(), name, options_), id_);
      for (uint32_t number = 2; number <= volumes; ++number) {
        BackUpToArchive(source, *ArchiveDir(), name, options_);
      }
    }
    const std::u16string path = WindowsPath(archives_ / Utf16ToUtf8(name));
    const size_t logged = Log().size();
    uint32_t status = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectServedReadOnly(path));

    const std::string listing = RunChecked("cd " + Quote(archives_.Path()) + " && sha256sum -- *");
    const std::vector<std::string> items = LeftChangesFiles(".item");
    const uint32_t device = MountPoint(id_, status, options_.password, path);
    if (!refused) {
      ASSERT_EQ(status, 0u) << Log().substr(logged);
      Edit(device, "not saved\n");
      // Wine answers the name as not found.
      EXPECT_NE(vbDismountWithSave(device, nullptr), 0u) << Log().substr(logged);
      EXPECT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && sha256sum -- *"), listing);
      continue;
    }
    EXPECT_EQ(device, 0u);
    EXPECT_EQ(status, uint32_t{ERROR_FILENAME_EXCED_RANGE});
    // The trace names the volume that the save could not have made.
    const std::string next =
        Utf16ToUtf8(name.substr(0, name.size() - 4)) + std::to_string(volumes + 1) + ".kov";
    EXPECT_NE(Log().find("| path: " + next + "\r\n", logged), std::string::npos)
        << Log().substr(logged);
    EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
    EXPECT_EQ(LeftChangesFiles(".item"), items);
    EXPECT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && sha256sum -- *"), listing);
  }
}

// A save into a split container may need its next volume, under the container's next number. Where
// Windows could not make that name, a writable mount is refused with 206 as for a volume set, and
// nothing is left; the disk mounted read-only is served.
TEST_F(MountedItemLookups, ASplitContainerWhoseNextVolumeNameWouldNotFitIsServedOnlyReadOnly) {
  options_.kind = ArchiveKind::Container;
  WriteHostFile(work_ / "r", RandomBytes(64 * 1024, 8));
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  // The backup's blocks, from a container of one file; split so that they end in the ninth volume,
  // whose name fills 255 characters, and the tenth would need 256.
  uint64_t blocks = 0;
  {
    CreateContainer(*ArchiveDir(), u"measure.kov", {.blockSize = 512});
    TestDisk source(original_);
    ASSERT_EQ(BackUpToArchive(source, *ArchiveDir(), u"measure.kov", options_), id_);
    blocks = std::filesystem::file_size(archives_ / "measure.kov") / 512;
    RunChecked("rm " + Quote(archives_ / "measure.kov"));
  }
  const auto payload = static_cast<uint32_t>(std::lround((blocks - 2) / 8.5));
  ASSERT_GT(payload, 8u) << blocks;
  const std::u16string name = std::u16string(250, u'n') + u"1.kov";
  {
    CreateContainer(*ArchiveDir(), name, {.blockSize = 512, .volumeBlocks = payload + 1});
    TestDisk source(original_);
    ASSERT_EQ(BackUpToArchive(source, *ArchiveDir(), name, options_), id_);
  }
  const std::string base(250, 'n');
  ASSERT_EQ(RunChecked("cd " + Quote(archives_.Path()) + " && ls " + base + "*.kov | wc -l"),
            "9\n");
  const std::u16string path = WindowsPath(archives_ / Utf16ToUtf8(name));
  const size_t logged = Log().size();
  ASSERT_NO_FATAL_FAILURE(ExpectServedReadOnly(path));

  const std::string digests = ArchiveDigests();
  const std::vector<std::string> items = LeftChangesFiles(".item");
  uint32_t status = 0;
  EXPECT_EQ(MountPoint(id_, status, options_.password, path), 0u);
  EXPECT_EQ(status, uint32_t{ERROR_FILENAME_EXCED_RANGE}) << Log().substr(logged);
  // The trace names the volume that the save could not have made.
  EXPECT_NE(Log().find("| path: " + base + "10.kov\r\n", logged), std::string::npos)
      << Log().substr(logged);
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(LeftChangesFiles(".item"), items);
  EXPECT_EQ(ArchiveDigests(), digests);
}

// Where the system gives no name for another reason, the mount fails with the system's code; one
// that gives no code makes it a general failure, never a success or another fault's status.
TEST_F(MountedItemLookups, AMountWhoseChangesFileTheSystemCannotNameFailsWithTheSystemsCode) {
  const struct {
    DWORD code;
    uint32_t status;
    std::string logged;
  } cases[] = {{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, "\n| SystemCode: 0x5\r\n"},
               {ERROR_SUCCESS, 31, "\n| SystemCode: 0x0\r\n"}};
  for (const auto& [code, expected, logged] : cases) {
    SCOPED_TRACE(code);
    const size_t before = Log().size();
    uint32_t status = 0;
    {
      PATCH_IMPORT(
          GetFinalPathNameByHandleW, [code](auto...) { return FailWith(code); }, Module());
      EXPECT_EQ(MountPoint(id_, status), 0u);
    }
    EXPECT_EQ(status, expected);
    EXPECT_TRUE(driver_.devices.empty());
    EXPECT_EQ(LeftChangesFiles(".item"), std::vector<std::string>());
    EXPECT_NE(Log().substr(before).find(logged), std::string::npos) << Log().substr(before);
  }
}

// Opening a set looks for a volume behind its last. Where the system could not hold that volume's
// name (256 characters behind a set named with 255), there is none: nothing was passed over.
TEST_F(MountedItemLookups, ASetWhoseNextVolumeCouldNotBeNamedOpensWithoutAWarning) {
  const std::u16string name = std::u16string(251, u'n') + u".kov";
  {
    TestDisk source(original_);
    ASSERT_EQ(BackUpToNewArchive(source, *ArchiveDir(), name, options_), id_);
  }
  const size_t logged = Log().size();
  ASSERT_NO_FATAL_FAILURE(ExpectServedReadOnly(WindowsPath(archives_ / Utf16ToUtf8(name))));
  EXPECT_EQ(Log().find("The archive opened without its newest commit", logged), std::string::npos)
      << Log().substr(logged);
}

// The changes file reaches the driver sealed, or the mount fails.
TEST_F(Refusals, AMountWhoseChangesFileCannotBeSealedFails) {
  std::set<HANDLE> changesFiles;
  PATCH_IMPORT(
      CreateFileW,
      [&](auto real, LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
          DWORD disposition, DWORD flags, HANDLE model) {
        const HANDLE file = real(name, access, share, security, disposition, flags, model);
        if (std::wstring_view(name).ends_with(L".mount")) {
          changesFiles.insert(file);
        }
        return file;
      },
      Module());
  // Only the trailer is 16 bytes long.
  PATCH_IMPORT(
      WriteFile,
      [&](auto real, HANDLE file, LPCVOID data, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        return size == 16 && changesFiles.contains(file) ? FailWith(ERROR_WRITE_FAULT)
                                                         : real(file, data, size, done, overlapped);
      },
      Module());
  uint32_t status = 0;
  EXPECT_EQ(MountPoint(id_, status), 0u);
  EXPECT_EQ(status, uint32_t{ERROR_WRITE_FAULT});
  EXPECT_EQ(changesFiles.size(), 1u);
  EXPECT_TRUE(driver_.devices.empty());
}

// The archive cannot be read once the changes file exists, so the fix-up fails before it writes.
TEST_F(Refusals, AFixUpThatFailsBeforeItWritesLeavesTheVolumeAsArchived) {
  bool fixing = false;
  PATCH_IMPORT(
      CreateFileW,
      [&](auto real, LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
          DWORD disposition, DWORD flags, HANDLE model) {
        fixing = fixing || std::wstring_view(name).ends_with(L".mount");
        return real(name, access, share, security, disposition, flags, model);
      },
      Module());
  PATCH_IMPORT(
      ReadFile,
      [&](auto real, HANDLE file, LPVOID data, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        return fixing && PathContains(file, L"arch") ? FailWith(ERROR_READ_FAULT)
                                                     : real(file, data, size, done, overlapped);
      },
      Module());
  uint32_t status = 1;
  const uint32_t device = MountPoint(id_, status);
  ASSERT_EQ(status, 0u) << Log();
  EXPECT_NE(Log().find("[W] The fix-up after restore failed; mounting as archived: "),
            std::string::npos)
      << Log();
  // The region table is empty.
  const HANDLE file = driver_.devices.at(device).changesFile.Get();
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{.QuadPart = -8}, nullptr, FILE_END));
  uint32_t tableSize = 1;
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, &tableSize, sizeof(tableSize), &read, nullptr));
  EXPECT_EQ(tableSize, 0u);
  ExpectLaidOutForTheDriver(driver_.devices.at(device));
  EXPECT_EQ(vbUnPlug(device), 0u);
}

TEST_F(Refusals, AMountNeedsPartitionsTheRightPasswordAndDistinctIds) {
  uint32_t status = 0;
  EXPECT_EQ(MountPoint(id_, status, u"wrong"), 0u);
  EXPECT_EQ(status, 31u);
  // Item 0 is the point that holds the partition.
  EXPECT_EQ(MountPoint(0, status), 0u);
  EXPECT_EQ(status, 31u);

  EXPECT_EQ(MountTogether({id_, id_}), 32u);
  EXPECT_TRUE(driver_.devices.empty());
}

}  // namespace

namespace {

// A folder that Wine shows as a volume of the object manager.
class DeviceLink {
 public:
  explicit DeviceLink(const std::string& folder) {
    const char* prefix = std::getenv("WINEPREFIX");
    link_ = std::string(prefix != nullptr ? prefix : "") + "/dosdevices/globalroot/Device/" + kName;
    RunChecked("mkdir -p " + Quote(link_.substr(0, link_.rfind('/'))) + " && ln -sfn " +
               Quote(folder) + " " + Quote(link_));
  }
  ~DeviceLink() { RunTool("rm -f " + Quote(link_)); }

  static constexpr const char* kName = "HarddiskVolume7";

 private:
  std::string link_;
};

class Located : public Mounting, public testing::Test {
 protected:
  // Mounts with every file of the archive folder listed by name only, in a shuffled order but for
  // the last volume, the one written last, which comes last: that is where a reader begins.
  uint32_t MountListed(uint32_t volumeId) {
    std::vector<std::u16string> names;
    std::istringstream listing(RunChecked("cd " + Quote(archives_.Path()) + " && ls -t | tac"));
    for (std::string name; std::getline(listing, name);) {
      names.push_back(Utf8ToUtf16(name));
    }
    std::ranges::rotate(names.begin(), names.begin() + names.size() / 2, names.end() - 1);
    std::vector<const wchar_t*> paths;
    for (const std::u16string& name : names) {
      paths.push_back(Wide(name));
    }
    const VbMountVolume volume{.volumeId = volumeId, .letterIndex = 7};
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = static_cast<uint32_t>(paths.size()),
                               .paths = paths.data(),
                               .location = L"\\Device\\HarddiskVolume7",
                               .volumeCount = 1,
                               .volumes = &volume};
    EXPECT_EQ(vbMountKov(&params), 0u) << Log();
    return driver_.devices.empty() ? 0 : driver_.devices.rbegin()->first;
  }

  DeviceLink link_{archives_.Path()};
};

TEST_F(Located, RenamedVolumesInAnyOrderMountAndTakeASave) {
  // Random data, so that the archive needs several volumes.
  const FileSystem& fat = kFileSystems[0];
  RunScript(fat.make, original_);
  WriteHostFile(work_ / "r", RandomBytes(200 * 1024, 7));
  RunChecked("mcopy -i " + Quote(original_) + " " + Quote(work_ / "r") + " ::/R");
  TestDisk source(original_);
  options_.space.volumeSizeLimit = 64 * 1024;
  const uint32_t oldId = BackUpToNewArchive(source, *ArchiveDir(), u"arch.kov", options_);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  const std::string volumes = RunChecked("cd " + Quote(archives_.Path()) + " && ls | xargs");
  ASSERT_GT(volumes.size(), std::string("arch1.kov arch2.kov\n").size()) << volumes;
  RunChecked("cd " + Quote(archives_.Path()) +
             " && n=0 && for f in *; do n=$((n + 1)); mv \"$f\" \"piece-$((n * 7 % 11))\"; done");
  ASSERT_EQ(vbInit(nullptr), 0u);

  uint32_t device = MountListed(oldId);
  ASSERT_NE(device, 0u);
  const std::string mounted = SaveDisk(device, "mounted.img");
  RunScript(fat.check, mounted);
  EXPECT_TRUE(EqualBytes(ToBytes(RunChecked("mtype -i " + Quote(mounted) + " ::/R")),
                         ReadHostFile(work_ / "r")));
  WriteHostFile(work_ / "f", ToBytes("saved through a located archive\n"));
  RunScript(fat.add, mounted, work_ / "f");
  MountedDisk(driver_.devices.at(device)).ChangeTo(ReadHostFile(mounted));
  EXPECT_EQ(vbDismountWithSave(device, nullptr), 0u);

  device = MountListed(itemCount + oldId);
  ASSERT_NE(device, 0u);
  const std::string saved = SaveDisk(device, "saved.img");
  RunScript(fat.check, saved);
  EXPECT_EQ(RunScript(fat.cat, saved), "saved through a located archive\n");
  EXPECT_EQ(vbUnPlug(device), 0u);
  EXPECT_EQ(vbDone(), 0u);
}

}  // namespace

namespace {

// An archive in the root of a FAT volume that only the stand-in volume library reaches.
class RawVolume : public Mounting, public testing::Test {
 protected:
  RawVolume() {
    id_ = BackUpNewVolume(kFileSystems[0]);
    RunScript(kFileSystems[0].make, raw_);
    RunChecked("mcopy -i " + Quote(raw_) + " " + Quote(archives_ / "arch.kov") + " ::/arch.kov");
    SetEnvironmentVariableW(L"KOV_RAW_VOLUME_IMAGE", Wide(WindowsPath(raw_)));
    SetEnvironmentVariableW(L"KOV_RAW_VOLUME_LOG", Wide(WindowsPath(log_)));
    SetEnvironmentVariableW(L"KOV_STAND_INS", Wide(WindowsPath(KOV_BINARY_DIR "/bin/stand-in")));
  }

  void SetComponentPath(const wchar_t* key, DWORD type, const std::u16string& path) {
    SetRegistryValue(
        key, L"zintapi.dll", type,
        ConstByteSpan(reinterpret_cast<const uint8_t*>(path.c_str()), 2 * (path.size() + 1)));
  }

  ~RawVolume() override {
    SetEnvironmentVariableW(L"KOV_RAW_VOLUME_IMAGE", nullptr);
    SetEnvironmentVariableW(L"KOV_RAW_VOLUME_LOG", nullptr);
  }

  std::string Digest(const std::string& path) const {
    return RunChecked("sha256sum < " + Quote(path));
  }

  uint32_t Mount(const wchar_t* location, uint32_t& status) {
    const wchar_t* paths[] = {L"arch.kov"};
    const VbMountVolume volume{.volumeId = id_, .letterIndex = 7};
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = 1,
                               .paths = paths,
                               .location = location,
                               .volumeCount = 1,
                               .volumes = &volume};
    status = vbMountKov(&params);
    return status == 0 ? driver_.devices.rbegin()->first : 0;
  }

  std::string raw_ = work_ / "raw.img";
  std::string log_ = work_ / "volume-library.log";
  uint32_t id_ = 0;
};

// Runs first: once loaded, the volume library stays in the process.
TEST_F(RawVolume, WithoutTheVolumeLibraryARawLocationCannotBeMounted) {
  // An empty value counts as none, and the usual search does not find the library either.
  SetComponentPath(L"Software\\Quorvix\\GlobalComponents", REG_SZ, u"");
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t status = 0;
  EXPECT_EQ(Mount(L"\\Device\\HarddiskVolume77", status), 0u);
  EXPECT_EQ(status, 126u);
  EXPECT_EQ(vbDone(), 0u);
}

// Runs before any complete library was loaded.
TEST_F(RawVolume, ALibraryThatLacksAFunctionFailsTheFirstCallOfIt) {
  // The first key wins over the second, which names a complete library.
  SetComponentPath(L"Software\\Quorvix\\GlobalComponents", REG_SZ,
                   WindowsPath(KOV_BINARY_DIR "/bin/stand-in-without-info/zintapi.dll"));
  SetComponentPath(L"Software\\Quorvix\\CommonComponents", REG_SZ,
                   WindowsPath(KOV_BINARY_DIR "/bin/stand-in/zintapi.dll"));
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t status = 0;
  EXPECT_EQ(Mount(L"\\Device\\HarddiskVolume77", status), 0u);
  EXPECT_EQ(status, uint32_t{ERROR_PROC_NOT_FOUND});
  const std::string log = Log();
  EXPECT_NE(log.find("Error 0x140fa2"), std::string::npos) << log;
  EXPECT_NE(log.find("sbGetVolumeInfo"), std::string::npos) << log;
  EXPECT_EQ(vbDone(), 0u);
}

TEST_F(RawVolume, AVolumeWithoutABlockSizeIsRefused) {
  SetComponentPath(L"Software\\Quorvix\\GlobalComponents", REG_SZ,
                   WindowsPath(KOV_BINARY_DIR "/bin/stand-in/zintapi.dll"));
  SetEnvironmentVariableW(L"KOV_RAW_VOLUME_BLOCK_SIZE", L"0");
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t status = 0;
  EXPECT_EQ(Mount(L"\\Device\\HarddiskVolume77", status), 0u);
  EXPECT_EQ(status, 31u);
  EXPECT_NE(Log().find("Error 0xf20014"), std::string::npos) << Log();
  EXPECT_EQ(vbDone(), 0u);
  SetEnvironmentVariableW(L"KOV_RAW_VOLUME_BLOCK_SIZE", nullptr);
}

TEST_F(RawVolume, MountsThroughTheVolumeLibraryButRefusesToSaveIntoIt) {
  // The first key has the empty value; the second is expanded.
  SetComponentPath(L"Software\\Quorvix\\GlobalComponents", REG_SZ, u"");
  SetComponentPath(L"Software\\Quorvix\\CommonComponents", REG_EXPAND_SZ,
                   u"%KOV_STAND_INS%\\zintapi.dll");
  const std::string before = Digest(raw_);
  ASSERT_EQ(vbInit(nullptr), 0u);
  uint32_t status = 0;
  const uint32_t device = Mount(L"\\Device\\HarddiskVolume77", status);
  ASSERT_EQ(status, 0u) << Log();
  {
    MountedDisk disk(driver_.devices.at(device), WindowsPath(archives_.Path()));
    const std::string mounted = work_ / "mounted.img";
    WriteHostFile(mounted, disk.Content());
    RunScript(kFileSystems[0].check, mounted);
    Bytes content = disk.Content();
    FillBytes(ByteSpan(content).subspan(512 * 200, 512), 0xAA);
    disk.ChangeTo(content);
  }
  EXPECT_EQ(vbDismountWithSave(device, nullptr), 50u);
  EXPECT_EQ(Digest(raw_), before);
  EXPECT_EQ(RunChecked("sort -u " + Quote(log_)),
            "name \\\\?\\GLOBALROOT\\Device\\HarddiskVolume77\\\n");
  EXPECT_EQ(LeftChangesFiles(), std::vector<std::string>());
  EXPECT_EQ(vbDone(), 0u);
}

}  // namespace

namespace {

DWORD TokenId(HANDLE token) {
  TOKEN_STATISTICS statistics{};
  DWORD size = 0;
  GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size);
  return statistics.TokenId.LowPart;
}

class OverTheNetwork : public Mounting, public testing::Test {};

// Each dismounting thread impersonates a user of its own, and the archive lies on a share, so that
// every file call of a save runs under the token of the thread that asked for it.
TEST_F(OverTheNetwork, TwoSavesAtOnceRunOneAfterTheOtherEachUnderItsCallersToken) {
  const FileSystem& fat = kFileSystems[0];
  options_.kind = ArchiveKind::Container;
  const uint32_t oldId = BackUpNewVolume(fat);
  const uint32_t itemCount = OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount();
  const std::u16string share = archives_.UncPath() + u"\\arch.kov";
  ASSERT_EQ(vbInit(nullptr), 0u);

  const std::string contents[] = {"changed by the first user\n", "changed by the second user\n"};
  uint32_t devices[2] = {};
  for (int i = 0; i < 2; ++i) {
    uint32_t status = 0;
    devices[i] = MountPoint(oldId, status, u"", share);
    ASSERT_EQ(status, 0u) << Log();
    MountedDisk disk(driver_.devices.at(devices[i]));
    const std::string image = work_ / ("edited" + std::to_string(i) + ".img");
    WriteHostFile(image, disk.Content());
    WriteHostFile(work_ / "f", ToBytes(contents[i]));
    RunScript(fat.add, image, work_ / "f");
    disk.ChangeTo(ReadHostFile(image));
  }

  // Which thread impersonated which token, in the order of the calls.
  std::mutex mutex;
  std::vector<std::pair<DWORD, DWORD>> impersonations;
  PATCH_IMPORT(
      ImpersonateLoggedOnUser,
      [&](auto real, HANDLE token) {
        const std::lock_guard lock(mutex);
        impersonations.emplace_back(GetCurrentThreadId(), TokenId(token));
        return real(token);
      },
      Module());
  DWORD threads[2] = {};
  DWORD tokens[2] = {};
  uint32_t statuses[2] = {1, 1};
  Latch start(2);
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] {
        threads[i] = GetCurrentThreadId();
        // A token of its own for each thread.
        UniqueHandle token;
        if (ImpersonateSelf(SecurityImpersonation) &&
            OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Put())) {
          tokens[i] = TokenId(token.Get());
        }
        start.arrive_and_wait();
        statuses[i] = vbDismountWithSave(devices[i], nullptr);
        RevertToSelf();
      });
    }
  }
  ASSERT_NE(tokens[0], 0u);
  ASSERT_NE(tokens[1], tokens[0]);
  EXPECT_EQ(statuses[0], 0u) << Log();
  EXPECT_EQ(statuses[1], 0u);

  int ownCalls[2] = {};
  for (const auto& [thread, token] : impersonations) {
    for (int i = 0; i < 2; ++i) {
      if (thread == threads[i]) {
        EXPECT_EQ(token, tokens[i]) << "saver " << i;
        ++ownCalls[i];
      }
    }
  }
  EXPECT_GT(ownCalls[0], 0);
  EXPECT_GT(ownCalls[1], 0);
  // The calls of one save, whichever thread made them, come before those of the other.
  const auto switches =
      std::ranges::count_if(impersonations.begin() + 1, impersonations.end(),
                            [&](const auto& call) { return call.second != (&call - 1)->second; });
  EXPECT_EQ(switches, 1);

  // Each save added a point of its own, and the old point is as it was.
  const uint32_t pointItems =
      (OpenBackup(*ArchiveDir(), u"arch.kov", options_)->GetItemCount() - itemCount) / 2;
  std::set<std::string> seen;
  for (const uint32_t id : {itemCount + oldId, itemCount + pointItems + oldId, oldId}) {
    uint32_t status = 0;
    const uint32_t device = MountPoint(id, status, u"", share);
    ASSERT_EQ(status, 0u) << Log();
    const std::string saved = SaveDisk(device, "saved.img");
    RunScript(fat.check, saved);
    seen.insert(RunTool("set -- " + Quote(saved) + "; " + fat.cat + " 2>/dev/null").output);
    EXPECT_EQ(vbUnPlug(device), 0u);
    std::filesystem::remove(saved);
  }
  EXPECT_EQ(seen, std::set<std::string>({contents[0], contents[1], ""}));
  EXPECT_EQ(vbDone(), 0u);
}

}  // namespace
