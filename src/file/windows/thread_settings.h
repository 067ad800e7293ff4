// What a host may set for the dialogs of network and Shell calls. Both settings are none unless
// set.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "file/dir.h"
#include "file/windows/handle.h"

// One value for the process, which each thread may override. There is one setting for each `Value`.
template <typename Value>
class ThreadSetting {
 public:
  static Value Get() { return own_.value_or(default_.load()); }
  static void SetDefault(Value value) { default_ = value; }

  // Nothing returns the calling thread to the default.
  static void SetForThread(std::optional<Value> value) { own_ = value; }

 private:
  static inline std::atomic<Value> default_{};
  static inline thread_local std::optional<Value> own_;
};

// Asked when a server or a share refuses to be listed; true tries again.
using AccessDeniedHandler = bool (*)(i_dir& directory, std::u16string_view text);

inline HWND GetThreadOwnerWindow() {
  return ThreadSetting<HWND>::Get();
}

inline AccessDeniedHandler GetThreadAccessDeniedHandler() {
  return ThreadSetting<AccessDeniedHandler>::Get();
}
