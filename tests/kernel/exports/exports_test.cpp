/*
 * Loads the built DLL, calls its exports as a host would and compares statuses, log text and
 * leftover files with fixed expectations. In most tests a DriverStandIn bound to the loaded module
 * plays the driver: it keeps a list of devices, refuses chosen requests, and records dismounts,
 * announcements and the last mount request. Mount tests first back a small disk up into point.kov
 * in the library's folder, then read the request back word by word. Calls depend on order: vbInit
 * opens the control device, vbDone closes it, and the log opens with the first traced call. Handle
 * counts taken before and after show what a call leaves behind.
 */
#include <process.h>

#include <algorithm>
#include <cstdio>

#include "support/disk/test_disk.h"
#include "support/driver/driver_stand_in.h"
#include "support/driver/library.h"
#include "support/driver/mounted_disk.h"
#include "support/expect.h"
#include "support/image/test_backup.h"
#include "support/memory_dir.h"
#include "support/windows/mapped_folder.h"

namespace {

using Events = std::vector<std::string>;

// The failure message carries the whole text, so a failed check on the log shows the log itself.
testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != text.npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text;
}

TEST(Dll, HasTenExportsAndNeedsOnlySystemLibraries) {
  // The command ends in an open pipe, and each check below appends its own filter to it.
  const std::string dump =
      "x86_64-w64-mingw32-objdump -p " + Quote(KOV_BINARY_DIR "/bin/kov_divedir.dll") + " | ";
  // sed keeps the lines from the table's heading to the next blank one and turns "[   0] name"
  // into "0name"; xargs then joins them with spaces. Adding, removing or renaming an export
  // therefore changes this one string.
  EXPECT_EQ(
      RunChecked(dump + R"(sed -n '/Name Pointer. Table/,/^$/s/^\t\[ *\(.*\)\] /\1/p' | xargs)"),
      "0vbDismountWithSave 1vbDone 2vbGetBusInfo 3vbGetDeviceInfo 4vbGetLogicalDrives 5vbInit "
      "6vbInitWithCallbacks 7vbMountKov 8vbPrepareForUpdate 9vbUnPlug\n");
  // grep exits with 1 when it selects nothing, which is the wanted outcome here, so the output is
  // compared and the exit code is left alone.
  EXPECT_EQ(RunTool(dump + "grep 'DLL Name' | grep -viE ': (advapi32|crypt32|bcrypt|kernel32|mpr|"
                           "msvcrt|ole32|oleaut32|shell32|user32|ws2_32).dll'")
                .output,
            "");
  const Library library;
  // Looks the function up by ordinal instead of by name. The table above counts from 0 and the
  // ordinals from 1, so entry 9 is ordinal 10. A new export that sorts before it would shift the
  // number and break hosts that import by ordinal.
  EXPECT_EQ(FindExport<decltype(&vbUnPlug)>(library.Module(), MAKEINTRESOURCEA(10)),
            library.vbUnPlug);
}

TEST(Dll, AnInstalledPackageServesAHostInCThatExitsWithoutUnloading) {
  const TempDir dir;
  // No driver is there, so vbInit answers 2. The host exits with 0 only if the DLL was loaded and
  // the call really ran.
  WriteHostFile(dir / "host.c", ToBytes("#include <kov_divedir.h>\n"
                                        "int main(void) { return vbInit(0) == 2 ? 0 : 1; }\n"));
  WriteHostFile(dir / "CMakeLists.txt",
                ToBytes("cmake_minimum_required(VERSION 3.25)\nproject(host C)\n"
                        "find_package(kov_divedir 5 REQUIRED)\nadd_executable(host host.c)\n"
                        "target_link_libraries(host kov_divedir::kov_divedir)\n"));
  // The package is installed under the temporary folder, and kov_divedir_DIR points CMake at that
  // copy rather than at one found elsewhere. The strict C99 flags with -Werror make the build fail
  // if the installed header needs an extension or C++.
  RunChecked("cd " + Quote(dir.Path()) + " && cmake --install " + Quote(KOV_BINARY_DIR) +
             " --prefix . && cmake -G Ninja -B bin -Dkov_divedir_DIR=$PWD/lib/cmake/kov_divedir"
             " -DCMAKE_C_FLAGS='-std=c99 -pedantic -Werror' --toolchain " +
             Quote(SourcePath("cmake/mingw-w64.cmake")) + " && ninja -C bin");
  const std::u16string host = WindowsPath(dir / "bin/host.exe");
  EXPECT_EQ(_wspawnl(_P_WAIT, AsWide(host), L"host", nullptr), 0);
}

TEST(Dll, WithoutADriverEveryCallSaysSo) {
  Library library;
  // This export answers without a driver and leaves the log empty, which has to be checked before
  // vbInit, whose failure is traced. After that failure the device handle is not open, hence 6,
  // the system's code for an invalid handle.
  EXPECT_EQ(library.vbGetLogicalDrives(), GetLogicalDrives());
  EXPECT_EQ(library.Log(), "");
  VbBusInfo bus{.size = sizeof(bus)};
  EXPECT_EQ(library.vbInit(nullptr), 2u);
  EXPECT_EQ(library.vbGetBusInfo(&bus), 6u);
  EXPECT_EQ(library.vbUnPlug(1), 6u);
  EXPECT_EQ(library.vbDone(), 0xE0000001);
}

