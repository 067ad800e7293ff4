// Freeing the unused ranges of a real file of the running system.
#include "common/byte_view.h"
#include "file/sparse/sparse.h"
#include "file/windows/host_fixture.h"

namespace {

using SparseHostFile = HostFolderTest;

TEST_F(SparseHostFile, KeepsEveryExcludedByteAndZeroesTheRest) {
  constexpr int64_t kSize = 3'000'000;
  constexpr int64_t kUnit = 4096;
  const Bytes original = RandomBytes(kSize, 7);
  WriteHostFile(folder_ / "archive", original);
  // Wine refuses to zero a range; the Linux side punches the hole in its place.
  const FakeControlCodes zeroing([&](FakeControlCodes::Call call) -> DWORD {
    if (call.code == FSCTL_SET_ZERO_DATA) {
      const ByteView range(call.input);
      const int64_t begin = range.Read<le64>(0);
      const int64_t end = range.Read<le64>(8);
      Run("fallocate --punch-hole --keep-size --offset " + std::to_string(begin) + " --length " +
          std::to_string(end - begin) + " archive");
    }
    return call.code == FSCTL_SET_ZERO_DATA || call.code == FSCTL_SET_SPARSE
               ? ERROR_SUCCESS
               : ERROR_INVALID_FUNCTION;
  });
  auto file = dir_->OpenIO(u"archive", /*share=*/false);
  ASSERT_TRUE(file);

  SparseByAllocInfo ranges(*file, kSize, 512, 0, 0x10000);
  TestRandom random(3);
  std::vector<bool> used(kSize);
  for (int i = 0; i < 30; ++i) {
    const int64_t begin = random.Below(kSize);
    const int64_t end = std::min<int64_t>(begin + random.Between(1, 40'000), kSize);
    ranges.Exclude(begin, end);
    std::fill(used.begin() + begin, used.begin() + end, true);
  }
  const int64_t freed = ranges.GetSize(0, kSize);
  ASSERT_GT(freed, kSize / 4);
  ASSERT_TRUE(ranges.IsWorthSparsing(nullptr));
  ranges.Sparse();
  EXPECT_OK(file->GetError());
  file.reset();

  const Bytes now = ReadHostFile(folder_ / "archive");
  ASSERT_EQ(now.size(), original.size());
  int64_t zeroed = 0;
  for (int64_t i = 0; i < kSize; ++i) {
    if (used[i]) {
      ASSERT_EQ(now[i], original[i]) << "excluded byte " << i;
    }
    zeroed += now[i] == 0 && original[i] != 0;
  }
  // Each freed byte reads as zero; a random byte is zero by itself one time in 256.
  EXPECT_GE(zeroed, freed * 250 / 256);

  // The file system has taken the ranges back.
  const int64_t allocated = std::stoll(Run("stat -c %b archive")) * 512;
  EXPECT_LE(allocated, kSize - freed + 64 * kUnit);
}

}  // namespace
