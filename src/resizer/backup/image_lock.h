#pragma once

#include "common/threads.h"
#include "resizer/library/errors.h"

namespace resizer {

// Serialises the use of one archive by a mounter and the streams that it handed out. They share the
// lock, so a stream that outlives the archive still finds out that it is gone.
class ImageLock {
 public:
  // Recursive, because operations call back into their callers, who may read a stream.
  using Guard = std::unique_lock<Common::RecursiveMutex>;

  [[nodiscard]] Guard Enter(Common::ErrorSite site = {}) {
    Guard guard(mutex_);
    if (closed_) {
      throw ArchiveClosed(site);
    }
    return guard;
  }

  void Close() {
    const Guard guard(mutex_);
    closed_ = true;
  }

 private:
  Common::RecursiveMutex mutex_;
  bool closed_ = false;
};

}  // namespace resizer
