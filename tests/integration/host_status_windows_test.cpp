// A host acts on the status of a failed mount or save: it frees space, finds the archive, asks for
// rights, waits for another program or asks for the password again. Each of these reaches it as
// the system's own code.
#include <functional>
#include <optional>

#include "file/windows/handle.h"
#include "host.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/windows/import_patch.h"

namespace {

constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kGeneralFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kDiskFull = 112;

struct Case {
  const char* name;
  BackupOptions options;
};

void PrintTo(const Case& value, std::ostream* out) {
  *out << value.name;
}

class FullFolder : public testing::TestWithParam<Case> {};

TEST_P(FullFolder, ASaveThatDoesNotFitSaysTheDiskIsFullAndHarmsNoEarlierPoint) {
  const SmallFolder folder(8 * kMiB);
  Host host(GetParam().options, folder.Path());
  TestDisk disk(RandomBytes(2 * kMiB, 3));
  const uint32_t id = host.BackUp(disk);
  const uint32_t items = host.ItemCount();
  ASSERT_EQ(host.vbInit(nullptr), 0u);

  // The new point needs more than is left whichever way it is cut: room for none, for a few pages
  // and for the first pieces.
  for (const uint64_t room : {uint64_t{0}, uint64_t{3 * 4096}, uint64_t{200 * 1024}}) {
    const uint32_t device = host.Mount(id);
    ASSERT_NE(device, 0u) << room;
    host.ChangeTo(device, RandomBytes(2 * kMiB, room + 1));
    folder.FillUpTo(room);
    EXPECT_EQ(host.Save(device), kDiskFull) << room << host.Log();
    folder.Unfill();
    EXPECT_EQ(host.ItemCount(), items) << room;
    const uint32_t again = host.Mount(id);
    ASSERT_NE(again, 0u) << room;
    EXPECT_TRUE(EqualBytes(host.Content(again), disk.Content())) << room;
    EXPECT_EQ(host.vbUnPlug(again), 0u);
  }

  // With the space back, the archive takes the next save.
  const uint32_t device = host.Mount(id);
  ASSERT_NE(device, 0u);
  const Bytes changed = ChangedSectors(disk.Content(), 4);
  host.ChangeTo(device, changed);
  ASSERT_EQ(host.Save(device), 0u) << host.Log();
  const uint32_t saved = host.Mount(items + id);
  ASSERT_NE(saved, 0u);
  EXPECT_TRUE(EqualBytes(host.Content(saved), changed));
  EXPECT_EQ(host.vbDone(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Host, FullFolder,
    testing::Values(
        Case{"volumes", {.kind = ArchiveKind::VolumeSet}},
        Case{"small_volumes", {.kind = ArchiveKind::VolumeSet, .space = {.volumeSizeLimit = kMiB}}},
        Case{"container", {.kind = ArchiveKind::Container}},
        Case{"container_encrypted", {.kind = ArchiveKind::Container, .password = u"no room"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The Windows file goes on past these refusals in smaller pieces, as past a full disk, until not
// one byte is taken. What the host learns is still the refusal.
TEST(RefusingMedium, ASaveThatItRefusesIsNoFullDiskToTheHost) {
  for (const ArchiveKind kind : {ArchiveKind::VolumeSet, ArchiveKind::Container}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Host host({.kind = kind});
    TestDisk disk(RandomBytes(kMiB, 7));
    const uint32_t id = host.BackUp(disk);
    const uint32_t items = host.ItemCount();
    ASSERT_EQ(host.vbInit(nullptr), 0u);
    const std::u16string folderName = Utf8ToUtf16(host.folder.substr(host.folder.rfind('/') + 1));
    const auto isArchiveFile = [&](HANDLE file) {
      wchar_t name[MAX_PATH] = {};
      return GetFinalPathNameByHandleW(file, name, MAX_PATH, 0) != 0 &&
             std::u16string_view(AsUtf16(name)).find(folderName) != std::u16string_view::npos;
    };

    for (const DWORD refusal : {ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED}) {
      const uint32_t device = host.Mount(id);
      ASSERT_NE(device, 0u) << refusal;
      host.ChangeTo(device, ChangedSectors(disk.Content(), refusal));
      {
        PATCH_IMPORT(
            WriteFile,
            [&](auto real, HANDLE file, LPCVOID data, DWORD size, DWORD* done, OVERLAPPED* at) {
              return isArchiveFile(file) ? FailWith(refusal) : real(file, data, size, done, at);
            },
            host.Module());
        EXPECT_EQ(host.Save(device), refusal) << host.Log();
      }
      EXPECT_EQ(host.ItemCount(), items) << refusal;
      const uint32_t again = host.Mount(id);
      ASSERT_NE(again, 0u) << refusal;
      EXPECT_TRUE(EqualBytes(host.Content(again), disk.Content())) << refusal;
      EXPECT_EQ(host.vbUnPlug(again), 0u);
    }
    EXPECT_EQ(host.vbDone(), 0u);
  }
}

// Each failure of a mount, and of a save over a changed disk, that a host must meet in its own way.
TEST(Failures, ReachTheHostAsTheSystemsCodes) {
  Host host({.kind = ArchiveKind::Container, .password = u"right"});
  TestDisk disk(RandomBytes(kMiB, 6));
  const uint32_t id = host.BackUp(disk);
  const uint32_t items = host.ItemCount();
  const std::u16string archive = WindowsPath(host.folder + "/arch.kov");
  ASSERT_EQ(host.vbInit(nullptr), 0u);

  const auto mount = [&](const std::u16string& path, const wchar_t* password) {
    const wchar_t* paths[] = {AsWide(path)};
    const VbMountVolume volume{.volumeId = id, .letterIndex = 7};
    const VbMountParams params{.size = sizeof(params),
                               .pathCount = 1,
                               .paths = paths,
                               .password = password,
                               .volumeCount = 1,
                               .volumes = &volume};
    return host.vbMountKov(&params);
  };
  const auto save = [&](const std::function<void()>& before, const wchar_t* password) {
    EXPECT_EQ(mount(archive, L"right"), 0u) << host.Log();
    const uint32_t device = host.driver.devices.rbegin()->first;
    host.ChangeTo(device, ChangedSectors(disk.Content(), 1));
    before();
    return host.vbDismountWithSave(device, password);
  };
  const auto holdOpen = [&](DWORD access) {
    return UniqueHandle(
        CreateFileW(AsWide(archive), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  // As Windows refuses a read-only archive or one that the user may only read; Wine, run by root,
  // refuses neither.
  const auto refuseWrites = [](auto real, LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE model) {
    if ((access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0 &&
        std::wstring_view(path).ends_with(L"arch.kov")) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return real(path, access, share, security, disposition, flags, model);
  };
  EXPECT_EQ(mount(archive + u".missing", L"right"), kFileNotFound);
  EXPECT_EQ(mount(archive, L"wrong"), kGeneralFailure);
  {
    const UniqueHandle held = holdOpen(GENERIC_READ);
    EXPECT_EQ(mount(archive, L"right"), kSharingViolation);
  }
  EXPECT_EQ(save([] {}, L"wrong"), kGeneralFailure);
  {
    UniqueHandle held;
    EXPECT_EQ(save([&] { held = holdOpen(GENERIC_READ); }, L"right"), kSharingViolation);
  }
  {
    std::optional<FunctionPatch<struct CreateFileWTag, decltype(CreateFileW)>> refused;
    EXPECT_EQ(save([&] { refused.emplace("CreateFileW", refuseWrites, host.Module()); }, L"right"),
              kAccessDenied);
  }
  {
    // The changes file of a mount goes into the temporary folder.
    const SmallFolder temporary(kMiB);
    temporary.FillUpTo(0);
    wchar_t before[MAX_PATH] = {};
    const bool hadOne = GetEnvironmentVariableW(L"TMP", before, MAX_PATH) != 0;
    SetEnvironmentVariableW(L"TMP", AsWide(WindowsPath(temporary.Path())));
    EXPECT_EQ(mount(archive, L"right"), kDiskFull);
    SetEnvironmentVariableW(L"TMP", hadOne ? before : nullptr);
  }
  const std::string moved = host.folder + "/moved.kov";
  EXPECT_EQ(save([&] { RunChecked("mv " + Quote(host.folder + "/arch.kov") + " " + Quote(moved)); },
                 L"right"),
            kFileNotFound);
  RunChecked("mv " + Quote(moved) + " " + Quote(host.folder + "/arch.kov"));

  // None of them changed the archive.
  EXPECT_EQ(host.ItemCount(), items);
  const uint32_t device = host.Mount(id);
  ASSERT_NE(device, 0u);
  EXPECT_TRUE(EqualBytes(host.Content(device), disk.Content()));
  EXPECT_EQ(host.vbDone(), 0u);
}

}  // namespace
