/*
 * Raises the current thread's priority while the guard lives, then restores it. The guard must be
 * destroyed on the thread that created it.
 */
#include <windows.h>

#include "resizer/library/job_queue.h"

namespace resizer {

ThreadPriorityGuard::ThreadPriorityGuard() : savedPriority_(GetThreadPriority(GetCurrentThread())) {
  // A failed query returns a value above every priority, so neither end changes anything then.
  if (savedPriority_ < THREAD_PRIORITY_ABOVE_NORMAL) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  }
}

ThreadPriorityGuard::~ThreadPriorityGuard() {
  if (savedPriority_ < THREAD_PRIORITY_ABOVE_NORMAL) {
    SetThreadPriority(GetCurrentThread(), savedPriority_);
  }
}

}  // namespace resizer
