#include "file/sparse/sparse.h"

#include <algorithm>

#include "file/control.h"
#include "support/expect.h"
#include "support/memory_file.h"

namespace {

constexpr int64_t kUnit = 4096;
constexpr int64_t kEverything = INT64_MAX;

class SparseRanges : public testing::Test {
 protected:
  SparseRanges() {
    file_.onControl = [this](MemoryFile&, ControlRequest& request) {
      if (const auto* sparse = request.As<SparseDataRequest>()) {
        freed_.push_back({sparse->offset, sparse->length});
        return true;
      }
      auto* allocation = request.As<AllocationInfoRequest>();
      return answerAllocation_ && (answerAllocation_(*allocation), true);
    };
  }

  // The file has blocks of 1000 bytes with these allocations, and tells of three at a time.
  void SetAllocation(std::vector<uint64_t> blocks) {
    answerAllocation_ = [blocks](AllocationInfoRequest& request) {
      const size_t first = request.position / 1000;
      const size_t end = std::min(first + 3, blocks.size());
      request.allocated.assign(blocks.begin() + first, blocks.begin() + end);
      request.position = end * 1000;
      request.allocationUnit = 100;
      request.block = 1000;
    };
  }

  MemoryFile file_;
  AllocationMap freed_;
  std::function<void(AllocationInfoRequest&)> answerAllocation_;
};

TEST_F(SparseRanges, FreesExactlyTheLongGapsBetweenRandomExclusions) {
  constexpr int64_t kSize = 1'000'123;
  constexpr int64_t kMinimum = 3 * kUnit;
  TestRandom random(1);
  for (const int64_t alignment : {0, 1, 512, 4096, 10'000}) {
    SparseByAllocInfo ranges(file_, kSize, alignment, 10, kMinimum);
    Bytes kept(kSize);
    for (int i = 0; i < 25; ++i) {
      int64_t begin = random.Below(kSize);
      int64_t end = begin + random.Between(1, 20'000);
      ranges.Exclude(begin, end);
      if (alignment > 1) {
        begin = std::max<int64_t>(begin / alignment - 1, 0) * alignment;
        end = (end + alignment - 1) / alignment * alignment;
      }
      std::fill(kept.begin() + begin / kUnit * kUnit,
                kept.begin() + std::min((end + kUnit - 1) / kUnit * kUnit, kSize), 1);
    }
    AllocationMap gaps;
    int64_t total = 0;
    for (auto end = kept.begin(); end != kept.end();) {
      const auto begin = std::find(end, kept.end(), 0);
      end = std::find(begin, kept.end(), 1);
      if (end - begin >= kMinimum) {
        gaps.emplace_back(begin - kept.begin(), end - begin);
        total += end - begin;
      }
    }
    EXPECT_EQ(ranges.GetSize(0, 500'001) + ranges.GetSize(500'001, kEverything), total);
    freed_.clear();
    ranges.Sparse();
    EXPECT_EQ(freed_, gaps);
    EXPECT_FALSE(ranges.HasAllocationInfo());
    EXPECT_FALSE(ranges.Exclude(0, kEverything));
  }
}

TEST_F(SparseRanges, IsWorthItWhenWhatIsNewReachesTheThreshold) {
  SparseByAllocInfo now(file_, 100 * kUnit, 1, 20, kUnit);
  now.Exclude(10 * kUnit, 80 * kUnit);
  SparseByAllocInfo before = now;
  before.Exclude(80 * kUnit, 100 * kUnit);
  EXPECT_TRUE(now.IsWorthSparsing(&before));
  now.Exclude(80 * kUnit, 81 * kUnit);
  EXPECT_FALSE(now.IsWorthSparsing(&before));
  EXPECT_TRUE(now.IsWorthSparsing(nullptr));
  EXPECT_FALSE(before.IsWorthSparsing(nullptr));

  now.RemoveContained(before);
  now.Sparse();
  EXPECT_EQ(freed_, (AllocationMap{{81 * kUnit, 19 * kUnit}}));

  SparseByAllocInfo small(file_, 100, 512, 20, 0x10000);
  EXPECT_FALSE(small.Exclude(1, 2));
  EXPECT_FALSE(small.IsWorthSparsing(nullptr));
  EXPECT_TRUE(small.HasAllocationInfo());
}

TEST_F(SparseRanges, LeavesOutUnallocatedBlocksAndThoseThatYieldTooLittle) {
  SetAllocation({1000, 0, 1000, 600, 1000, 0, 100, 1000});
  SparseByAllocInfo ranges(file_, 7500, 1, 50, 100);
  ranges.Exclude(0, 500);      // At least half of the block is freed.
  ranges.Exclude(2000, 2600);  // Less than half.
  ranges.Exclude(3000, 3200);  // What is kept may be a third of what is allocated.
  EXPECT_TRUE(ranges.IsWorthSparsing(nullptr));
  ranges.Sparse();
  EXPECT_EQ(freed_, (AllocationMap{{500, 500}, {4000, 1000}, {6000, 1500}}));
}

TEST_F(SparseRanges, ReportsMisuseAndTheFailuresOfTheFile) {
  const auto make = [&] { return SparseByAllocInfo(file_, 10'000, 1, 0, 1); };
  EXPECT_THROWS_CODE(SparseByAllocInfo(file_, -1, 1, 0, 1), FileError::InvalidUsage);
  EXPECT_THROWS_CODE(make().Exclude(5, 3), FileError::InvalidUsage);
  EXPECT_THROWS_CODE(make().Exclude(-1, 4), FileError::InvalidUsage);

  const std::function<void(AllocationInfoRequest&)> faults[] = {
      [](auto& answer) { answer.allocated.pop_back(); },
      [](auto& answer) { answer.allocationUnit = 0; },
      [](auto& answer) { answer.allocationUnit = 300; },
      [](auto& answer) { answer.allocationUnit = answer.position > 3000 ? 50 : 100; },
      [](auto&) { throw MakeError(FileError::Busy); },
  };
  for (const auto& fault : faults) {
    SetAllocation(std::vector<uint64_t>(10, 1000));
    answerAllocation_ = [fault, answer = answerAllocation_](auto& request) {
      answer(request);
      fault(request);
    };
    EXPECT_THROWS_CODE(make().Sparse(), FileError::Read);
  }
  EXPECT_TRUE(freed_.empty());

  file_.onControl = nullptr;
  const Common::Error error = ErrorThrownBy([&] { make().Sparse(); });
  EXPECT_CODE(error, FileError::Write);
  EXPECT_CODE(error.GetSubError(), FileError::NotSupported);
  EXPECT_OK(file_.GetError());
}

}  // namespace
