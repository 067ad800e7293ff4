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
  static Value Get() {
    void* const own = TlsGetValue(slot_.index);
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
    return TlsSetValue(slot_.index, own) != 0;
  }

 private:
  struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { TlsFree(index); }
    const DWORD index = TlsAlloc();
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