// Deriving from Library gives each test its own loading of the DLL and lets it call the exports by
// their bare names.
class Exports : public testing::Test, public Library {
 protected:
  // Letters count from A as 0, so device 1 gets index 3, which is D with the mask 1 << 3 = 0x8,
  // and device 2 gets E with 0x10. The masks expected in the events below follow from this.
  void AddDevices(uint32_t count) {
    for (uint32_t number = 1; number <= count; ++number) {
      driver_.devices[number].letterIndex = number + 2;
    }
  }

  // Stores the disk in a new archive in the library's folder, and answers the volume's id.
  uint32_t BackUp(Fdisk::SimpleDisk& disk, const BackupOptions& options) {
    // The backup is made in memory and then copied file by file, since an archive can consist of
    // more than one. Mount opens the same fixed name, point.kov, so the two must change together.
    MemoryDir archive;
    const uint32_t id = BackUpToNewArchive(disk, archive, u"point.kov", options);
    for (const auto& [name, content] : archive.Volume().files) {
      WriteHostFile(Folder() + "/" + Utf16ToUtf8(name), content->bytes);
    }
    return id;
  }

  // The parameter record holds bare pointers into the path, the password and the volumes, so these
  // have to outlive the call. An empty password is passed as a pointer to an empty string, not as
  // null.
  uint32_t Mount(const std::vector<VbMountVolume>& volumes, const std::u16string& password) {
    const std::u16string path = WindowsPath(Folder() + "/point.kov");
    const wchar_t* paths[] = {AsWide(path)};
    const VbMountParams params{.size = sizeof(VbMountParams),
                               .pathCount = 1,
                               .paths = paths,
                               .password = AsWide(password),
                               .volumeCount = static_cast<uint32_t>(volumes.size()),
                               .volumes = volumes.data()};
    return vbMountKov(&params);
  }

  // Needs the module, which the Library base has loaded by the time members are constructed. It is
  // also destroyed before that base, while the module can still be there.
  DriverStandIn driver_{Module()};
};

TEST_F(Exports, AFailedCheckLeavesTheDeviceOpenUntilDone) {
  EXPECT_EQ(vbDone(), 0xE0000001);
  // Taken after a first call, so that what the library opens once and keeps, such as its log, is
  // already in the count.
  const int handles = CountHandles();
  // The library is build 2592, so 2591 is a mismatch. The second case is wrong in both ways and
  // answers 87, which shows that the size is checked ahead of the build. The good case comes last
  // because the checks after the loop read what it filled in.
  const struct {
    uint32_t build;
    uint32_t size;
    uint32_t status;
  } cases[] = {{2591, 524, 0xE0000009}, {2591, 523, 87}, {2592, 524, 0}};
  VbInitInfo info;
  for (const auto& [build, size, status] : cases) {
    FillBytes(AsWritableBytes(info), 0xEE);
    info.size = size;
    driver_.build = build;
    EXPECT_EQ(vbInit(&info), status);
    // Even after a failed status the device counts as open: a second vbInit is refused, the first
    // vbDone succeeds, and the next one finds nothing open.
    EXPECT_EQ(vbInit(nullptr), 0xE0000002);
    EXPECT_EQ(vbDone(), 0u);
    EXPECT_EQ(vbDone(), 0xE0000001);
  }
  // The low half is the build: 0x0A20 is 2592.
  EXPECT_EQ(info.libraryVersion, 0x05000A20u);
  EXPECT_EQ(info.driverVersion, 0x05000A20u);
  EXPECT_STREQ(info.driverDescription, "Stand-in");
  // The record was filled with 0xEE before the call, so a zero in element 255 of both texts must
  // have been written by the library. The OR is 0 only if both are.
  EXPECT_EQ(info.libraryDescription[255] | info.driverDescription[255], 0);
  EXPECT_EQ(CountHandles(), handles);
}

// Each call that needs the driver meets the closed control device and answers what the system
// says of a handle that is not open; only vbDone tells that nothing was open.
TEST_F(Exports, CallsBeforeInitAndAfterDoneGetTheStatusOfAClosedHandle) {
  const wchar_t* paths[] = {L"C:\\point.kov"};
  const VbMountVolume volume{1, 4, 0, 0};
  const VbMountParams params{
      .size = sizeof(params), .pathCount = 1, .paths = paths, .volumeCount = 1, .volumes = &volume};
  // Device 1 exists, so a dismount that reached the driver would remove it. The count at the end
  // shows that none did.
  AddDevices(1);
  for (const bool afterDone : {false, true}) {
    if (afterDone) {
      ASSERT_EQ(vbInit(nullptr), 0u);
      ASSERT_EQ(vbDone(), 0u);
    }
    EXPECT_EQ(vbMountKov(&params), uint32_t{ERROR_INVALID_HANDLE});
    EXPECT_EQ(vbDismountWithSave(1, nullptr), uint32_t{ERROR_INVALID_HANDLE});
    EXPECT_EQ(vbUnPlug(1), uint32_t{ERROR_INVALID_HANDLE});
    EXPECT_EQ(vbDone(), 0xE0000001);
  }
  EXPECT_EQ(driver_.devices.size(), 1u);
}

