// A chain of saves through the shipped DLL, each from the point before it, reads back at every
// point as the test's model of that point says.
#include "host.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"

namespace {

struct Case {
  const char* name;
  BackupOptions options;
};

void PrintTo(const Case& value, std::ostream* out) {
  *out << value.name;
}

class SaveChain : public testing::TestWithParam<Case> {};

TEST_P(SaveChain, EveryPointOfTwentySavesReadsBackAsItWasSaved) {
  constexpr int kSaves = 20;
  Host host(GetParam().options);
  TestDisk disk(RandomBytes(2 * kMiB, 5));
  // By volume id, what each point holds.
  std::vector<std::pair<uint32_t, Bytes>> points = {{host.BackUp(disk), disk.Content()}};
  ASSERT_EQ(host.vbInit(nullptr), 0u);

  for (int save = 1; save <= kSaves; ++save) {
    const auto& [id, content] = points.back();
    const uint32_t device = host.Mount(id);
    ASSERT_NE(device, 0u) << save;
    ASSERT_TRUE(EqualBytes(host.Content(device), content)) << save;
    // One save changes nothing, and another changes sectors and then changes some of them back.
    Bytes next = save == 7 ? content : ChangedSectors(content, save);
    if (save == 11) {
      host.ChangeTo(device, ChangedSectors(content, 100));
    }
    host.ChangeTo(device, next);
    const uint32_t items = host.ItemCount();
    ASSERT_EQ(host.Save(device), 0u) << save << host.Log();
    ASSERT_GT(host.ItemCount(), items) << save;
    // Each point holds one partition, at the place it has in the first.
    points.emplace_back(items + points.front().first, std::move(next));
  }

  // Newest first, and then the first point again.
  for (size_t i = points.size(); i-- > 0;) {
    const auto& [id, content] = points[i];
    const uint32_t device = host.Mount(id);
    ASSERT_NE(device, 0u) << i;
    EXPECT_TRUE(EqualBytes(host.Content(device), content)) << "point " << i;
    EXPECT_EQ(host.vbUnPlug(device), 0u);
  }
  EXPECT_EQ(host.vbDone(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Whole, SaveChain,
    testing::Values(Case{"volumes",
                         {.kind = ArchiveKind::VolumeSet, .space = {.volumeSizeLimit = kMiB}}},
                    Case{"container_encrypted",
                         {.kind = ArchiveKind::Container, .password = u"chain of points"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
