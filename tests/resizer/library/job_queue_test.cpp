/*
 * Checks the job queues and the progress counter. Jobs carry a number and count themselves while
 * alive, and a worker passes the number to a function of the test. A controller limits the jobs of
 * the queues that share it, hands a worker's failure on to the producer and is the place to wait.
 * The progress tests record what reaches a sink and compare it with ticks worked out from the
 * position.
 */
#include "resizer/library/job_queue.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <numeric>
#include "support/latch.h"

#include "resizer/library/errors.h"
#include "resizer/library/progress.h"
#include "support/expect.h"

namespace resizer {
namespace {

struct NumberedJob : JobQueue::Job {
  NumberedJob(uint32_t number, std::atomic<int>& alive) : number(number), alive(alive) { ++alive; }
  ~NumberedJob() override { --alive; }

  uint32_t number;
  std::atomic<int>& alive;
};

class JobQueueTest : public testing::Test {
 protected:
  using Work = std::function<void(uint32_t)>;

  struct Worker : JobQueue::Thread {
    Worker(Work work, bool clones) : work(std::move(work)), clones(clones) {}
    void Process(JobQueue::Job& job) override { work(static_cast<NumberedJob&>(job).number); }
    std::unique_ptr<Thread> Clone() override {
      // The copy of the function keeps its captured references, so work given to Many runs in
      // several threads on the same objects and must allow for that. A null clone keeps the queue
      // at one worker.
      return clones ? std::make_unique<Worker>(*this) : nullptr;
    }

    Work work;
    bool clones;
  };

  static auto One(Work work) { return std::make_unique<Worker>(std::move(work), false); }
  static auto Many(Work work) { return std::make_unique<Worker>(std::move(work), true); }
  auto Job(uint32_t number) { return std::make_unique<NumberedJob>(number, alive_); }

  // Runs after the test body, when its local queues are destroyed, so jobs that were refused or
  // dropped must be freed by then as well.
  void TearDown() override { EXPECT_EQ(alive_, 0) << "each job is freed exactly once"; }