TEST_F(Exports, QueriesFillOnlyWhatFits) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  // Calls vbGetBusInfo with a buffer said to be `size` bytes long and answers the five words
  // afterwards: the status in place of the size, the count, then the device numbers. A word that
  // still holds 99 was not written.
  const auto list = [&](uint32_t size) {
    std::vector<uint32_t> record = {size, 99, 99, 99, 99};
    record[0] = vbGetBusInfo(reinterpret_cast<VbBusInfo*>(record.data()));
    return record;
  };
  using Answer = std::vector<uint32_t>;
  EXPECT_EQ(list(12), (Answer{0, 0, 99, 99, 99}));
  // The header alone has room for no number but holds the count.
  EXPECT_EQ(list(8), (Answer{122, 0, 99, 99, 99}));
  AddDevices(2);
  // The header takes 8 bytes and each number 4. With two devices, 7 bytes get nothing, 8 and 11
  // get the count, and 15 has room for one whole number; all of these answer 122. With 20 bytes
  // both numbers fit, the higher first, and the fifth word stays untouched.
  EXPECT_EQ(list(7), (Answer{122, 99, 99, 99, 99}));
  EXPECT_EQ(list(8), (Answer{122, 2, 99, 99, 99}));
  EXPECT_EQ(list(11), (Answer{122, 2, 99, 99, 99}));
  EXPECT_EQ(list(15), (Answer{122, 2, 2, 99, 99}));
  driver_.completesLate = true;
  EXPECT_EQ(list(20), (Answer{0, 2, 2, 1, 99}));
  EXPECT_EQ(vbGetBusInfo(nullptr), 87u);
  EXPECT_TRUE(Contains(Log(), "BusInfo: 2 devices { }\r\n"));
  EXPECT_TRUE(Contains(Log(), "BusInfo: 2 devices { 2 }\r\n"));
  EXPECT_TRUE(Contains(Log(), "BusInfo: 2 devices { 2 1 }\r\n"));

  // Device 2 exists, so the 122 comes from the size alone: 87 is one byte short of the record.
  // With 88 the size passes, and a missing device answers 2 instead.
  VbDeviceInfo info{.size = 87};
  EXPECT_EQ(vbGetDeviceInfo(2, &info), 122u);
  info.size = 88;
  EXPECT_EQ(vbGetDeviceInfo(14, &info), 2u);
  driver_.devices[14] = {.letterIndex = 25};
  EXPECT_EQ(vbGetDeviceInfo(14, &info), 0u);
  EXPECT_EQ(info.fileSystemType, 0u);
  EXPECT_EQ(vbGetDeviceInfo(2, &info), 0u);
  // Device 2 has letter index 4, so its mask is 1 << 4 = 0x10, and 5 GiB is the 5368709120 that
  // the log shows.
  EXPECT_EQ(std::tuple(info.letterMask, info.volumeSize, info.fileSystemType, info.driverValue),
            std::tuple(0x10u, 5 * kGiB, 2u, 0x4142));
  EXPECT_TRUE(Contains(Log(),
                       "DeviceInfo(2):\r\n  Letter E (0x10)\r\n  Volume size: 5368709120\r\n"
                       "  FS type: 2\r\n  Label: " +
                           Utf16ToUtf8(std::u16string(32, u'\u0416')) + "\r\n  RW\r\n"));
}

TEST_F(Exports, DismountsSendTheirFlagsAndAnnounceTheLetter) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  AddDevices(3);
  // A null text and an empty one are different requests: null sends flags 3, an empty string flags
  // 1, and vbUnPlug sends 0.
  EXPECT_EQ(vbDismountWithSave(1, nullptr), 0u);
  EXPECT_EQ(vbDismountWithSave(2, L""), 0u);
  EXPECT_EQ(vbUnPlug(3), 0u);
  // The device is already gone. The request still reaches the driver, so it is in the events, but
  // no removal follows and nothing is announced.
  EXPECT_EQ(vbUnPlug(3), 2u);
  EXPECT_EQ(driver_.events,
            (Events{"dismount 1 flags 3", "removal 0x8", "dismount 2 flags 1", "removal 0x10",
                    "dismount 3 flags 0", "removal 0x20", "dismount 3 flags 0"}));
  EXPECT_EQ(driver_.announcements, (Events{"removal 0x8", "refresh", "removal 0x10", "refresh",
                                           "removal 0x20", "refresh"}));
}

TEST_F(Exports, PrepareForUpdateUnplugsInOrderUntilOneFails) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  AddDevices(5);
  // Device 1 goes, device 2 refuses with 5, and devices 3 to 5 are not tried. Once nothing is
  // busy, a second call removes the four that are left.
  driver_.busyDevice = 2;
  EXPECT_EQ(vbPrepareForUpdate(), 5u);
  EXPECT_EQ(driver_.events, (Events{"dismount 1 flags 0", "removal 0x8", "dismount 2 flags 0"}));
  driver_.busyDevice = 0;
  EXPECT_EQ(vbPrepareForUpdate(), 0u);
  EXPECT_TRUE(driver_.devices.empty());
}

