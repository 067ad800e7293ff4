// A host killed in the middle of a save, before and during each call that changes the archive in
// turn, leaves an archive that mounts at its last finished point and takes the next save.
#include <process.h>

#include "host.h"
#include "save_child.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"

namespace {

class KilledSave : public testing::TestWithParam<ArchiveKind> {
 protected:
  // Runs a host that saves `content` over the point `volumeId` and is killed at the call `killAt`
  // that changes the archive; answers its status.
  int SaveInChild(Host& host, uint32_t volumeId, ConstByteSpan content, int killAt, bool torn) {
    const std::string image = work_ / "edited.img";
    WriteHostFile(image, content);
    const std::u16string program = WindowsPath(KOV_BINARY_DIR "/bin/save_child.exe");
    const std::u16string arguments[] = {
        Utf8ToUtf16(host.folder), GetParam() == ArchiveKind::Container ? u"container" : u"volumes",
        host.options.password,    FormatDecimal(volumeId),
        Utf8ToUtf16(image),       FormatDecimal(killAt),
        torn ? u"torn" : u"whole"};
    std::vector<const wchar_t*> argv = {AsWide(program)};
    for (const std::u16string& argument : arguments) {
      argv.push_back(AsWide(argument));
    }
    argv.push_back(nullptr);
    // What the host leaves behind when it is killed goes where this test removes it.
    const std::u16string temporary = u"TMPDIR=" + Utf8ToUtf16(work_.Path());
    _wputenv(AsWide(temporary));
    const intptr_t status = _wspawnv(_P_WAIT, AsWide(program), argv.data());
    _wputenv(L"TMPDIR=");
    return static_cast<int>(status);
  }

  TempDir work_;
};

TEST_P(KilledSave, AtEachChangeLeavesTheLastPointMountableAndOpenToTheNextSave) {
  BackupOptions options{.kind = GetParam(), .password = u"killed-host"};
  // Small volumes, so that a save begins new ones.
  options.space.volumeSizeLimit = 64 * 1024;
  Host host(options);
  TestDisk disk(RandomBytes(kMiB, 9));
  uint32_t id = host.BackUp(disk);
  // Each point holds one partition, at the place it has in the first.
  const uint32_t place = id;
  const uint32_t pointItems = host.ItemCount();
  const Bytes first = disk.Content();
  Bytes model = first;
  ASSERT_EQ(host.vbInit(nullptr), 0u);

  int kills = 0;
  for (int call = 1;; ++call) {
    ASSERT_LT(call, 100) << "the save never ended";
    for (const bool torn : {false, true}) {
      const std::string moment = "call " + std::to_string(call) + (torn ? ", torn" : "");
      const uint64_t seed = 4 * call + 2 * torn;
      const Bytes attempted = ChangedSectors(model, seed);
      const uint32_t items = host.ItemCount();
      const int status = SaveInChild(host, id, attempted, call, torn);
      ASSERT_TRUE(status == 0 || status == static_cast<int>(kKilled)) << moment << ": " << status;
      // Killed after the last call, or after half of a last write that holds all that it adds,
      // the save has finished.
      if (const uint32_t after = host.ItemCount(); after != items) {
        ASSERT_EQ(after, items + pointItems) << moment;
        id = items + place;
        model = attempted;
      }
      uint32_t device = host.Mount(id);
      ASSERT_NE(device, 0u) << moment;
      ASSERT_TRUE(EqualBytes(host.Content(device), model)) << moment;
      if (status == 0) {
        // The save needed fewer calls, and ran to its end. The first point is as it was, too.
        EXPECT_EQ(host.vbUnPlug(device), 0u);
        EXPECT_GT(kills, 2);
        device = host.Mount(place);
        ASSERT_NE(device, 0u);
        EXPECT_TRUE(EqualBytes(host.Content(device), first));
        EXPECT_EQ(host.vbUnPlug(device), 0u);
        EXPECT_EQ(host.vbDone(), 0u);
        return;
      }
      ++kills;

      // The next save, from the last finished point, also reads back.
      const uint32_t before = host.ItemCount();
      model = ChangedSectors(model, seed + 1);
      host.ChangeTo(device, model);
      ASSERT_EQ(host.Save(device), 0u) << moment << host.Log();
      id = before + place;
      device = host.Mount(id);
      ASSERT_NE(device, 0u) << moment;
      ASSERT_TRUE(EqualBytes(host.Content(device), model)) << moment;
      EXPECT_EQ(host.vbUnPlug(device), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Whole, KilledSave,
                         testing::Values(ArchiveKind::VolumeSet, ArchiveKind::Container),
                         [](const auto& info) {
                           return info.param == ArchiveKind::Container ? "container" : "volumes";
                         });

}  // namespace
