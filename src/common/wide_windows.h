// Casts between the library's UTF-16 and the wchar_t of Windows calls. Windows build only.
#pragma once

#include <string>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* AsWide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

inline wchar_t* AsWide(char16_t* text) {
  return reinterpret_cast<wchar_t*>(text);
}

inline const wchar_t* AsWide(const std::u16string& text) {
  return AsWide(text.c_str());
}

inline const char16_t* AsUtf16(const wchar_t* text) {
  return reinterpret_cast<const char16_t*>(text);
}
