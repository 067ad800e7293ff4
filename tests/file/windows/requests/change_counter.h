#pragma once

#include <atomic>
#include <functional>

#include "file/dir.h"
#include "file/windows/handle.h"

// Counts the changes that it is told of, after running `action` on each.
class ChangeCounter final : public dir_change_callback {
 public:
  explicit ChangeCounter(std::function<void(i_dir&)> action = [](i_dir&) {})
      : action_(std::move(action)) {}

  void OnChange(i_dir& changed) override {
    action_(changed);
    ++count;
  }

  // False if `condition` has not come true after a time that only a fault could take.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int tries = 0; tries < 6000 && !condition(); ++tries) {
      Sleep(10);
    }
    return condition();
  }

  bool Reaches(int expected) const {
    return Eventually([&] { return count >= expected; });
  }

  std::atomic<int> count = 0;

 private:
  std::function<void(i_dir&)> action_;
};
