#pragma once

#include <cstddef>
#include <mutex>

#include "common/threads.h"

// A single-use count-down latch. The standard one waits through atomic waits, which the
// MinGW-w64 runtime can leave blocked for ever once a wake-up races a waiter, so the tests of
// both builds use this one, made of the library's mutex and condition variable. On Windows those
// hold no handle, so a test that counts the process's handles may use it.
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
    std::unique_lock<Common::Mutex> lock(mutex_);
    reached_.wait(lock, [&] { return count_ == 0; });
  }

  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  Common::Mutex mutex_;
  Common::ConditionVariable reached_;
  std::ptrdiff_t count_;
};
