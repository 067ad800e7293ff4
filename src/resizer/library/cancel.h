#pragma once

#include <atomic>

#include "resizer/library/errors.h"

namespace resizer {

// Set by another thread of the caller to stop an operation. Operations take a pointer, which may
// be null.
using CancelFlag = std::atomic<bool>;

inline void ThrowIfCanceled(const CancelFlag* flag, const Common::ErrorSite& site = {}) {
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) {
    throw Canceled(site);
  }
}

}  // namespace resizer
