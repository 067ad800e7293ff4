/*
 * Turns positions into ticks and hands each report as a message to a queue whose thread calls the
 * sink. Start works out the scaling and the highest position that needs no report, so moving the
 * position costs one comparison until that threshold is passed; Report then sets the next
 * threshold and posts. Attach must come before the first Start, because the queue keeps the sink
 * it was made with.
 */
#include "resizer/library/progress.h"

#include <bit>

#include "resizer/library/job_queue.h"

namespace resizer {
namespace {

constexpr uint32_t kQueuedReports = 8;

// Carries copies, so the sink's thread reads nothing that the working thread goes on changing.
struct Message : JobQueue::Job {
  Message(uint32_t tick, uint64_t bytes, uint64_t value) : tick(tick), bytes(bytes), value(value) {}

  uint32_t tick;
  uint64_t bytes;
  uint64_t value;
};

class ProgressThread : public JobQueue::Thread {
 public:
  explicit ProgressThread(ProgressSink& sink) : sink_(sink) {}

  void Process(JobQueue::Job& job) override {
    // The cast holds because Post alone fills this queue, and with nothing but Message.
    const auto& message = static_cast<const Message&>(job);
    sink_.OnProgress(message.tick, Progress::kScale, message.bytes, message.value);
  }

 private:
  ProgressSink& sink_;
};

}  // namespace

Progress::Progress() = default;

Progress::Progress(ProgressSink* sink, uint64_t* sharedCounter, uint32_t firstTick,
                   uint32_t lastTick) {
  Attach(sink, sharedCounter, firstTick, lastTick);
}

Progress::~Progress() {
  // Counts the position, not the planned total, so a run cut short adds only what it did.
  if (sharedCounter_ != nullptr) {
    *sharedCounter_ += unitBytes_ * position_;
  }
}

void Progress::Attach(ProgressSink* sink, uint64_t* sharedCounter, uint32_t firstTick,
                      uint32_t lastTick) {
  sink_ = sink;
  sharedCounter_ = sharedCounter;
  firstTick_ = firstTick;
  lastTick_ = lastTick;
  nextReport_ = kNever;
  position_ = 0;
}

void Progress::Start(uint64_t total, uint32_t unitBytes) {
  if (sink_ == nullptr || firstTick_ >= lastTick_) {
    return;
  }
  if (total == 0) {
    nextReport_ = kNever;
    divisor_ = 0;
    return;
  }
  if (!queue_) {
    queue_ = std::make_unique<StandaloneJobQueue>(std::make_unique<ProgressThread>(*sink_),
                                                  kQueuedReports);
  }
  lastPosition_ = total - 1;
  baseBytes_ = sharedCounter_ != nullptr ? *sharedCounter_ : 0;
  unitBytes_ = unitBytes;
  shift_ = static_cast<unsigned>(std::countl_zero(total));
  // Rounded up, so that no position below the total reaches the last tick. With 4000 units and
  // ticks 0 to 1000 the shift is 52, the divisor 4 << 52 and the first threshold 3: position 4 is
  // tick 1.
  divisor_ = ((total << shift_) - 1) / (lastTick_ - firstTick_) + 1;
  nextReport_ = (divisor_ - 1) >> shift_;
  if (firstTick_ == 0) {
    Post(0, baseBytes_);
  }
}

uint32_t Progress::GetTick() const {
  if (divisor_ == 0) {
    return firstTick_;
  }
  if (position_ > lastPosition_) {
    return lastTick_;
  }
  return firstTick_ + static_cast<uint32_t>((position_ << shift_) / divisor_);
}

void Progress::Report() {
  const uint32_t tick = GetTick();
  const bool finished = position_ > lastPosition_;
  if (finished) {
    nextReport_ = kNever;
  } else if (tick + 1 < lastTick_) {
    nextReport_ = ((tick - firstTick_ + 1) * divisor_ - 1) >> shift_;
  } else {
    // The last tick is due only after the last unit. Its threshold taken from the rounded divisor
    // could overshoot the total or overflow.
    nextReport_ = lastPosition_;
  }
  Post(tick, unitBytes_ * position_ + baseBytes_);
  if (finished) {
    queue_->WaitForAll();
  }
}

void Progress::Post(uint32_t tick, uint64_t bytes) {
  queue_->Wait(1);
  queue_->NewJob(std::make_unique<Message>(tick, bytes, GetValue()));
}

}  // namespace resizer
