// Replaces system calls from outside, so that the product needs no test hook.
#pragma once

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

// While it lives, every call that `module` (by default the test program) makes to the imported
// function `name` goes to `replacement`. Throws if the module does not import the name. Patches of
// one name nest and must end in reverse order.
class ImportPatch {
 public:
  ImportPatch(const char* name, void* replacement, HMODULE module = nullptr);
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  ~ImportPatch();

  // What the module called before this patch.
  void* Original() const { return original_; }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

// While it lives, GetProcAddress answers `replacement` (which may be null) for the export `name`
// of any library, as far as `module` can tell. Code that keeps the address keeps the replacement.
class ExportPatch {
 public:
  ExportPatch(const char* name, void* replacement, HMODULE module = nullptr);
  ExportPatch(const ExportPatch&) = delete;
  ExportPatch& operator=(const ExportPatch&) = delete;
  ~ExportPatch();

 private:
  static FARPROC WINAPI Lookup(HMODULE library, LPCSTR name);

  const char* name_;
  void* replacement_;
  ImportPatch lookup_;
};

// An ImportPatch whose replacement is any callable. `Tag` tells functions of one signature apart;
// PATCH_IMPORT supplies it.
template <typename Tag, typename Function>
class FunctionPatch;

template <typename Tag, typename Result, typename... Arguments>
class FunctionPatch<Tag, Result(Arguments...)> {
 public:
  using Pointer = Result (*)(Arguments...);

  FunctionPatch(const char* name, std::function<Result(Pointer, Arguments...)> replacement,
                HMODULE module = nullptr)
      : replacement_(std::move(replacement)),
        outer_(std::exchange(current_, this)),
        patch_(name, reinterpret_cast<void*>(&Call), module) {}
  ~FunctionPatch() { current_ = outer_; }

 private:
  static Result Call(Arguments... arguments) {
    return current_->replacement_(reinterpret_cast<Pointer>(current_->patch_.Original()),
                                  arguments...);
  }

  static inline FunctionPatch* current_ = nullptr;
  std::function<Result(Pointer, Arguments...)> replacement_;
  FunctionPatch* outer_;
  ImportPatch patch_;
};

// Replaces `function` until the end of the scope. The callable gets the real function, then the
// call's arguments; a module may follow it.
//
//   PATCH_IMPORT(DeleteFileW, [&](auto real, LPCWSTR path) { return ++calls > 1 && real(path); });
#define PATCH_IMPORT(function, ...) \
  struct function##Tag;             \
  const FunctionPatch<function##Tag, decltype(function)> function##Patch(#function, __VA_ARGS__)

// The body of a replacement that fails: `return FailWith(ERROR_DISK_FULL);`
inline BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}