TEST_F(Exports, MalformedMountParametersAreRefusedBeforeAnythingHappens) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  const wchar_t* noName = nullptr;
  const wchar_t* name = L"C:\\point.kov";
  // Z, then the letters past it.
  const VbMountVolume volumes[] = {{1, 25, 0, 0}, {1, 26, 0, 0}, {1, 36, 0, 0}};
  // The full record is 48 bytes, so 40 is too short. The cases after it pair a count with a
  // missing array, or an array with a count of 0. In the one with two volumes the first is good
  // (Z) and the second is not, so checking just the first record would let it through.
  const VbMountParams cases[] = {
      {.size = 40},
      {.size = 48, .pathCount = 1},
      {.size = 48, .pathCount = 1, .paths = &noName},
      {.size = 48, .volumeCount = 1},
      {.size = 48, .pathCount = 1, .paths = &name},
      {.size = 48, .pathCount = 1, .paths = &name, .volumes = volumes},
      {.size = 48, .pathCount = 1, .paths = &name, .volumeCount = 2, .volumes = volumes},
      {.size = 48, .pathCount = 1, .paths = &name, .volumeCount = 1, .volumes = &volumes[2]}};
  for (const VbMountParams& params : cases) {
    EXPECT_EQ(vbMountKov(&params), 87u);
  }
  EXPECT_EQ(vbMountKov(nullptr), 87u);
  // Neither traced nor sent to the driver.
  EXPECT_FALSE(Contains(Log(), "Mount KOV parameters"));
  EXPECT_FALSE(Contains(Log(), "BusInfo"));
}

// Well-formed parameters whose names reach no archive file: the system names no failure for the
// first three, so they are general failures; a folder opens only as a folder.
TEST_F(Exports, ArchiveNamesThatReachNoFileGiveTheStatusesThatTheReadmeLists) {
  TestDisk disk(64);
  const uint32_t id = BackUp(disk, {});
  ASSERT_EQ(vbInit(nullptr), 0u);
  const std::u16string folder = WindowsPath(Folder());
  const std::u16string tooLong = folder + u"\\" + std::u16string(40000, u'x') + u".kov";
  const struct {
    std::vector<std::u16string> paths;
    uint32_t status;
  } cases[] = {{{}, 31}, {{u""}, 31}, {{tooLong}, 31}, {{folder}, 5}};
  // An empty list is passed as a null array with a count of 0. That is well-formed, so it gives
  // the general failure 31 and not the 87 of a malformed record. The folder gives 5, the system's
  // code for access denied.
  for (const auto& [paths, status] : cases) {
    std::vector<const wchar_t*> pointers;
    for (const std::u16string& path : paths) {
      pointers.push_back(AsWide(path));
    }
    const VbMountVolume volume{id, 4, 1, 0};
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = static_cast<uint32_t>(pointers.size()),
                               .paths = pointers.empty() ? nullptr : pointers.data(),
                               .volumeCount = 1,
                               .volumes = &volume};
    EXPECT_EQ(vbMountKov(&params), status) << paths.size();
  }
  EXPECT_TRUE(driver_.lastMountRequest.empty());
}

TEST_F(Exports, NoExceptionCrossesAnExport) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  std::function<void()> raise;
  // The patch is made after vbInit, so it meets just the calls under test. It holds `raise` by
  // reference, so assigning a new function changes what the next driver call throws inside the
  // library.
  PATCH_IMPORT(
      DeviceIoControl, [&](auto...) { return raise(), TRUE; }, Module());
  // Running out of memory keeps its own status, 8. An exception of a type that says nothing, here
  // an int, becomes the general failure 31.
  raise = [] { throw std::bad_alloc(); };
  EXPECT_EQ(vbUnPlug(1), 8u);
  raise = [] { throw 1; };
  EXPECT_EQ(vbPrepareForUpdate(), 31u);
}

