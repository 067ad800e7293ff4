#pragma once

#include <optional>
#include <string>

#include "file/windows/handle.h"
#include "kernel/win/framework/status.h"

#include <winternl.h>

namespace Kernel {

// A text in the system's ANSI code page and in UTF-16; each form is made when it is first asked
// for. Pointers into it last until it changes.
class KString {
 public:
  KString() = default;
  explicit KString(std::u16string_view text) : wide_(text) {}

  void Set(std::u16string text);
  // Like printf. A text of more than 4095 characters leaves the string empty.
  void Format(const char* format, ...);
  void Append(std::string_view text);
  void Append(std::u16string_view text);
  void Append(const KString& other);

  // Null for a string without text, and when the conversion fails.
  const char* Narrow();
  const char16_t* Wide();
  // As the native system calls take it.
  STRING NarrowDescriptor();
  UNICODE_STRING WideDescriptor();

 private:
  std::optional<std::string> narrow_;
  std::optional<std::u16string> wide_;
};

// Loads a library once and keeps it. A failure is not remembered.
Status LoadCachedLibrary(const std::string& name, HMODULE& module);

}  // namespace Kernel
