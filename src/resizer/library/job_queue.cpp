/*
 * Hands jobs from a producer to worker threads through a ring and carries the first failure back.
 * NewJob counts a job in the controller before it enters the ring; a worker takes it from the
 * head, processes it, frees it and then reports it complete, which may release a producer blocked
 * in Wait. The controller's mutex guards the count and the error, the queue's own mutex guards the
 * ring and the shutdown flag, and neither is taken while the other is held.
 */
#include "resizer/library/job_queue.h"

#include <algorithm>
#include <utility>

#include "common/threads.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint32_t kMaxWorkers = 64;

uint32_t ProcessorCount() {
  static const uint32_t count = std::clamp(Common::Thread::hardware_concurrency(), 1U, kMaxWorkers);
  return count;
}

// Built in advance: a queue must be able to shut down when memory has run out.
const Common::Error& ShutdownError() {
  static const Common::Error error = InternalError("queue shutdown in progress");
  return error;
}

}  // namespace

void JobQueue::Thread::FreeJob(Job* job) {
  delete job;
}

std::unique_ptr<JobQueue::Thread> JobQueue::Thread::Clone() {
  return nullptr;
}

// Call with mutex_ held. With capacity 8 and 6 jobs pending, room for 2 wakes the waiter and room
// for 3 does not; an error wakes it regardless. The sum is 64-bit so that it cannot wrap.
bool JobQueue::Controller::CanWake(uint32_t room) const {
  return firstError_ || uint64_t{pending_} + room <= capacity_;
}

void JobQueue::Controller::Wait(uint32_t room) {
  if (room > capacity_) {
    throw InternalError("queue wait count is too big");
  }
  std::unique_lock lock(mutex_);
  if (awaitedRoom_) {
    throw InternalError("parallel queue wait is not supported");
  }
  awaitedRoom_ = room;
  roomOrError_.wait(lock, [&] { return CanWake(room); });
  // Cleared before the error is thrown, or the next Wait would be taken for a parallel one.
  awaitedRoom_.reset();
  if (firstError_) {
    throw firstError_;
  }
}

void JobQueue::Controller::Complete(uint32_t jobs) {
  const std::lock_guard lock(mutex_);
  pending_ -= jobs;
  if (awaitedRoom_ && CanWake(*awaitedRoom_)) {
    roomOrError_.notify_one();
  }
}

void JobQueue::Controller::SetError(const Common::Error& error) {
  const std::lock_guard lock(mutex_);
  if (!firstError_) {
    firstError_ = error;
    roomOrError_.notify_one();
  }
}

void JobQueue::Controller::Admit() {
  const std::lock_guard lock(mutex_);
  if (firstError_) {
    throw firstError_;
  }
  // Counted before the job can reach a worker, so that Complete never subtracts a job not yet
  // added.
  ++pending_;
}

JobQueue::JobQueue(std::unique_ptr<Thread> first, Controller& controller)
    : controller_(controller), ring_(controller.Capacity()) {
  ShutdownError();
  threads_.push_back(std::move(first));
  while (threads_.size() < std::min(controller.Capacity(), ProcessorCount())) {
    std::unique_ptr<Thread> clone = threads_.front()->Clone();
    if (!clone) {
      break;
    }
    threads_.push_back(std::move(clone));
  }
  try {
    // Workers start only when threads_ is complete, because they read it without a lock.
    for (const std::unique_ptr<Thread>& thread : threads_) {
      workers_.emplace_back(&JobQueue::Work, this, std::ref(*thread));
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the workers already started must
    // be joined here.
    Shutdown();
    throw CurrentExceptionAsError();
  }
}

JobQueue::~JobQueue() {
  Shutdown();
}

void JobQueue::Shutdown() noexcept {
  // Releases a producer blocked in Wait. On a shared controller it stops the other queues as well.
  controller_.SetError(ShutdownError());
  {
    const std::lock_guard lock(mutex_);
    shuttingDown_ = true;
  }
  jobOrShutdown_.notify_all();
  for (Common::Thread& worker : workers_) {
    worker.join();
  }
  // The ring may be read without the lock only because the workers have been joined.
  for (Job* job : ring_) {
    if (job != nullptr) {
      try {
        threads_.front()->FreeJob(job);
      } catch (...) {
        // The controller already holds an error, and nobody is left to hear of another.
      }
    }
  }
}

void JobQueue::Admit(Job* job) {
  if (job == nullptr) {
    throw InternalError("empty job is not allowed");
  }
  try {
    controller_.Admit();
  } catch (...) {
    // The job was not counted, so it is freed without Complete, unlike in Refuse.
    threads_.front()->FreeJob(job);
    throw;
  }
}

void JobQueue::Refuse(Job* job, const char* reason) {
  threads_.front()->FreeJob(job);
  controller_.Complete(1);
  throw InternalError(reason);
}

void JobQueue::NewJob(Job* job) {
  Admit(job);
  std::unique_lock lock(mutex_);
  if (length_ == ring_.size()) {
    lock.unlock();
    Refuse(job, "queue overflowed");
  }
  ring_[(head_ + length_++) % ring_.size()] = job;
  jobOrShutdown_.notify_one();
}

void JobQueue::NewJob(Job* job, uint32_t sequence) {
  if (job != nullptr && threads_.size() != 1) {
    threads_.front()->FreeJob(job);
    throw InternalError("only single-threaded queue can be ordered");
  }
  Admit(job);
  std::unique_lock lock(mutex_);
  // Unsigned on purpose: with taken_ at 5, sequence 7 gives distance 2, while the outdated 4 wraps
  // to 4294967295 and is refused.
  const uint32_t distance = sequence - taken_;
  if (distance >= ring_.size()) {
    lock.unlock();
    Refuse(job, "invalid job sequence number");
  }
  Job*& slot = ring_[(head_ + distance) % ring_.size()];
  if (slot != nullptr) {
    lock.unlock();
    Refuse(job, "duplicate job sequence number");
  }
  slot = job;
  // Distance 2 in an empty ring gives length 3, two holes included.
  length_ = std::max<size_t>(length_, distance + 1);
  // A job further on cannot run yet; the worker finds it once the head reaches it.
  if (distance == 0) {
    jobOrShutdown_.notify_one();
  }
}

JobQueue::Job* JobQueue::TakeJob() {
  std::unique_lock lock(mutex_);
  jobOrShutdown_.wait(lock,
                      [&] { return shuttingDown_ || (length_ != 0 && ring_[head_] != nullptr); });
  // Tested before the ring, so waiting jobs stay there for Shutdown to free. The null result ends
  // the worker's loop.
  if (shuttingDown_) {
    return nullptr;
  }
  Job* job = std::exchange(ring_[head_], nullptr);
  head_ = (head_ + 1) % ring_.size();
  --length_;
  ++taken_;
  return job;
}

// A failed job stays pending, so that no wait can mistake it for a finished one.
void JobQueue::Work(Thread& thread) {
  const Common::Error error = CatchErrors([&] {
    while (Job* job = TakeJob()) {
      try {
        thread.Process(*job);
      } catch (...) {
        threads_.front()->FreeJob(job);
        throw;
      }
      // Freed before it is counted as complete, so that when WaitForAll returns, FreeJob has
      // finished too.
      threads_.front()->FreeJob(job);
      controller_.Complete(1);
    }
  });
  if (error) {
    controller_.SetError(error);
  }
}

}  // namespace resizer