TEST_F(Exports, AMountRequestCarriesTheVolumesTheLibraryPathAndTheKey) {
  TestDisk disk(4096);
  disk.Poke(1000, ToBytes("archived sector"));
  const uint32_t id = BackUp(disk, {.password = u"sesame"});
  const auto mount = [&](const std::vector<VbMountVolume>& volumes) {
    return Mount(volumes, u"sesame");
  };
  ASSERT_EQ(vbInit(nullptr), 0u);
  driver_.refusals[5] = ERROR_ACCESS_DENIED;
  const VbMountVolume volume{id, 4, 1, 0};
  // The first two mounts of a process leave two semaphores that later mounts do not add to.
  EXPECT_EQ(mount({volume}), 5u);
  EXPECT_EQ(mount({volume}), 5u);
  const int handles = CountHandles();
  EXPECT_EQ(mount({volume}), 5u);
  EXPECT_EQ(CountHandles(), handles);
  // One good volume and one whose id is not in the archive: the mount fails as a whole, and the
  // unchanged handle count shows that the good one leaves nothing open either.
  EXPECT_EQ(mount({volume, {id + 100, 5, 0, 0}}), 31u);
  EXPECT_EQ(CountHandles(), handles);
  driver_.refusals.clear();

  EXPECT_EQ(mount({{id, 4, 1, 0}}), 0u);
  EXPECT_EQ(driver_.events, Events{"arrival 0x10"});
  EXPECT_EQ(driver_.announcements, (Events{"arrival 0x10", "pause", "refresh"}));
  ASSERT_EQ(driver_.devices.size(), 1u);
  // A mounted device costs one handle in this process, and vbUnPlug below gives it back.
  EXPECT_EQ(CountHandles(), handles + 1);

  wchar_t library[1024];
  const std::u16string libraryPath(AsUtf16(library),
                                   GetModuleFileNameW(Module(), library, std::size(library)));
  // Two bytes for each UTF-16 unit. GetModuleFileNameW does not count the terminator, and the
  // request does not carry one.
  const auto pathSize = static_cast<uint32_t>(2 * libraryPath.size());
  const ByteView request(driver_.lastMountRequest);
  // The key is its type and 32 bytes of AES-256.
  ASSERT_EQ(request.size(), 40 + 16 + pathSize + 33);
  using Words = std::vector<uint32_t>;
  Words words;
  // Stops at byte 48, where the volume's record goes on with a 64-bit value that is checked below
  // just for not being zero. The words from the fifth on are pairs of offset and size: the path at
  // 56 = 40 + 16, the key right behind it with 33 bytes, and the volume records at 40 with 16
  // bytes.
  for (size_t offset = 0; offset < 48; offset += 4) {
    words.push_back(request.Read<uint32_t>(offset));
  }
  EXPECT_EQ(words, (Words{40, 40 + 16 + pathSize + 33, 0, 0, 56, pathSize, 56 + pathSize, 33, 40,
                          16, id, 0x24}));
  EXPECT_NE(request.Read<uint64_t>(48), 0u);
  EXPECT_EQ(request.ReadUtf16(56, libraryPath.size()), libraryPath);
  {
    // The driver reads the archive with the key that it was given.
    MountedDisk mounted(driver_.devices.begin()->second);
    EXPECT_EQ(mounted.Content(), disk.Content());
  }
  // MountedDisk has gone with its block, so whatever it held is not in the handle count that
  // follows.
  EXPECT_EQ(vbUnPlug(driver_.devices.begin()->first), 0u);
  EXPECT_EQ(CountHandles(), handles);
  EXPECT_FALSE(Contains(Log(), "sesame"));
}

TEST_F(Exports, AMountUnderATemporaryFolderTooLongForItsWorkingFolderFailsWhole) {
  TestDisk disk(64);
  const uint32_t id = BackUp(disk, {});
  ASSERT_EQ(vbInit(nullptr), 0u);
  // The two names add more than 300 characters to the folder, past the 260 of MAX_PATH. There are
  // two because a single name can have at most 255.
  const std::string temporary =
      Folder() + "/" + std::string(200, 't') + "/" + std::string(100, 't');
  RunChecked("mkdir -p " + Quote(temporary));
  const std::string listFolders = "find " + Quote(Folder()) + " -type d | sort";
  const std::string before = RunChecked(listFolders);
  // Windows looks at TMP first when asked for the temporary folder. The variable belongs to the
  // whole process, so it is set back as soon as the mount has failed.
  SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(temporary)));
  EXPECT_EQ(Mount({{id, 4, 1, 0}}, u""), ERROR_FILENAME_EXCED_RANGE);
  SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(Folder())));
  EXPECT_TRUE(driver_.lastMountRequest.empty());
  // No working folder was made under a path cut short.
  EXPECT_EQ(RunChecked(listFolders), before);
}

// The first archive name in the parameter record at the start of a changes file: after the 32-byte
// header come the location and then the names, each a 16-bit count of units and the units.
std::u16string StoredArchiveName(const DriverStandIn::Device& device) {
  Bytes record(4096);
  // A zero offset in the OVERLAPPED makes the read start at the beginning of the file, wherever
  // its file pointer stands.
  OVERLAPPED start{};
  DWORD read = 0;
  ReadFile(device.changesFile.Get(), record.data(), record.size(), &read, &start);
  const ByteView view(ByteSpan(record).first(read));
  // Skips the location to reach the name's count. A location of 3 units has its count at 32 and
  // its units from 34 to 39, so the name's count is at 34 + 2 * 3 = 40 and its units start at 42.
  const size_t name = 34 + 2 * view.Read<uint16_t>(32);
  return view.ReadUtf16(name + 2, view.Read<uint16_t>(name));
}

TEST_F(Exports, AnObjectManagerLocationHoldsTheArchiveThatTheNamesName) {
  TestDisk disk(64);
  const uint32_t id = BackUp(disk, {});
  const MappedFolder folder;
  RunChecked("cp " + Quote(Folder()) + "/point.kov* " + Quote(folder.Path()));
  ASSERT_EQ(vbInit(nullptr), 0u);
  // New devices that tell no letters are announced all the same.
  driver_.refusals[3] = ERROR_NOT_READY;

  const std::u16string device = folder.DevicePath();
  // The same folder in four spellings, with and without the global-root prefix and a closing
  // backslash. Each must end up as the same stored name, with one prefix and one separator.
  const std::u16string locations[] = {device, device + u"\\", folder.GlobalRootPath(),
                                      folder.GlobalRootPath() + u"\\"};
  for (const std::u16string& location : locations) {
    const wchar_t* paths[] = {L"point.kov"};
    const VbMountVolume volume{id, 4, 0, 0};
    const VbMountParams params{.size = sizeof(VbMountParams),
                               .pathCount = 1,
                               .paths = paths,
                               .location = AsWide(location),
                               .volumeCount = 1,
                               .volumes = &volume};
    ASSERT_EQ(vbMountKov(&params), 0u) << Utf16ToUtf8(location);
    ASSERT_EQ(driver_.devices.size(), 1u);
    EXPECT_EQ(StoredArchiveName(driver_.devices.begin()->second),
              uR"(\\?\GLOBALROOT)" + device + uR"(\point.kov)")
        << Utf16ToUtf8(location);
    EXPECT_EQ(vbUnPlug(driver_.devices.begin()->first), 0u);
  }
  Events expected;
  // One round for each of the four locations. The arrival has the mask 0 because the letters could
  // not be asked for, while the removal still names E.
  for (int mount = 0; mount < 4; ++mount) {
    expected.insert(expected.end(), {"arrival 0x0", "pause", "refresh", "removal 0x10", "refresh"});
  }
  EXPECT_EQ(driver_.announcements, expected);
  // Each mount worked in a folder of its own, named by a random version-4 UUID, and kept it.
  EXPECT_EQ(RunChecked("find " + Quote(Folder()) +
                       " -mindepth 1 -maxdepth 1 -type d -regextype posix-extended -regex "
                       "'.*/[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}'"
                       " | wc -l"),
            "4\n");
}