  std::atomic<int> alive_ = 0;
};

TEST_F(JobQueueTest, ParallelWorkersFeedAnOrderedQueueThatRestoresTheOrder) {
  std::vector<uint32_t> expected(2000);
  std::iota(expected.begin(), expected.end(), 0);
  std::vector<uint32_t> written;
  JobQueue::Controller controller(8);
  // The writer is declared before the workers that feed it and so is destroyed after them. It has
  // a single thread, so the vector needs no lock.
  JobQueue writer(One([&](uint32_t number) { written.push_back(number); }), controller);
  JobQueue workers(Many([&](uint32_t number) { writer.NewJob(Job(number), number); }), controller);
  EXPECT_EQ(workers.WorkerCount(), std::min(8U, std::thread::hardware_concurrency()));
  for (const uint32_t number : expected) {
    // Waits for room for one more job. Without it the producer would outrun the workers and
    // overflow the queue.
    controller.Wait(1);
    workers.NewJob(Job(number));
  }
  // The vector may be read only after this, when no worker adds to it any more.
  controller.WaitForAll();
  EXPECT_EQ(written, expected);
}

TEST_F(JobQueueTest, AnOrderedQueueWaitsAtAHoleAndRefusesBadNumbers) {
  std::vector<uint32_t> done;
  StandaloneJobQueue queue(One([&](uint32_t number) { done.push_back(number); }), 8);
  // Number 0 is missing, so none of these may run yet. With room for 8, the numbers 0 to 7 are
  // valid, 8 lies beyond them and 3 is already taken. Adding 0 then releases all eight in order.
  for (const uint32_t number : {7, 3, 1, 6, 2, 5, 4}) {
    queue.NewJob(Job(number), number);
  }
  EXPECT_EQ(ErrorThrownBy([&] { queue.NewJob(Job(8), 8); }).Message(),
            u"Internal error: invalid job sequence number");
  EXPECT_EQ(ErrorThrownBy([&] { queue.NewJob(Job(3), 3); }).Message(),
            u"Internal error: duplicate job sequence number");
  EXPECT_THROWS_CODE(queue.Wait(9), ResizerError::Internal);
  queue.NewJob(Job(0), 0);
  queue.WaitForAll();
  EXPECT_EQ(done, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(JobQueueTest, AnyFailureOfAWorkerReachesTheProducer) {
  const std::pair<Work, ResizerError> cases[] = {
      {[](uint32_t) { throw DiskFull(); }, ResizerError::DiskFull},
      {[](uint32_t) { throw std::bad_alloc(); }, ResizerError::NotEnoughMemory},
      {[](uint32_t) { throw std::out_of_range("index"); }, ResizerError::Internal},
      {[](uint32_t) { throw 1; }, ResizerError::Internal},
  };
  for (const auto& [work, code] : cases) {
    StandaloneJobQueue queue(Many(work), 4);
    queue.NewJob(Job(0));
    EXPECT_THROWS_CODE(queue.WaitForAll(), code);
    // The failure stays: after the wait has reported it, a new job is refused with the same code.
    EXPECT_THROWS_CODE(queue.NewJob(Job(1)), code);
  }
}

TEST_F(JobQueueTest, DestructionDropsQueuedJobsAndPoisonsTheController) {
  JobQueue::Controller controller(2);
  Latch started(1);
  int processed = 0;
  Common::Error seenByWorker;
  {
    const auto blockUntilShutdown = [&](uint32_t) {
      ++processed;
      started.count_down();
      // The job waits for all jobs, itself included, so it cannot end until the destructor of the
      // queue wakes it with an error.
      seenByWorker = ErrorThrownBy([&] { controller.WaitForAll(); });
      throw seenByWorker;
    };
    JobQueue queue(One(blockUntilShutdown), controller);
    queue.NewJob(Job(0));
    // The first job must have left the queue before the next ones come. Otherwise it could still
    // take one of the two places, and job 2 would overflow instead of job 3.
    started.wait();
    queue.NewJob(Job(1));
    queue.NewJob(Job(2));
    EXPECT_EQ(ErrorThrownBy([&] { queue.NewJob(Job(3)); }).Message(),
              u"Internal error: queue overflowed");
  }
  // The destructor has ended the worker by now, so these variables can be read without a lock.
  // Jobs 1 and 2 were freed without being processed.
  EXPECT_EQ(processed, 1);
  EXPECT_EQ(seenByWorker.Message(), u"Internal error: queue shutdown in progress");
}

struct RecordingSink : ProgressSink {
  void OnProgress(uint32_t tick, uint32_t scale, uint64_t bytes, uint64_t) override {
    EXPECT_EQ(scale, 1000U);
    ticks.push_back(tick);
    lastBytes = bytes;
  }

  std::vector<uint32_t> ticks;
  uint64_t lastBytes = 0;
};

TEST(Progress, TicksRiseWithThePositionAndTheLastArrivesBeforeTheCallReturns) {
  // For the largest total, position times 1000 does not fit into 64 bits, so a plain product would
  // give wrong ticks.
  for (const uint64_t total : {1ULL, 7ULL, 1000ULL, 123'457ULL, (1ULL << 63) + 5}) {
    for (const uint32_t firstTick : {0, 500}) {
      RecordingSink sink;
      Progress progress(&sink, nullptr, firstTick);
      progress.Start(total, 1);
      std::vector<uint32_t> expected(firstTick == 0 ? 1 : 0);
      for (uint64_t position = 0; position < total;) {
        // Takes fewer than 1500 steps to the end. For large totals a step is less than a tick, so
        // some steps leave the tick as it is and must not be reported again.
        position = std::min(total, position + total / 1500 + 1);
        progress.SetPosition(position);
        const uint32_t tick = progress.GetTick();
        // The tick is the exact value rounded down, with 0.001 to spare for the floating-point
        // arithmetic. Position 1 of 7 from tick 500 is 571.43, so the tick is 571.
        ASSERT_NEAR(tick + 0.5, firstTick + (1000.0 - firstTick) * position / total, 0.501);
        if (tick != (expected.empty() ? firstTick : expected.back())) {
          expected.push_back(tick);
        }
      }
      EXPECT_EQ(sink.ticks, expected);
      EXPECT_EQ(sink.ticks.back(), 1000U);
    }
  }
}

TEST(Progress, SuccessiveRunsShareOneByteCount) {
  RecordingSink sink;
  uint64_t counter = 0;
  for (const uint32_t unit : {512, 4096}) {
    Progress progress(&sink, &counter);
    progress.Start(10, unit);
    progress.Advance(10);
  }
  // 10 units of 512 bytes and 10 of 4096 are 5120 + 40,960 bytes: the second run goes on from the
  // shared counter.
  EXPECT_EQ(sink.lastBytes, 46080U);
  EXPECT_EQ(counter, 46080U);
}

TEST(Progress, StaysAtTheFirstTickWithoutASinkOrATotal) {
  RecordingSink sink;
  for (ProgressSink* attached : {static_cast<RecordingSink*>(nullptr), &sink}) {
    Progress progress(attached, nullptr, 200, 300);
    // Either the sink is missing or the total is 0, for which no share of the work can be worked
    // out. In both cases the position must not move the tick.
    progress.Start(attached != nullptr ? 0 : 10, 512);
    EXPECT_EQ(progress.GetTick(), 200U);
    progress.SetPosition(5);
  }
  EXPECT_TRUE(sink.ticks.empty());
}

TEST(Progress, AThrowingSinkEndsTheOperation) {
  struct : ProgressSink {
    void OnProgress(uint32_t, uint32_t, uint64_t, uint64_t) override { throw Canceled(); }
  } sink;
  Progress progress(&sink, nullptr);
  progress.Start(10, 1);
  // The exception of the sink passes through SetPosition to the caller, which is how a
  // cancellation stops the work.
  EXPECT_THROWS_CODE(progress.SetPosition(10), ResizerError::Canceled);
}

}  // namespace
}  // namespace resizer
