#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"

// The caller's view of a long operation.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // Called on a thread of its own, one report at a time and in order. Throwing ends the operation.
  virtual void OnProgress(uint32_t tick, uint32_t scale, uint64_t bytes, uint64_t value) = 0;
  // Something went wrong that does not fail the operation.
  virtual void OnWarning(const Common::Error& /*warning*/) {}
};

namespace resizer {

class StandaloneJobQueue;

// Turns a position in a long job into ticks and reports each new tick to a sink. One thread at a
// time may move the position.
class Progress {
 public:
  static constexpr uint32_t kScale = 1000;

  Progress();
  // `sharedCounter` lets successive objects report one running byte count: each starts from its
  // value and adds its own bytes when destroyed. Both pointers may be null.
  Progress(ProgressSink* sink, uint64_t* sharedCounter, uint32_t firstTick = 0,
           uint32_t lastTick = kScale);
  virtual ~Progress();

  // The same settings for an existing object, before its first Start. The position becomes 0.
  void Attach(ProgressSink* sink, uint64_t* sharedCounter, uint32_t firstTick = 0,
              uint32_t lastTick = kScale);

  // Begins a run of `total` units of `unitBytes` each. The position stays as it is.
  void Start(uint64_t total, uint32_t unitBytes);

  // Report when a new tick is reached; the last tick is delivered before they return. They throw
  // what the sink threw earlier.
  void SetPosition(uint64_t position) {
    position_ = position;
    if (position_ > nextReport_) {
      Report();
    }
  }
  void Advance(uint64_t units) { SetPosition(position_ + units); }

  uint64_t Position() const { return position_; }
  uint32_t GetTick() const;

 protected:
  // The extra value of each report.
  virtual uint64_t GetValue() const { return 0; }

 private:
  static constexpr uint64_t kNever = UINT64_MAX;

  void Report();
  void Post(uint32_t tick, uint64_t bytes);

  uint32_t firstTick_ = 0;
  uint32_t lastTick_ = kScale;
  ProgressSink* sink_ = nullptr;
  uint64_t* sharedCounter_ = nullptr;
  uint64_t baseBytes_ = 0;
  std::unique_ptr<StandaloneJobQueue> queue_;
  // tick = first tick + (position << shift_) / divisor_; the shift keeps the division exact enough.
  unsigned shift_ = 0;
  uint64_t divisor_ = 0;
  uint64_t lastPosition_ = 0;
  uint64_t nextReport_ = kNever;
  uint32_t unitBytes_ = 0;
  uint64_t position_ = 0;
};

}  // namespace resizer