TEST_F(Exports, AKeyTooLongForTheRequestFailsTheMount) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  // An archive of the oldest kind has its type and the password as its key.
  TestDisk disk(64);
  // The key is one type byte and one byte for each character here: 1023 characters make 1024
  // bytes, which still fit, and 1024 make 1025, which answer 122 before anything is sent.
  for (const auto& [length, status] : {std::pair(1023, 0u), std::pair(1024, 122u)}) {
    const std::u16string password(length, u'p');
    const uint32_t id =
        BackUp(disk, {.password = password, .algorithm = Crypto::Algorithm::PasswordCheck});
    driver_.lastMountRequest.clear();
    EXPECT_EQ(Mount({{id, 4, 0, 0}}, password), status);
    if (status == 0) {
      // Offset 28 is the key's size, the eighth word of the request.
      EXPECT_EQ(ByteView(driver_.lastMountRequest).Read<uint32_t>(28), 1024u);
    } else {
      EXPECT_TRUE(driver_.lastMountRequest.empty());
    }
  }
}

TEST(LongPaths, TheMountRequestCarriesTheLibraryPathWhole) {
  const TempDir copy;
  const std::string folder =
      copy.Path() + "/" + std::string(200, 'l') + "/" + std::string(100, 'l');
  RunChecked("mkdir -p " + Quote(folder) + " && cp " +
             Quote(KOV_BINARY_DIR "/bin/kov_divedir.dll") + " " + Quote(folder));
  const std::u16string path = WindowsPath(folder + "/kov_divedir.dll");
  ASSERT_GT(path.size(), size_t{MAX_PATH});
  Library library(path);
  DriverStandIn driver(library.Module());
  TestDisk disk(64);
  MemoryDir archive;
  const VbMountVolume volume{.volumeId = BackUpToNewArchive(disk, archive, u"point.kov")};
  for (const auto& [name, content] : archive.Volume().files) {
    WriteHostFile(library.Folder() + "/" + Utf16ToUtf8(name), content->bytes);
  }
  const std::u16string archivePath = WindowsPath(library.Folder() + "/point.kov");
  const wchar_t* paths[] = {AsWide(archivePath)};
  const VbMountParams params{.size = sizeof(VbMountParams),
                             .pathCount = 1,
                             .paths = paths,
                             .volumeCount = 1,
                             .volumes = &volume};

  ASSERT_EQ(library.vbInit(nullptr), 0u);
  ASSERT_EQ(library.vbMountKov(&params), 0u);
  // After the header and the one volume's record.
  const ByteView request(driver.lastMountRequest);
  // No key follows the path here, because the archive has no password.
  ASSERT_EQ(request.size(), 40 + 16 + 2 * path.size());
  EXPECT_EQ(request.ReadUtf16(40 + 16, path.size()), path);
  EXPECT_EQ(library.vbUnPlug(driver.devices.begin()->first), 0u);
  EXPECT_EQ(library.vbDone(), 0u);
}

// The functions that Reverse was called with; only the callback thread changes them.
std::vector<uint32_t> reversed;

// Answers the input reversed, with the context plus the function as its status.
uint32_t Reverse(uint64_t context, uint32_t function, uint32_t inputSize, const void* input,
                 uint32_t* outputSize, void* output) {
  // Keeps the callbacks busy long enough that vbDone is called while some are still waiting, so
  // the test would notice if it returned early.
  Sleep(10);
  reversed.push_back(function);
  // A pointer is null exactly when its size is 0, and the output arrives zeroed.
  EXPECT_EQ(input == nullptr, inputSize == 0);
  EXPECT_EQ(output == nullptr, *outputSize == 0);
  EXPECT_TRUE(IsAllZero({static_cast<uint8_t*>(output), *outputSize}));
  *outputSize = std::min(*outputSize, inputSize);
  const auto* bytes = static_cast<const uint8_t*>(input);
  // For "abc" with room for 8 the size becomes 3 and the output "cba". Without input the size
  // becomes 0, so the range is empty and the null pointers are not read or written.
  std::reverse_copy(bytes, bytes + *outputSize, static_cast<uint8_t*>(output));
  return static_cast<uint32_t>(context) + function;
}

