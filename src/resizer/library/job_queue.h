#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/threads.h"

namespace resizer {

// A fixed ring of jobs served by worker threads. The producer calls Controller::Wait for room and
// then NewJob; the first failure of any worker reaches it from its next call of either.
//
// Wait throws while other workers may still be running, so destroy a queue before the buffers that
// its jobs use, and before the queues that its workers post to.
class JobQueue {
 public:
  struct Job {
    virtual ~Job() = default;
  };

  // The work of one worker thread, with whatever state it needs.
  class Thread {
   public:
    virtual ~Thread() = default;

    virtual void Process(Job& job) = 0;
    // Called exactly once for every job given to NewJob, after Process or instead of it. It is
    // always called on the queue's first Thread, from any thread. The default deletes the job.
    virtual void FreeJob(Job* job);
    // The Thread of one more worker. The default gives none, which limits the queue to one.
    virtual std::unique_ptr<Thread> Clone();
  };

  // Counts the unfinished jobs of the queues that share it and keeps their first failure. After a
  // failure, or once any of its queues is being destroyed, every Wait and NewJob throws.
  class Controller {
   public:
    explicit Controller(uint32_t capacity) : capacity_(capacity) {}

    uint32_t Capacity() const { return capacity_; }
    // Blocks until `room` more jobs fit. Only one thread may wait at a time.
    void Wait(uint32_t room);
    void WaitForAll() { Wait(capacity_); }
    void Complete(uint32_t jobs);
    // Keeps the error unless there is one already.
    void SetError(const Common::Error& error);

   private:
    friend class JobQueue;
    // Counts one more job, or throws the first error.
    void Admit();
    bool CanWake(uint32_t room) const;

    const uint32_t capacity_;
    Common::Mutex mutex_;
    Common::ConditionVariable roomOrError_;
    Common::Error firstError_;
    uint32_t pending_ = 0;
    std::optional<uint32_t> awaitedRoom_;
  };

  // Starts min(capacity, processors, 64) workers, or one if `first` cannot be cloned.
  JobQueue(std::unique_ptr<Thread> first, Controller& controller);
  // Lets running jobs finish and frees the rest unprocessed.
  virtual ~JobQueue();

  // The job goes to FreeJob in the end, also when these throw.
  void NewJob(Job* job);
  // For a queue of one worker: jobs run in the order of their numbers, which count from 0 and may
  // be less than the capacity ahead of the next job to run.
  void NewJob(Job* job, uint32_t sequence);
  void NewJob(std::unique_ptr<Job> job) { NewJob(job.release()); }
  void NewJob(std::unique_ptr<Job> job, uint32_t sequence) { NewJob(job.release(), sequence); }

  size_t WorkerCount() const { return threads_.size(); }

 private:
  void Admit(Job* job);
  [[noreturn]] void Refuse(Job* job, const char* reason);
  Job* TakeJob();
  void Work(Thread& thread);
  void Shutdown() noexcept;

  Controller& controller_;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::vector<Common::Thread> workers_;

  Common::Mutex mutex_;
  Common::ConditionVariable jobOrShutdown_;
  std::vector<Job*> ring_;  // Null where an ordered job has yet to arrive.
  size_t head_ = 0;         // The next job to run.
  size_t length_ = 0;       // Slots in use from the head on, holes included.
  uint32_t taken_ = 0;
  bool shuttingDown_ = false;
};

// A queue with a controller of its own.
class StandaloneJobQueue : public JobQueue::Controller, public JobQueue {
 public:
  StandaloneJobQueue(std::unique_ptr<Thread> first, uint32_t capacity)
      : JobQueue::Controller(capacity), JobQueue(std::move(first), *this) {}
};

// Runs the calling thread at no less than above-normal priority for the length of the scope.
class ThreadPriorityGuard {
 public:
  ThreadPriorityGuard();
  ThreadPriorityGuard(const ThreadPriorityGuard&) = delete;
  ThreadPriorityGuard& operator=(const ThreadPriorityGuard&) = delete;
  ~ThreadPriorityGuard();

 private:
  [[maybe_unused]] int savedPriority_ = 0;
};

}  // namespace resizer
