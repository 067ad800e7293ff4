// Owners for what the system hands out. Include this in place of windows.h.
#pragma once

#include <windows.h>

#include <utility>

#include "common/wide_windows.h"

// Macros of windows.h that collide with operations of our interfaces.
#undef CreateHardLink
#undef GetObject

// Owns a handle that `Close` releases. The system reports "no handle" as null or as
// INVALID_HANDLE_VALUE, depending on the call; both give an empty owner.
template <auto Close>
class HandleOwner {
 public:
  HandleOwner() = default;
  explicit HandleOwner(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  HandleOwner(HandleOwner&& other) noexcept : handle_(other.Release()) {}
  HandleOwner& operator=(HandleOwner&& other) noexcept {
    HandleOwner taken(std::move(other));
    std::swap(handle_, taken.handle_);
    return *this;
  }
  ~HandleOwner() { Reset(); }

  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE Get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }

  // Closes the handle. The thread's last error survives, so a failure can be reported afterwards.
  void Reset() {
    if (handle_ != nullptr) {
      const DWORD lastError = GetLastError();
      Close(Release());
      SetLastError(lastError);
    }
  }

  // Closes the handle and gives the place where a system call stores the next one.
  HANDLE* Put() {
    Reset();
    return &handle_;
  }

 private:
  HANDLE handle_ = nullptr;
};

namespace detail {
inline void CloseKernelHandle(HANDLE handle) {
  CloseHandle(handle);
}
inline void CloseChangeHandle(HANDLE handle) {
  FindCloseChangeNotification(handle);
}
}  // namespace detail

// Files, events, tokens, threads: whatever CloseHandle releases.
using UniqueHandle = HandleOwner<detail::CloseKernelHandle>;
using UniqueChangeHandle = HandleOwner<detail::CloseChangeHandle>;

// The export `name` of a loaded module as a `Function`; null when there is no such module or
// export.
template <typename Function>
Function FindExport(HMODULE module, const char* name) {
  if (module == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
