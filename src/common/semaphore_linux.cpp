#include "common/semaphore.h"

#include <condition_variable>
#include <mutex>

#include "common/error.h"

namespace {

// What Windows reports for the same misuse.
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kTooManyPosts = 298;

}  // namespace

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable available;
  uint32_t count = 0;
};

Semaphore::Semaphore(uint32_t initialCount) : state_(std::make_unique<State>()) {
  if (initialCount > kMaxCount) {
    throw Common::Error(Common::ErrorSite(), SemaphoreError::Create)
        .AddWindowsError(kInvalidParameter);
  }
  state_->count = initialCount;
}

Semaphore::~Semaphore() = default;

void Semaphore::Signal(uint32_t count) {
  const std::lock_guard lock(state_->mutex);
  if (count > kMaxCount - state_->count) {
    throw Common::Error(Common::ErrorSite(), SemaphoreError::Signal).AddWindowsError(kTooManyPosts);
  }
  state_->count += count;
  if (count == 1) {
    state_->available.notify_one();
  } else {
    state_->available.notify_all();
  }
}

void Semaphore::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->available.wait(lock, [&] { return state_->count != 0; });
  --state_->count;
}
