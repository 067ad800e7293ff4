#include "kernel/win/framework/usermode/klib/kstring.h"

#include <cstdarg>
#include <cstdio>
#include <map>

#include "common/threads.h"

namespace Kernel {
namespace {

// Left empty when the system has no such function.
template <class Descriptor, class Char>
Descriptor Describe(const char* initializerName, const Char* text) {
  static const auto initialize = [initializerName] {
    HMODULE ntdll = nullptr;
    LoadCachedLibrary("ntdll", ntdll);
    return FindExport<void(NTAPI*)(Descriptor*, const Char*)>(ntdll, initializerName);
  }();
  Descriptor descriptor{};
  if (initialize != nullptr) {
    initialize(&descriptor, text);
  }
  return descriptor;
}

}  // namespace

void KString::Set(std::u16string text) {
  wide_ = std::move(text);
  narrow_.reset();
}

void KString::Format(const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  const int length = _vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  narrow_.emplace(text, length >= 0 && length < std::ssize(text) ? length : 0);
  wide_.reset();
}

void KString::Append(std::string_view text) {
  narrow_ = std::string(Narrow() != nullptr ? *narrow_ : "").append(text);
  wide_.reset();
}

void KString::Append(std::u16string_view text) {
  Set(std::u16string(Wide() != nullptr ? *wide_ : u"").append(text));
}

void KString::Append(const KString& other) {
  if (other.narrow_) {
    Append(*other.narrow_);
  } else if (other.wide_) {
    Append(*other.wide_);
  }
}

const char* KString::Narrow() {
  if (!narrow_ && wide_) {
    // No code page takes more than three bytes for a unit.
    std::string text(3 * wide_->size() + 1, '\0');
    if (WideCharToMultiByte(CP_ACP, 0, AsWide(*wide_), -1, text.data(),
                            static_cast<int>(text.size()), nullptr, nullptr) != 0) {
      narrow_ = text.c_str();
    }
  }
  return narrow_ ? narrow_->c_str() : nullptr;
}

const char16_t* KString::Wide() {
  if (!wide_ && narrow_) {
    std::u16string text(narrow_->size() + 1, u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, narrow_->c_str(), -1, AsWide(text.data()),
                            static_cast<int>(text.size())) != 0) {
      wide_ = text.c_str();
    }
  }
  return wide_ ? wide_->c_str() : nullptr;
}

STRING KString::NarrowDescriptor() {
  return Describe<STRING>("RtlInitString", Narrow());
}

UNICODE_STRING KString::WideDescriptor() {
  return Describe<UNICODE_STRING>("RtlInitUnicodeString", Wide());
}

Status LoadCachedLibrary(const std::string& name, HMODULE& module) {
  static Common::Mutex mutex;
  static std::map<std::string, HMODULE> libraries;
  const std::lock_guard lock(mutex);
  HMODULE& cached = libraries[name];
  if (cached == nullptr) {
    cached = LoadLibraryA(name.c_str());
  }
  module = cached;
  return module != nullptr ? kSuccess : GetLastError();
}

}  // namespace Kernel
