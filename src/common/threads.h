// Locks, conditions and threads for the library's own code.
//
// On Windows these sit directly on the system's slim locks, condition variables and threads. The
// C++ runtime's kinds there go through a threads layer that keeps a record of every thread that
// touches it and makes handles for its locks and conditions lazily; linked into the DLL, that
// layer frees none of them when the host unloads the library, so every load would leave handles
// behind. These kinds hold no handle but a thread's own. Elsewhere they are the standard kinds.
//
// So the library's code takes its locks, conditions, threads and sleeps from here, never the
// standard ones, and keeps no compiler thread-local variable; the DLL's link is checked for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#ifndef _WIN32
#include <condition_variable>
#include <thread>
#endif

namespace Common {

#ifdef _WIN32

class Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  friend class ConditionVariable;
  void* lock_ = nullptr;  // A slim reader/writer lock, only ever taken exclusively.
};

// The thread that holds it may take it again; it is free once unlocked as often as locked.
class RecursiveMutex {
 public:
  constexpr RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  Mutex lock_;
  std::atomic<uint32_t> owner_{0};  // The holder's thread id, 0 when free.
  uint32_t depth_ = 0;
};

class ConditionVariable {
 public:
  constexpr ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void wait(std::unique_lock<Mutex>& lock);
  template <typename Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) {
      wait(lock);
    }
  }
  void notify_one();
  void notify_all();

 private:
  void* condition_ = nullptr;  // A system condition variable.
};

// Runs a function with its arguments on a new thread. As with the standard kind, it must be
// joined or detached before it is destroyed or replaced, and a function that throws ends the
// process.
class Thread {
 public:
  Thread() = default;
  template <typename Function, typename... Arguments>
  explicit Thread(Function&& function, Arguments&&... arguments) {
    auto call = [function = std::forward<Function>(function),
                 ... arguments = std::forward<Arguments>(arguments)]() mutable {
      std::invoke(std::move(function), std::move(arguments)...);
    };
    Start(std::make_unique<BodyOf<decltype(call)>>(std::move(call)));
  }
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const { return handle_ != nullptr; }
  void join();
  void detach();
  // True when called on this thread.
  bool IsCurrent() const;

  static unsigned hardware_concurrency();

 private:
  struct Body {
    virtual ~Body() = default;
    virtual void Run() = 0;
  };
  template <typename Call>
  struct BodyOf final : Body {
    explicit BodyOf(Call&& call) : call(std::move(call)) {}
    void Run() override { call(); }
    Call call;
  };

  // Throws std::system_error when the system makes no thread.
  void Start(std::unique_ptr<Body> body);

  void* handle_ = nullptr;
  uint32_t id_ = 0;
};

void SleepFor(std::chrono::milliseconds duration);

#else

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using ConditionVariable = std::condition_variable;
using Thread = std::thread;

inline void SleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

#endif

}  // namespace Common
