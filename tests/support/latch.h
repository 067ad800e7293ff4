#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

// A single-use count-down latch. The standard one waits through atomic waits, which the
// MinGW-w64 runtime can leave blocked for ever once a wake-up races a waiter, so the tests of
// both builds use this one, made of a mutex and a condition variable.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    const std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) {
      reached_.notify_all();
    }
  }

  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [&] { return count_ == 0; });
  }

  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::ptrdiff_t count_;
};
