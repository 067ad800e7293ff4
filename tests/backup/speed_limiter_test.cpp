/*
 * Runs the read and write speed limiters over an in-memory file. The timed tests use a clock that
 * moves only by sleeps and by the test itself, so the milliseconds slept can be compared exactly.
 */
#include "backup/speed_limiter.h"

#include "support/expect.h"
#include "support/memory_file.h"

namespace backupmedia {
namespace {

struct FakeClock : TickClock {
  uint32_t Ticks() override { return now; }
  void Sleep(uint32_t milliseconds) override {
    now += milliseconds;
    slept += milliseconds;
  }

  uint32_t now = 0xFFFFFF00;  // About to wrap.
  uint32_t slept = 0;
};

// 4096 bytes at 4000 a second take 1024 ms, so 25 full pieces sleep 25 * 1024 ms and the last byte
// adds nothing. The clock wraps in the first sleep.
TEST(SpeedLimiter, ARateIsKeptWithPiecesOfOneSecond) {
  FakeClock clock;
  const Bytes data = RandomBytes(25 * 4096 + 1);
  auto file = std::make_unique<MemoryFile>(data);
  const FaultPlan& calls = file->Faults();
  const auto limiter = CreateReadSpeedLimiter(std::move(file), 4000, 4096, clock);
  Bytes buffer(2 * data.size());
  uint64_t done = 0;
  limiter->Read(buffer, done);
  EXPECT_TRUE(EqualBytes(ByteSpan(buffer).first(done), data));
  EXPECT_EQ(calls.reads, 26u);
  EXPECT_EQ(clock.slept, 25u * 1024);
}

// The elapsed time includes the previous sleep: 75% of 100 is 75, then 75% of 100 + 75 is 131, and
// 75 + 131 = 206.
TEST(SpeedLimiter, AShareSleepsForTheRestOfTheElapsedTime) {
  FakeClock clock;
  const auto limiter = CreateWriteSpeedLimiter(std::make_unique<MemoryFile>(), -25, 1, clock);
  for (const uint32_t slept : {0, 75, 206}) {
    limiter->Write(Bytes(10));
    EXPECT_EQ(clock.slept, slept);
    clock.now += 100;
  }
}

TEST(SpeedLimiter, AWriteErrorShowsAtOnceAndOtherSpeedsAddNoLimiter) {
  auto file = std::make_unique<MemoryFile>();
  file->Faults().FailNth(1);
  const o_file* raw = file.get();
  std::unique_ptr<o_file> limiter = std::move(file);
  for (const int64_t speed : {0, -100})
    limiter = CreateWriteSpeedLimiter(std::move(limiter), speed, 1);
  EXPECT_EQ(limiter.get(), raw);

  limiter = CreateWriteSpeedLimiter(std::move(limiter), 1000, 1);
  limiter->Write(Bytes(10));
  EXPECT_CODE(limiter->GetError(), FileError::Write);
}

}  // namespace
}  // namespace backupmedia
