// Round after round of mounts, saves and unplugs, and of loading and unloading the DLL, leaves no
// handle, thread or module of it behind.
#include <algorithm>
#include <set>

#include "common/text.h"
#include "host.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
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

// Threads that end on their own, such as those of a save, may take a moment to be gone. Answers
// the types of the handles that are still open then and were not among `handles`.
std::vector<std::wstring> Settle(const std::set<uintptr_t>& handles, int threads) {
  std::vector<std::wstring> opened;
  for (int wait = 0; wait < 100; ++wait, Sleep(20)) {
    opened = OpenedSince(handles);
    if (opened.empty() && CountThreads() == threads) {
      break;
    }
  }
  return opened;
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
  // A lock makes an event the first time that two threads contend for it, which the threads of a
  // save may do in any round; it keeps the event for its life. A leak of even one handle a save
  // would leave four.
  const std::vector<std::wstring> opened = Settle(handles, threads);
  EXPECT_LE(opened.size(), 2u);
  EXPECT_EQ(std::ranges::count(opened, L"Event"), std::ranges::ssize(opened));
  EXPECT_EQ(CountThreads(), threads);
}

// The threads runtime that the DLL links statically keeps two kinds of object past an unload: its
// record of each thread that called in, with a handle of that thread and an event, and the
// semaphores and events with which such threads waited for one another. Those are the runtime's
// own; anything else, and any thread, would be the library's.
TEST_F(Rounds, OfLoadingAndUnloadingLeaveNothingButTheThreadsRuntimesRecords) {
  const auto round = [&](int number) {
    Work(*Load(), number);
    EXPECT_EQ(GetModuleHandleW(L"kov_divedir.dll"), nullptr) << "round " << number;
  };
  round(0);
  const std::set<uintptr_t> handles = OpenHandles();
  const int threads = CountThreads();
  constexpr int kRounds = 6;
  for (int number = 1; number <= kRounds; ++number) {
    round(number);
  }
  std::set<uintptr_t> runtimes = handles;
  int records = 0;
  for (const uintptr_t handle : OpenHandles()) {
    if (handles.contains(handle)) {
      continue;
    }
    const std::wstring type = TypeOf(handle);
    const bool isRecord =
        type == L"Thread" && GetThreadId(reinterpret_cast<HANDLE>(handle)) == GetCurrentThreadId();
    records += isRecord;
    if (isRecord || type == L"Event" || type == L"Semaphore") {
      runtimes.insert(handle);
    }
  }
  EXPECT_EQ(Settle(runtimes, threads), std::vector<std::wstring>());
  EXPECT_EQ(CountThreads(), threads);
  // One for each unload, and no more.
  EXPECT_EQ(records, kRounds);
  EXPECT_LE(runtimes.size() - handles.size(), 5u * kRounds);
}

}  // namespace
