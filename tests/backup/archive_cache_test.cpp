#include "backup/archive_cache.h"

#include <algorithm>
#include <deque>

#include "support/expect.h"
#include "support/memory_dir.h"

namespace backupmedia {
namespace {

TEST(ArchiveCache, BehavesLikeADequeAndReusesItsSpillFile) {
  constexpr size_t kCapacity = 2000;
  auto temporary = std::make_unique<MemoryDir>();
  MemoryVolume& disk = temporary->Volume();
  disk.faults->FailNth(2, FaultPlan::kDirChange);  // As on Windows, the open file is not removed.
  ArchiveCache cache(kCapacity, std::move(temporary));
  std::deque<uint8_t> model;
  TestRandom random(1);
  size_t longest = 0;

  for (int step = 0; step < 4000; ++step) {
    const size_t part = random.Below(model.size() + 1);
    switch (random.Below(7)) {
      case 0:
        cache.Release(part);
        model.erase(model.begin(), model.begin() + part);
        if (model.empty())
          cache.Skip(random.Below(5000));
        break;
      case 1:
        cache.TruncateTail(part / 4);
        model.resize(model.size() - part / 4);
        break;
      case 2:
      case 3: {
        const size_t room = 32 * random.Below(2);
        const size_t alignment = size_t{1} << random.Below(10);
        const ByteSpan buffer = cache.GetBuffer(cache.Start() + part, room, alignment);
        FillBytes(buffer.first(room), 0xEE);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % alignment, 0u);
        ASSERT_EQ(buffer.size(), std::min(room + model.size() - part, kCapacity));
        ASSERT_TRUE(std::equal(buffer.begin() + room, buffer.end(), model.begin() + part)) << step;
        break;
      }
      default:
        const Bytes data = RandomBytes(random.Below(step % 9 == 0 ? 3 * kCapacity : 700), step);
        cache.Append(data);
        model.insert(model.end(), data.begin(), data.end());
    }
    ASSERT_EQ(cache.Length(), model.size());
    longest = std::max(longest, model.size());
  }
  ASSERT_EQ(disk.files.size(), 1u);
  EXPECT_LE(disk.files.begin()->second->bytes.size(), longest + 3 * kCapacity);
}

TEST(ArchiveCache, WithoutATemporaryFolderItHoldsItsCapacityAndNoMore) {
  ArchiveCache cache(1000, nullptr);
  const Bytes data = RandomBytes(1000);
  cache.Append(data);
  EXPECT_THROWS_CODE(cache.AppendZeros(1), FileError::OutOfMemory);
  EXPECT_TRUE(EqualBytes(cache.GetBuffer(0, 0, 1), data));
}

}  // namespace
}  // namespace backupmedia
