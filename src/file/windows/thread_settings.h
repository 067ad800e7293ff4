// What a host may set for the dialogs of network and Shell calls. Both settings are none unless
// set.
#pragma once

#include <windows.h>

#include <atomic>
#include <bit>
#include <optional>
#include <string_view>

#include "file/dir.h"
#include "file/windows/handle.h"

// One value for the process, which each thread may override. There is one setting for each `Value`,
// a pointer-sized kind. A thread's own value lives in a system thread-local slot, freed when the
// library is unloaded; the compiler's thread-local variables would leave the runtime's records of
// the host's threads behind.
template <typename Value>
class ThreadSetting {
  static_assert(sizeof(Value) == sizeof(void*));

 public:
  // Leaves the thread's last error as it was.
  static Value Get() {
    void* own = nullptr;
    if (slot_.index != 0) {
      const DWORD lastError = GetLastError();
      own = TlsGetValue(slot_.index - 1);
      SetLastError(lastError);
    }
    if (own == nullptr) {
      return default_.load();
    }
    return own == &kNull ? Value{} : std::bit_cast<Value>(own);
  }
  static void SetDefault(Value value) { default_ = value; }

  // Nothing returns the calling thread to the default. False when the system gave no slot.
  static bool SetForThread(std::optional<Value> value) {
    void* own = nullptr;
    if (value) {
      own = *value == Value{} ? const_cast<char*>(&kNull) : std::bit_cast<void*>(*value);
    }
    return slot_.index != 0 && TlsSetValue(slot_.index - 1, own) != 0;
  }

 private:
  // The slot's number + 1, and 0 when there is none: before it is made, when the system gave
  // none, and after it is freed.
  struct Slot {
    Slot() {
      const DWORD made = TlsAlloc();
      index = made == TLS_OUT_OF_INDEXES ? 0 : made + 1;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (index != 0) {
        TlsFree(index - 1);
      }
      index = 0;
    }
    DWORD index = 0;
  };

  // Marks a thread's own value that is null, since a null slot means the default.
  static constexpr char kNull = 0;
  static inline std::atomic<Value> default_{};
  static inline Slot slot_;
};

// Asked when a server or a share refuses to be listed; true tries again.
using AccessDeniedHandler = bool (*)(i_dir& directory, std::u16string_view text);

inline HWND GetThreadOwnerWindow() {
  return ThreadSetting<HWND>::Get();
}

inline AccessDeniedHandler GetThreadAccessDeniedHandler() {
  return ThreadSetting<AccessDeniedHandler>::Get();
}
