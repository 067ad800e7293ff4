#pragma once

#include <cstdint>
#include <memory>

// The codes that a Semaphore throws, over the system's error.
enum class SemaphoreError : uint32_t { Create = 20, Signal = 21, Wait = 22 };

// A counting semaphore.
class Semaphore {
 public:
  static constexpr uint32_t kMaxCount = 0x7FFFFFFF;

  explicit Semaphore(uint32_t initialCount = 0);
  ~Semaphore();

  // Releases `count` units; fails, releasing none, when that would pass kMaxCount.
  void Signal(uint32_t count = 1);
  // Waits without a time limit for one unit.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
