// Calling the Shell, whose extensions are other people's code running in our process.
#pragma once

#include <memory>
#include <string>

#include "common/file_error.h"
#include "file/windows/handle.h"

// After windows.h.
#include <shlobj.h>

namespace detail {
HRESULT CallGuarded(HRESULT (*call)(const void* closure), const void* closure);
}

// The result of `call`, or the code of a system exception (an access violation, say) raised inside
// it. `call` must own nothing that needs destroying.
template <typename Call>
HRESULT ShellGuard(const Call& call) {
  return detail::CallGuarded(
      [](const void* closure) -> HRESULT { return (*static_cast<const Call*>(closure))(); }, &call);
}

// ShellGuard, once more with COM initialised if the thread turns out not to have it.
template <typename Call>
HRESULT ShellGuardWithRetry(const Call& call, HRESULT alsoRetry = CO_E_NOTINITIALIZED) {
  HRESULT result = ShellGuard(call);
  if ((result == CO_E_NOTINITIALIZED || result == alsoRetry) && SUCCEEDED(CoInitialize(nullptr))) {
    result = ShellGuard(call);
    CoUninitialize();
  }
  return result;
}

// One reference to a COM object.
template <typename Interface>
class ShellPtr {
 public:
  ShellPtr() = default;
  ShellPtr(const ShellPtr& other) : object_(other.object_) {
    if (object_ != nullptr) {
      object_->AddRef();
    }
  }
  ShellPtr(ShellPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ShellPtr& operator=(ShellPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ShellPtr() {
    if (object_ != nullptr) {
      ShellGuard([this] { return static_cast<HRESULT>(object_->Release()); });
    }
  }

  explicit operator bool() const { return object_ != nullptr; }
  Interface* operator->() const { return object_; }
  Interface* Get() const { return object_; }

  // Where a call stores its answer. The pointer must be empty.
  Interface** Put() { return &object_; }
  void** PutVoid() { return reinterpret_cast<void**>(&object_); }

  // Empty if the object lacks the interface.
  template <typename Other>
  ShellPtr<Other> Query(REFIID id) const {
    ShellPtr<Other> other;
    ShellGuard([&] { return object_->QueryInterface(id, other.PutVoid()); });
    return other;
  }

 private:
  Interface* object_ = nullptr;
};

// The process's desktop folder; empty if the Shell is not available. The first call sets up COM.
ShellPtr<IShellFolder> GetDesktopFolder();

// Frees what the Shell has allocated for us.
void FreeShellMemory(void* memory);

// The file error that a Win32 `result` maps to, or else `code`, with `result` as the cause.
Common::Error MakeShellError(HRESULT result, FileError code, const Common::ErrorSite& site = {});

// The same with the fields "function" and "filename".
Common::Error MakeShellError(HRESULT result, FileError code, const char* function,
                             std::u16string_view fileName, const Common::ErrorSite& site = {});

// From the system's ANSI code page.
std::u16string AnsiToUtf16(const char* text);