TEST_F(Exports, QueuedCallbacksAreAllAnsweredBeforeDoneReturns) {
  // The driver refuses the registration of the callback, so the call fails and must let go of its
  // semaphore.
  driver_.refusals[DriverStandIn::kFramework + 12] = 87;
  EXPECT_EQ(vbInitWithCallbacks(nullptr, Reverse, 100), 87u);
  EXPECT_FALSE(driver_.HoldsSemaphore());
  driver_.refusals.clear();

  // Answers 0, so the refused call above did not leave the device open. Its callback and context
  // do stay in use: the requests below reach Reverse and come back as 100 + 1 and 100 + 2.
  ASSERT_EQ(vbInit(nullptr), 0u);
  // Refused because the device is open, and without effect on the callback: had the null or the
  // 200 been taken, the statuses below would differ.
  EXPECT_EQ(vbInitWithCallbacks(nullptr, nullptr, 200), 0xE0000002);
  reversed.clear();
  driver_.QueueCallback({.function = 1, .input = ToBytes("abc"), .outputSize = 8});
  driver_.QueueCallback({.function = 2});
  // A signal without a request is served as an empty request 0, and not reported.
  driver_.SignalWithoutRequest();
  EXPECT_EQ(vbDone(), 0u);
  // Read after vbDone has returned, when the callback thread has finished, so the plain vector
  // needs no lock.
  EXPECT_EQ(reversed, (std::vector<uint32_t>{1, 2, 0}));
  ASSERT_EQ(driver_.answered.size(), 2u);
  EXPECT_EQ(AsText(driver_.answered[0].output), "cba");
  EXPECT_EQ(driver_.answered[0].status, 101u);
  EXPECT_EQ(driver_.answered[1].status, 102u);
  EXPECT_FALSE(driver_.HoldsSemaphore());
}

TEST(Unloading, WaitsForDoneWhileTheCallbackThreadRuns) {
  Library library;
  HMODULE again = nullptr;
  {
    DriverStandIn driver(library.Module());
    ASSERT_EQ(library.vbInitWithCallbacks(nullptr, Reverse, 0), 0u);
    library.Unload();
    // The test has given up its own hold on the DLL, so finding it here shows that the running
    // callback thread keeps it loaded. The call also takes a new reference, which keeps the module
    // there until the driver object has left it; FreeLibrary then drops the last one.
    ASSERT_TRUE(GetModuleHandleExW(0, L"kov_divedir.dll", &again));
    EXPECT_EQ(library.vbDone(), 0u);
  }
  FreeLibrary(again);
  EXPECT_EQ(GetModuleHandleW(L"kov_divedir.dll"), nullptr);
  EXPECT_TRUE(library.Log().ends_with("[KovDivedir][T] End\r\n"));
}

TEST_F(Exports, TheLogShowsTheMountVerbatimButNoPassword) {
  ASSERT_EQ(vbInit(nullptr), 0u);
  const std::wstring longName(5000, L'x');
  // A character above U+FFFF, then each half of one alone.
  const wchar_t* paths[] = {L"C:\\100%s%n\u65E5", longName.c_str(),
                            L"C:\\\xD83D\xDE00 \xDC00 \xD83D"};
  const VbMountVolume volumes[] = {{7, 4, 1, 0}, {8, 5, 0, 1}};
  const VbMountParams params{48, 3, paths, nullptr, L"sesame", 2, 0, volumes};
  EXPECT_NE(vbMountKov(&params), 0u);
  // No device came, so nothing is announced and there is no pause.
  EXPECT_TRUE(driver_.lastMountRequest.empty() && driver_.events.empty() &&
              driver_.announcements.empty());

  const std::string log = Log();
  // U+65E5 is E6 97 A5 in UTF-8 and the whole pair D83D DE00 is F0 9F 98 80. Each lone half
  // becomes the replacement character, EF BF BD.
  EXPECT_TRUE(Contains(log,
                       "Mount KOV parameters:\r\n  encrypted\r\n  paths:\r\n"
                       "    C:\\100%s%n\xE6\x97\xA5\r\n    " +
                           std::string(5000, 'x') +
                           "\r\n    C:\\\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD"
                           "\r\n  volumes:\r\n    7 E: RA\r\n    8 F: RW\r\n"));
  EXPECT_TRUE(Contains(log, "[E] Failed to PrepareForMounting: Error 0x2500002\r\n| line: 0x"));
  EXPECT_TRUE(Contains(log, "[T] pathCount=3 [password] [encryptionKey]\r\n"));
  // The failed preparation left no handle for either volume; a decimal handle begins with 0 only
  // when it is 0.
  EXPECT_EQ(RunTool("grep -c 'remove handle=0' <<<" + Quote(log)).output, "2\n");
  EXPECT_FALSE(Contains(log, "sesame"));
  // FF FE is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(RunChecked("head -c 2 " + Quote(Folder()) + "/Quorvix/*/*.log"), "\xFF\xFE");
  EXPECT_EQ(RunTool("grep -E '^\\[[0-9]{8}-[0-9]{6}-[0-9]{3}]\\[KovDivedir]\\[T] build: 2592, "
                    "process: ' <<<" +
                    Quote(log.substr(0, 200)))
                .exitCode,
            0)
      << log;
}

