#include "resizer/library/job_queue.h"

namespace resizer {

// An unprivileged Linux thread cannot raise its priority.
ThreadPriorityGuard::ThreadPriorityGuard() = default;
ThreadPriorityGuard::~ThreadPriorityGuard() = default;

}  // namespace resizer
