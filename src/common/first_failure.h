#pragma once

#include "common/file_error.h"

// For work that goes on past a failed step, such as writing out whatever can be written.
class FirstFailure {
 public:
  template <class Step>
  void Attempt(Step&& step) {
    const Common::Error failure = CaptureError(step);
    if (!first_) {
      first_ = failure;
    }
  }

  void ThrowIfAny() const {
    if (first_) {
      throw first_;
    }
  }

 private:
  Common::Error first_;
};