TEST(TraceSettings, ComeFromTheRegistryAndOldLogsGoWhenTheLogOpensAndAtUnloading) {
  Library library;
  // Stores four bytes under whichever type is given. The settings go in before the first export is
  // called, because that call opens the log.
  const auto set = [&](const wchar_t* name, uint32_t value, DWORD type = REG_DWORD) {
    library.SetRegistryValue(L"SOFTWARE\\Quorvix\\KovDivedir", name, type, AsBytes(value));
  };
  set(L"TraceLevel", 1);
  set(L"TraceFormat", 2);
  set(L"TraceOutput", 0, REG_SZ);
  set(L"LogExpiredPeriodInDays", 0);
  const std::string logs = Quote(library.Folder() + "/Quorvix/KovDivedirLogs");
  // The library's own log has a time stamp in its name, so leaving out names with digits shows
  // just the files planted here.
  const std::string names = "ls " + logs + " | grep -v '[0-9]'";
  RunChecked("mkdir -p " + logs + " && cd " + logs +
             " && touch -d yesterday KovDivedir-old.log other.log");

  // The one that was there goes when the log opens; the one that comes after, at unloading.
  EXPECT_EQ(library.vbUnPlug(1), 6u);
  EXPECT_EQ(RunChecked(names), "other.log\n");
  RunChecked("touch " + logs + "/KovDivedir-later.log");
  library.Unload();
  const std::string log = library.Log();
  // At this level the log begins with the error itself: no line about the build comes before it,
  // and none about the end comes after.
  EXPECT_TRUE(log.starts_with("[KovDivedir][E][Dismount(),driver_api.cpp,")) << log;
  EXPECT_TRUE(log.ends_with("] Driver failed with status 0x6\r\n")) << log;
  EXPECT_EQ(RunChecked(names), "other.log\n");
}

// A host linked to the import library exits with the library loaded, so the purge at unloading
// never comes for it.
TEST(TraceSettings, OldLogsAlsoGoWhenTheLibraryOpensItsLog) {
  Library library;
  // The limit is 1024K. The newest log has 600K and fits, and the next one would bring the sum to
  // 1200K. The 2M of other.log neither count nor go, as its name is not that of a log of the
  // library.
  library.SetRegistryValue(L"SOFTWARE\\Quorvix\\KovDivedir", L"LogMaxSizeInMb", REG_DWORD,
                           AsBytes(uint32_t{1}));
  const std::string logs = Quote(library.Folder() + "/Quorvix/KovDivedirLogs");
  // Oldest first: the newest two together pass the limit, so only the newest stays.
  RunChecked("mkdir -p " + logs + " && cd " + logs +
             " && for name in oldest older newer; do head -c 600K /dev/zero >KovDivedir-$name.log;"
             " sleep 0.01; done && head -c 2M /dev/zero >other.log");

  EXPECT_EQ(library.vbUnPlug(1), 6u);
  EXPECT_EQ(RunChecked("ls " + logs + " | grep -v '[0-9]'"), "KovDivedir-newer.log\nother.log\n");
  EXPECT_TRUE(Contains(library.Log(), "] Driver failed with status 0x6\r\n"));
}

// Hosts that load the library in the same millisecond meet the same name for their logs. Each
// loading still writes a log of its own, with every line, and leaves those of the others alone.
TEST(TraceSettings, EachLoadingWritesALogOfItsOwnWhenItsNameIsTaken) {
  Library library;
  SYSTEMTIME now;
  GetSystemTime(&now);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "KovDivedir-%04hu%02hu%02hu-%02hu%02hu%02hu-%03hu", now.wYear,
                now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  const std::string logs = Quote(library.Folder() + "/Quorvix/KovDivedirLogs");
  // Both the plain name and the one with -2 are occupied, so the library has to go on to -3.
  const std::string taken = std::string(stamp) + ".log " + stamp + "-2.log";
  RunChecked("mkdir -p " + logs + " && cd " + logs + " && for name in " + taken +
             "; do printf another >$name; done");

  {
    // Freezes the library's clock at the time used for the names above; otherwise it would make a
    // different name and meet no conflict. The patch ends with the block, before the library is
    // unloaded.
    PATCH_IMPORT(
        GetSystemTime, [now](auto, LPSYSTEMTIME time) { *time = now; }, library.Module());
    EXPECT_EQ(library.vbUnPlug(1), 6u);
    EXPECT_EQ(library.vbUnPlug(2), 6u);
  }
  library.Unload();
  // The content of both files is as it was planted, so neither was overwritten or appended to.
  EXPECT_EQ(RunChecked("cd " + logs + " && cat " + taken), "anotheranother");
  const std::string log =
      RunChecked("iconv -f utf-16 -t utf-8 " + logs + "/" + std::string(stamp) + "-3.log");
  EXPECT_TRUE(Contains(log, "[KovDivedir][T] build: 2592, process: "));
  for (const char* line : {"] vbUnPlug(1) status 0x6\r\n", "] vbUnPlug(2) status 0x6\r\n"}) {
    EXPECT_TRUE(Contains(log, line));
  }
  EXPECT_TRUE(log.ends_with("[KovDivedir][T] End\r\n")) << log;
  EXPECT_EQ(RunChecked("ls " + logs + " | wc -l"), "3\n");
}

}  // namespace
