#pragma once

#include <new>

#include "common/file_error.h"

// Runs an action and returns what it threw, or success. A failed allocation becomes
// FileError::OutOfMemory.
template <class Action>
[[nodiscard]] Common::Error CaptureError(Action&& action) {
  try {
    action();
    return {};
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return MakeError(FileError::OutOfMemory);
  }
}
