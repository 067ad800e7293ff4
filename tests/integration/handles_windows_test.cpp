// Round after round of mounts, saves and unplugs, and of loading and unloading the DLL, leaves no
// handle, thread or module of it behind.
#include <set>

#include "common/text.h"
#include "common/threads.h"
#include "host.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/latch.h"
// After windows.h, which host.h brings.
#include <tlhelp32.h>
#include <winternl.h>

namespace {

std::wstring TypeOf(uintptr_t handle) {
  alignas(8) char buffer[1024] = {};
  ULONG size = 0;
  NtQueryObject(reinterpret_cast<HANDLE>(handle), ObjectTypeInformation, buffer, sizeof(buffer),
                &size);
  const auto& type = *reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  return std::wstring(type.TypeName.Buffer, type.TypeName.Length / sizeof(wchar_t));
}

// The types of the handles that are open now and were not among `before`.
std::vector<std::wstring> OpenedSince(const std::set<uintptr_t>& before) {
  std::vector<std::wstring> types;
  for (const uintptr_t handle : OpenHandles()) {
    if (!before.contains(handle)) {
      types.push_back(TypeOf(handle));
    }
  }
  return types;
}

int CountThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
  return count;
}

uint32_t Served(uint64_t, uint32_t, uint32_t, const void*, uint32_t* outputSize, void*) {
  *outputSize = 0;
  return 0;
}

class Rounds : public testing::Test {
 protected:
  Rounds() {
    TestDisk disk(RandomBytes(kMiB, 11));
    id_ = Host(options_, archive_.Path()).BackUp(disk);
    // The same archive on a FAT volume that only the volume library reaches.
    RunChecked("mkfs.vfat -C " + Quote(raw_) + " 16384 >/dev/null && mcopy -i " + Quote(raw_) +
               " " + Quote(archive_.Path()) + "/* ::/");
  }

  std::unique_ptr<Host> Load() {
    auto host = std::make_unique<Host>(options_, archive_.Path());
    host->PutVolumeLibraryOn(raw_);
    return host;
  }

  // From vbInit to vbDone: a mount that is saved or unplugged, one of the archive on the raw
  // volume, and one that fails.
  void Work(Host& host, int round) {
    ASSERT_EQ(round % 2 == 0 ? host.vbInit(nullptr) : host.vbInitWithCallbacks(nullptr, Served, 0),
              0u);
    uint32_t device = host.Mount(id_);
    ASSERT_NE(device, 0u);
    const Bytes content = host.Content(device);
    if (round % 3 == 0) {
      host.ChangeTo(device, ChangedSectors(content, round));
      EXPECT_EQ(host.Save(device), 0u) << host.Log();
    } else {
      EXPECT_EQ(host.vbUnPlug(device), 0u);
    }
    uint32_t status = 0;
    device = host.Mount(id_, status, Host::kRawVolume);
    ASSERT_EQ(status, 0u) << host.Log();
    EXPECT_EQ(host.vbDismountWithSave(device, host.Password()), 50u);
    EXPECT_EQ(host.Mount(id_ + 1, status), 0u);
    EXPECT_EQ(status, 31u);
    EXPECT_EQ(host.vbDone(), 0u);
    EXPECT_TRUE(host.driver.devices.empty());
    EXPECT_FALSE(host.driver.HoldsSemaphore());
  }

  BackupOptions options_{.kind = ArchiveKind::Container, .password = u"rounds"};
  TempDir archive_;
  TempDir work_;
  const std::string raw_ = work_ / "raw.img";
  uint32_t id_ = 0;
};

// The library joins every thread that it started, and closes every handle that it opened, before
// vbDone returns: nothing is left to wait for. Both are measured before either is reported, since
// the test framework starts a thread of its own for the first failure that a thread reports.
void ExpectNothingSince(const std::set<uintptr_t>& handles, int threads) {
  const std::vector<std::wstring> opened = OpenedSince(handles);
  const int running = CountThreads();
  EXPECT_EQ(opened, std::vector<std::wstring>());
  EXPECT_EQ(running, threads);
}

TEST_F(Rounds, OfOneLoadingLeaveNothingBehind) {
  const auto host = Load();
  // The first round loads what stays loaded, such as the volume library.
  Work(*host, 0);
  const std::set<uintptr_t> handles = OpenHandles();
  const int threads = CountThreads();
  for (int round = 1; round <= 12; ++round) {
    Work(*host, round);
  }
  ExpectNothingSince(handles, threads);
}

// Each round is worked by a thread of the host that lives on past the unload, as a host's own
// worker would, and the main thread unloads; then one round on the main thread alone. Nothing that
// any of them touched in the DLL may stay. The host's thread and the latches sit on the system's
// own threads and locks: the runtime's threads layer, which this program links too, makes an event
// for one of its own locks the first time that two threads meet on it, as a join and the end of
// the joined thread do on a busy machine, and keeps it until the process ends.
TEST_F(Rounds, OfLoadingAndUnloadingLeaveNothingBehind) {
  const auto round = [&](int number) {
    auto host = Load();
    Latch worked(1);
    Latch unloaded(1);
    Common::Thread caller([&] {
      Work(*host, number);
      worked.count_down();
      unloaded.wait();
    });
    worked.wait();
    host.reset();
    EXPECT_EQ(GetModuleHandleW(L"kov_divedir.dll"), nullptr) << "round " << number;
    unloaded.count_down();
    caller.join();
  };
  round(0);
  Work(*Load(), 0);
  const std::set<uintptr_t> handles = OpenHandles();
  const int threads = CountThreads();
  for (int number = 1; number <= 6; ++number) {
    round(number);
  }
  Work(*Load(), 7);
  EXPECT_EQ(GetModuleHandleW(L"kov_divedir.dll"), nullptr);
  ExpectNothingSince(handles, threads);
}

}  // namespace
