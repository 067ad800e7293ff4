#include "common/threads.h"

#include <process.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>
#include <system_error>

namespace Common {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

// Both system kinds are a single pointer whose initial value is null.
SRWLOCK* AsLock(void*& storage) {
  return reinterpret_cast<SRWLOCK*>(&storage);
}

CONDITION_VARIABLE* AsCondition(void*& storage) {
  return reinterpret_cast<CONDITION_VARIABLE*>(&storage);
}

}  // namespace

void Mutex::lock() {
  AcquireSRWLockExclusive(AsLock(lock_));
}

void Mutex::unlock() {
  ReleaseSRWLockExclusive(AsLock(lock_));
}

bool Mutex::try_lock() {
  return TryAcquireSRWLockExclusive(AsLock(lock_)) != 0;
}

void RecursiveMutex::lock() {
  const uint32_t self = GetCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != self) {
    lock_.lock();
    owner_.store(self, std::memory_order_relaxed);
  }
  ++depth_;
}

void RecursiveMutex::unlock() {
  if (--depth_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    lock_.unlock();
  }
}

bool RecursiveMutex::try_lock() {
  const uint32_t self = GetCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != self) {
    if (!lock_.try_lock()) {
      return false;
    }
    owner_.store(self, std::memory_order_relaxed);
  }
  ++depth_;
  return true;
}

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) {
  // Without a time limit the wait ends only when woken, perhaps spuriously, as the standard kind.
  SleepConditionVariableSRW(AsCondition(condition_), AsLock(lock.mutex()->lock_), INFINITE, 0);
}

void ConditionVariable::notify_one() {
  WakeConditionVariable(AsCondition(condition_));
}

void ConditionVariable::notify_all() {
  WakeAllConditionVariable(AsCondition(condition_));
}

void Thread::Start(std::unique_ptr<Body> body) {
  const auto run = [](void* parameter) -> unsigned {
    const std::unique_ptr<Body> owned(static_cast<Body*>(parameter));
    try {
      owned->Run();
    } catch (...) {
      std::terminate();
    }
    return 0;
  };
  unsigned id = 0;
  const auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, run, body.get(), 0, &id));
  if (handle == nullptr) {
    throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  }
  body.release();  // The thread owns it now.
  handle_ = handle;
  id_ = id;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable()) {
    std::terminate();
  }
  handle_ = std::exchange(other.handle_, nullptr);
  id_ = std::exchange(other.id_, 0);
  return *this;
}

Thread::~Thread() {
  if (joinable()) {
    std::terminate();
  }
}

void Thread::join() {
  if (!joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  }
  if (IsCurrent()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  }
  if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "join");
  }
  detach();
}

void Thread::detach() {
  if (!joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  }
  CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

bool Thread::IsCurrent() const {
  return joinable() && id_ == GetCurrentThreadId();
}

// The processors that the process may run on, as the standard kind counts them here.
unsigned Thread::hardware_concurrency() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

void SleepFor(std::chrono::milliseconds duration) {
  const int64_t longest = INFINITE - 1;
  Sleep(static_cast<DWORD>(std::clamp<int64_t>(duration.count(), 0, longest)));
}

}  // namespace Common
